// The agents' usage and the checks before the pull request, as the journal records
// them, in the short forms the window shows.

/** Each figure absent when the agent did not report it. */
export interface RunUsage {
  turns?: number;
  inputTokens?: number;
  cachedInputTokens?: number;
  outputTokens?: number;
  costUsd?: number;
}

export interface CheckAttempt {
  result: 'passed' | 'failed' | 'timed_out' | 'not_started' | 'stopped';
  exitCode: number | null;
  signal?: number;
  durationMs: number;
}

export interface CheckRecord {
  command: string;
  attempts: CheckAttempt[];
  fixUpPasses: number;
}

const count = (value: unknown): number | null =>
  typeof value === 'number' && Number.isFinite(value) && value >= 0 ? value : null;

function tokens(n: number): string {
  if (n < 1000) return String(n);
  if (n < 999_500) return `${Math.round(n / 1000)}k`;
  return `${(n / 1e6).toFixed(1)}M`;
}

/** "570k", "2M", "2.5M": an amount of tokens in a budget's words. */
export function tokenAmount(n: number): string {
  return tokens(n).replace(/\.0M$/, 'M');
}

/** "12 turns · 38k tokens · $0.41" from the known figures; null when none is known. */
export function usageLine(usage: RunUsage | null | undefined): string | null {
  if (!usage || typeof usage !== 'object') return null;
  const parts: string[] = [];
  const turns = count(usage.turns);
  if (turns !== null) parts.push(`${turns} ${turns === 1 ? 'turn' : 'turns'}`);
  const input = count(usage.inputTokens);
  const output = count(usage.outputTokens);
  if (input !== null || output !== null) parts.push(`${tokens((input ?? 0) + (output ?? 0))} tokens`);
  const cost = count(usage.costUsd);
  if (cost !== null) parts.push(`$${cost.toFixed(2)}`);
  return parts.length > 0 ? parts.join(' · ') : null;
}

function duration(ms: number): string {
  const seconds = Math.round(ms / 1000);
  return seconds < 60 ? `${seconds} s` : `${Math.floor(seconds / 60)} min ${seconds % 60} s`;
}

/** "Checks passed: `npm test` (42 s)", "Checks failed: `npm test` (exit 1) after 1 fix-up pass". */
export function checkLine(check: CheckRecord | null | undefined): string | null {
  if (!check || typeof check.command !== 'string' || !Array.isArray(check.attempts)) return null;
  const last = check.attempts.at(-1);
  let line: string;
  if (!last) {
    line = `Checking: \`${check.command}\``;
  } else if (last.result === 'passed') {
    line = `Checks passed: \`${check.command}\` (${duration(last.durationMs)})`;
  } else {
    const why =
      last.result === 'timed_out'
        ? `timed out after ${duration(last.durationMs)}`
        : last.result === 'not_started'
          ? 'could not start'
          : last.result === 'stopped'
            ? 'stopped'
            : typeof last.exitCode === 'number'
              ? `exit ${last.exitCode}`
              : typeof last.signal === 'number'
                ? `signal ${last.signal}`
                : 'failed';
    line = `Checks failed: \`${check.command}\` (${why})`;
  }
  const passes = count(check.fixUpPasses) ?? 0;
  if (passes > 0) line += ` after ${passes} ${passes === 1 ? 'fix-up pass' : 'fix-up passes'}`;
  return line;
}
