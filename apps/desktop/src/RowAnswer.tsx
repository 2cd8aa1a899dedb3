// A report row's part in answering: how the issue was continued or what it continues,
// and for a needs-input issue whose worktree is kept, its answer and the field to
// write, change or withdraw it.
import { useEffect, useId, useRef, useState, type FormEvent, type KeyboardEvent } from 'react';
import {
  ANSWER_COUNT_FROM,
  ANSWER_MAX_CHARACTERS,
  answerLength,
  answeredText,
  continuedInLine,
  continuesLine,
  formatCount,
  saveAnswer,
  withdrawAnswer,
  type ItemAnswer,
} from './answers';
import type { HistoryItem } from './history';
import { errorText } from './types';
import './answers.css';

/** Whether the back end would take an answer to this item now. */
export function answerable(sessionId: string | null, item: HistoryItem): boolean {
  return sessionId !== null && item.status === 'needs_input' && !item.continuedIn && item.worktreeExists;
}

// The answer shown: the one just saved or withdrawn here until the record is read
// again, then the record's.
function useShownAnswer(recorded: ItemAnswer | undefined) {
  const [local, setLocal] = useState<{ answer: ItemAnswer | null; over: string } | null>(null);
  const key = JSON.stringify(recorded ?? null);
  const shown = local !== null && local.over === key ? local.answer : (recorded ?? null);
  return [shown, (answer: ItemAnswer | null) => setLocal({ answer, over: key })] as const;
}

function AnswerField({
  issueId,
  initial,
  onSave,
  onCancel,
}: {
  issueId: string;
  initial: string;
  onSave: (text: string) => Promise<void>;
  onCancel: () => void;
}) {
  const [text, setText] = useState(initial);
  const [error, setError] = useState<string | null>(null);
  const [saving, setSaving] = useState(false);
  const id = useId();
  const field = useRef<HTMLTextAreaElement>(null);
  useEffect(() => field.current?.focus(), []);
  const length = answerLength(text);
  const counted = length > ANSWER_COUNT_FROM;
  const over = length > ANSWER_MAX_CHARACTERS;
  const describedBy = [error !== null ? `${id}-error` : null, counted ? `${id}-count` : null].filter(Boolean).join(' ');

  const submit = async (event: FormEvent) => {
    event.preventDefault();
    setSaving(true);
    try {
      await onSave(text);
    } catch (failure) {
      setError(errorText(failure));
      setSaving(false);
      field.current?.focus();
    }
  };
  const escape = (event: KeyboardEvent) => {
    if (event.key === 'Escape') {
      event.preventDefault();
      onCancel();
    }
  };

  return (
    <form className="answer-form" aria-label={`Answer to ${issueId}`} onSubmit={(event) => void submit(event)} onKeyDown={escape}>
      <label className="answer-label" htmlFor={`${id}-text`}>
        Your answer to {issueId}
      </label>
      <textarea
        ref={field}
        id={`${id}-text`}
        className="answer-text"
        rows={4}
        value={text}
        aria-invalid={error !== null || over}
        aria-describedby={describedBy || undefined}
        onChange={(event) => {
          setText(event.target.value);
          setError(null);
        }}
      />
      {counted && (
        <p id={`${id}-count`} className={over ? 'answer-count over' : 'answer-count'} aria-live="polite">
          {formatCount(length)} of {formatCount(ANSWER_MAX_CHARACTERS)} characters
        </p>
      )}
      {error !== null && (
        <p id={`${id}-error`} className="answer-error" role="alert">
          {error}
        </p>
      )}
      <div className="answer-buttons">
        <button type="submit" className="secondary" disabled={saving}>
          Save answer
        </button>
        <button type="button" className="secondary" onClick={onCancel}>
          Cancel
        </button>
      </div>
    </form>
  );
}

export function RowAnswer({ sessionId, item }: { sessionId: string | null; item: HistoryItem }) {
  const [answer, showAnswer] = useShownAnswer(item.answer);
  const [editing, setEditing] = useState(false);
  const [failure, setFailure] = useState<string | null>(null);
  // A second press while the first withdrawal is under way does nothing (the button
  // keeps the focus, which a disabled one would lose).
  const withdrawing = useRef(false);
  // Where the focus goes when the field closes or the answer goes.
  const [focusTo, setFocusTo] = useState<'answer' | 'edit' | null>(null);
  const answerButton = useRef<HTMLButtonElement>(null);
  const editButton = useRef<HTMLButtonElement>(null);
  useEffect(() => {
    if (focusTo === null) return;
    (focusTo === 'edit' ? editButton : answerButton).current?.focus();
    setFocusTo(null);
  }, [focusTo]);

  const canAnswer = answerable(sessionId, item);
  const open = () => {
    setFailure(null);
    setEditing(true);
  };
  const close = (saved: boolean) => {
    setEditing(false);
    setFocusTo(saved ? 'edit' : answer !== null ? 'edit' : 'answer');
  };
  const save = async (text: string) => {
    const saved = await saveAnswer(sessionId ?? '', item.issueId, text);
    showAnswer({ text: saved.text, savedAt: saved.savedAt });
    close(true);
  };
  const withdraw = async () => {
    if (withdrawing.current) return;
    withdrawing.current = true;
    setFailure(null);
    try {
      await withdrawAnswer(sessionId ?? '', item.issueId);
      showAnswer(null);
      setFocusTo('answer');
    } catch (error) {
      setFailure(errorText(error));
    } finally {
      withdrawing.current = false;
    }
  };

  return (
    <>
      {item.continues && <p className="session-item-continues">{continuesLine(item.continues)}</p>}
      {item.continuedIn && <p className="session-item-continued">{continuedInLine(item.continuedIn)}</p>}
      {canAnswer && !editing && (
        <div className="session-item-answer">
          {answer !== null && <p className="answer-saved">{answeredText(answer)}</p>}
          <span className="answer-actions">
            {answer === null ? (
              <button
                ref={answerButton}
                type="button"
                className="secondary"
                aria-label={`Answer the question of ${item.issueId}`}
                onClick={open}
              >
                Answer…
              </button>
            ) : (
              <>
                <button
                  ref={editButton}
                  type="button"
                  className="secondary"
                  aria-label={`Edit the answer to ${item.issueId}`}
                  onClick={open}
                >
                  Edit
                </button>
                <button
                  type="button"
                  className="secondary"
                  aria-label={`Withdraw the answer to ${item.issueId}`}
                  onClick={() => void withdraw()}
                >
                  Withdraw
                </button>
              </>
            )}
          </span>
          {failure !== null && (
            <p className="answer-error" role="alert">
              {failure}
            </p>
          )}
        </div>
      )}
      {canAnswer && editing && (
        <AnswerField issueId={item.issueId} initial={answer?.text ?? ''} onSave={save} onCancel={() => close(false)} />
      )}
    </>
  );
}
