// A repository row's optional check command: run in the worktree after the agent's
// DONE; a failing check keeps the pull request from being opened.
import { useId } from 'react';

export function CheckCommandField({
  repo,
  command,
  disabled,
  onChange,
}: {
  repo: string;
  command: string;
  disabled: boolean;
  onChange(command: string): void;
}) {
  const id = useId();
  return (
    <div className="repo-check">
      <label htmlFor={id}>Check</label>
      <input
        id={id}
        type="text"
        className="repo-check-command"
        aria-label={`Check command for ${repo}`}
        placeholder="Optional, e.g. npm test"
        spellCheck={false}
        autoComplete="off"
        value={command}
        disabled={disabled}
        onChange={(event) => onChange(event.target.value)}
      />
    </div>
  );
}
