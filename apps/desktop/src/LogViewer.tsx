// The tail of one issue's agent log, read again every two seconds while the issue runs.
import { useEffect, useLayoutEffect, useRef } from 'react';
import { formatSize, useAgentLog } from './history';

// Within this many pixels of the end counts as reading the end.
const FOLLOW_SLACK_PX = 24;

export function LogViewer({
  sessionId,
  issueId,
  running,
  incomplete,
  onClose,
}: {
  sessionId: string;
  issueId: string;
  running: boolean;
  incomplete: boolean;
  onClose: () => void;
}) {
  const { value: log, error } = useAgentLog(sessionId, issueId, running);
  const textRef = useRef<HTMLPreElement>(null);
  // Follows the end of the log until the reader scrolls up.
  const followRef = useRef(true);

  useLayoutEffect(() => {
    const element = textRef.current;
    if (element && followRef.current) element.scrollTop = element.scrollHeight;
  }, [log?.text]);

  // A narrower window wraps the lines anew; a reader at the end stays there.
  const hasText = !!log?.text;
  useEffect(() => {
    const element = textRef.current;
    if (!element || typeof ResizeObserver === 'undefined') return;
    const observer = new ResizeObserver(() => {
      if (followRef.current) element.scrollTop = element.scrollHeight;
    });
    observer.observe(element);
    return () => observer.disconnect();
  }, [hasText]);

  // Escape closes the log, wherever the focus is.
  const closeRef = useRef(onClose);
  closeRef.current = onClose;
  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      if (event.key !== 'Escape' || event.defaultPrevented) return;
      event.preventDefault();
      closeRef.current();
    };
    document.addEventListener('keydown', onKey);
    return () => document.removeEventListener('keydown', onKey);
  }, []);

  const onScroll = () => {
    const element = textRef.current;
    if (element) followRef.current = element.scrollHeight - element.scrollTop - element.clientHeight <= FOLLOW_SLACK_PX;
  };

  const notes: string[] = [];
  if (log?.truncated) notes.push(`Showing the end of a ${formatSize(log.size)} log.`);
  if (incomplete) notes.push('Part of the agent’s output could not be written to this log.');
  if (running) notes.push('Read again every 2 seconds while this issue runs.');

  return (
    <section className="log-viewer" aria-label={`Agent log of ${issueId}`}>
      <div className="log-head">
        <span className="log-path" title={log?.path}>
          {log?.path ?? 'Agent log'}
        </span>
        <button type="button" className="secondary log-close" aria-keyshortcuts="Escape" onClick={onClose}>
          Close log
        </button>
      </div>
      {notes.length > 0 && <p className="log-note">{notes.join(' ')}</p>}
      {error !== null && <p className="log-error">{error}</p>}
      {log === null && error === null && <p className="log-note">Reading the log…</p>}
      {log !== null &&
        (log.text === '' ? (
          <p className="log-note">{running ? 'The log is empty so far.' : 'The log is empty.'}</p>
        ) : (
          <pre className="log-text" ref={textRef} tabIndex={0} onScroll={onScroll} aria-label="Log text">
            {log.text}
          </pre>
        ))}
    </section>
  );
}
