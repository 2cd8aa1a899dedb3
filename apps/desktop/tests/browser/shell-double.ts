// The desktop shell as the browser test build sees it: an in-page back end that the
// test drives through window.__ZUN_SHELL_DOUBLE__. Only the "browser-test" build
// mode puts this file in place of the real shell bridge.
import type { Answer } from '../../src/answers';
import type { AgentReadiness, StopWhen, ZunProgress } from '../../src/control';
import type { AgentLog, HistoryRecord, HistorySummary } from '../../src/history';
import type { KeptWorktree, KeptWorktreeList } from '../../src/keptWorktrees';
import { IDLE_SNAPSHOT } from '../../src/types';
import type { Client, IntegrationHealth, StartSupervisorInput, SupervisorSnapshot } from '../../src/types';

type Args = Record<string, unknown> | undefined;

interface Double {
  /** Every command call, in order. */
  calls: { command: string; args: Args }[];
  /** Every URL handed to the opener. */
  openedUrls: string[];
  /** What the folder picker answers next (null: cancelled). */
  nextFolder: string | null;
  /** Origin remotes by checkout folder. */
  remotes: Record<string, string>;
  installedKey: string | null;
  snapshot: SupervisorSnapshot;
  /** The session journal's records, in the order they started. */
  journal: HistoryRecord[];
  /** The answers waiting for the next session, oldest first. */
  answers: Answer[];
  /** Agent log tails by "<session id> <issue id>". */
  logs: Record<string, AgentLog>;
  /** Every folder handed to revealPath. */
  revealedPaths: string[];
  /** What check_agent answers for each client. */
  readiness: Record<Client, AgentReadiness>;
  /** What inspect_zun_progress answers. */
  progress: ZunProgress;
  /** The kept worktrees, measured. */
  keptWorktrees: KeptWorktree[];
  gone: KeptWorktreeList['gone'];
  /** How many more listings answer with sizes still being measured. */
  measuringReads: number;
  /** Every question asked through the shell's dialog. */
  questions: string[];
  /** While true, questions wait for answerQuestion instead of the browser's dialog. */
  holdQuestions: boolean;
  /** Answers the question that is waiting. */
  answerQuestion(answer: boolean): void;
  /** Delivers URLs as if the app had been opened with them. */
  emitOpenUrl(urls: string[]): void;
  /** Ends the running session with the given snapshot fields. */
  finishSession(fields: Partial<SupervisorSnapshot>): void;
}

declare global {
  interface Window {
    __ZUN_SHELL_DOUBLE__: Double;
  }
}

const IDLE: SupervisorSnapshot = IDLE_SNAPSHOT;

const listeners = new Set<(urls: string[]) => void>();
const heldAnswers: ((answer: boolean) => void)[] = [];

const NO_PROGRESS: ZunProgress = {
  sessionId: null,
  step: null,
  issueId: null,
  issueTitle: null,
  issueStartedAt: null,
  sessionStartedAt: null,
  agentTimeLimitSeconds: null,
  stopRequested: null,
  notice: null,
  actions: [],
  usage: null,
  checking: null,
  fixUpPass: null,
};

const double: Double = {
  calls: [],
  openedUrls: [],
  nextFolder: null,
  remotes: {},
  installedKey: null,
  snapshot: IDLE,
  journal: [],
  answers: [],
  logs: {},
  revealedPaths: [],
  readiness: {
    claude: { ready: true, message: null, program: '/usr/local/bin/claude', detail: null, runnable: true, error: null },
    codex: { ready: true, message: null, program: '/usr/local/bin/codex', detail: null, runnable: true, error: null },
  },
  progress: NO_PROGRESS,
  keptWorktrees: [],
  gone: [],
  measuringReads: 0,
  questions: [],
  holdQuestions: false,
  answerQuestion(answer) {
    const waiting = heldAnswers.splice(0);
    for (const settle of waiting) settle(answer);
  },
  emitOpenUrl(urls) {
    for (const listener of listeners) listener(urls);
  },
  finishSession(fields) {
    double.snapshot = { ...double.snapshot, currentIssue: null, ...fields };
    double.progress = NO_PROGRESS;
  },
};
window.__ZUN_SHELL_DOUBLE__ = double;

function health(): IntegrationHealth {
  const key = double.installedKey;
  return {
    ready: key !== null,
    claudeSkill: true,
    codexSkill: true,
    claudeHooks: true,
    handler: true,
    keyPrefix: key === null ? null : key.slice(0, 13),
    keySource: key === null ? 'none' : 'config',
    envKeyShadowsConfig: false,
    artifactVersion: 1,
    bundledArtifactVersion: 1,
    artifactsNewerThanBundled: false,
    artifactsRestoredFromBundle: false,
  };
}

function keptListing(): KeptWorktreeList {
  const measuring = double.measuringReads > 0;
  if (measuring) double.measuringReads -= 1;
  const worktrees = double.keptWorktrees.map((w) =>
    measuring ? { ...w, sizeBytes: null, sizeText: null, changedFiles: null, unpushedCommits: null, holdsWork: null, workText: null } : w,
  );
  const total = measuring ? 0 : worktrees.reduce((sum, w) => sum + (w.sizeBytes ?? 0), 0);
  const mb = total / (1024 * 1024);
  return {
    worktrees,
    gone: double.gone,
    totalBytes: total,
    totalText: total === 0 ? '0 bytes' : mb >= 1024 ? `${(mb / 1024).toFixed(1)} GB` : `${mb.toFixed(mb < 10 ? 1 : 0)} MB`,
    sizesPending: measuring,
    sessionRunning: worktrees.some((w) => w.running),
  };
}

function removeKept(path: unknown, force: boolean): { path: string; issue: string; branch: string | null; branchDeleted: boolean; discardedChangedFiles: number; keptCommits: number; message: string } {
  const worktree = double.keptWorktrees.find((w) => w.path === path);
  if (!worktree) throw `"${String(path)}" is not a worktree that git knows, so it was left as it is.`;
  if (worktree.running) throw `The worktree of ${worktree.issue} belongs to the ZUN session that is running, so it was left as it is.`;
  if (worktree.workText && !force)
    throw `The worktree of ${worktree.issue} was not removed: it holds ${worktree.workText}. Remove it with force to discard them.`;
  double.keptWorktrees = double.keptWorktrees.filter((w) => w !== worktree);
  double.gone = [];
  const kept = worktree.unpushedCommits ?? 0;
  let message = `Removed the worktree of ${worktree.issue}`;
  if (kept === 0) message += ` and its branch ${worktree.branch}`;
  if (worktree.changedFiles) message += `, discarding ${worktree.changedFiles} changed file${worktree.changedFiles === 1 ? '' : 's'}`;
  if (kept > 0) message += `; its branch ${worktree.branch} was kept: it holds ${kept} commit${kept === 1 ? ' that is' : 's that are'} nowhere else`;
  return { path: worktree.path, issue: worktree.issue, branch: worktree.branch, branchDeleted: kept === 0, discardedChangedFiles: worktree.changedFiles ?? 0, keptCommits: kept, message: `${message}.` };
}

// As the back end lists them: the issues stopped by the user counted when there are any.
function summary(record: HistoryRecord): HistorySummary {
  const { items, interrupted: _interrupted, ...fields } = record;
  const stopped = items.filter(
    (item) => item.status === 'failed' && (item.outcomeLine ?? '').startsWith('Stopped by the user from this Mac before '),
  ).length;
  return stopped > 0 ? { ...fields, itemCount: items.length, stoppedCount: stopped } : { ...fields, itemCount: items.length };
}

function recorded(sessionId: unknown): HistoryRecord {
  const record = double.journal.find((r) => r.sessionId === sessionId);
  if (!record) throw `No ZUN session ${String(sessionId)} is recorded on this Mac.`;
  return record;
}

function waitingAt(sessionId: unknown, issueId: unknown): number {
  return double.answers.findIndex((a) => a.sessionId === sessionId && a.issueId === issueId);
}

// As the back end reads a record: each needs-input item with its question, and the answer that waits.
function withAnswers(record: HistoryRecord): HistoryRecord {
  return {
    ...record,
    items: record.items.map((item) => {
      const waiting = double.answers[waitingAt(record.sessionId, item.issueId)];
      return {
        ...item,
        ...(item.status === 'needs_input' && item.outcomeLine ? { question: item.outcomeLine } : {}),
        ...(waiting ? { answer: { text: waiting.text, savedAt: waiting.savedAt } } : {}),
      };
    }),
  };
}

function saveAnswer(args: Args): { answer: Answer } {
  const record = recorded(args?.sessionId);
  const item = record.items.find((i) => i.issueId === args?.issueId);
  if (!item) throw `${String(args?.issueId)} is not part of session ${record.sessionId}.`;
  if (item.status !== 'needs_input') throw `${item.issueId} did not end needing input, so there is no question to answer.`;
  if (item.continuedIn) throw `${item.issueId} was already continued in ${item.continuedIn.sessionId}.`;
  if (!item.worktreeExists) throw `The worktree of ${item.issueId} was removed, so there is nothing to continue; answer on GitHub instead.`;
  const text = String(args?.text ?? '');
  if (text.trim() === '') throw 'Write an answer first.';
  const length = Array.from(text).length;
  if (length > 8000) throw `An answer can be at most 8,000 characters; this one has ${length.toLocaleString('en-US')}.`;
  const answer: Answer = {
    sessionId: record.sessionId,
    issueId: item.issueId,
    repo: item.repo,
    number: item.number,
    title: item.title,
    question: item.outcomeLine ?? '',
    text,
    savedAt: new Date().toISOString().replace(/\.\d+Z$/, 'Z'),
    worktreePath: item.worktreePath ?? '',
    branch: item.branch ?? '',
  };
  const at = waitingAt(record.sessionId, item.issueId);
  if (at >= 0) double.answers.splice(at, 1);
  double.answers.push(answer);
  return { answer };
}

const commands: Record<string, (args: Args) => unknown> = {
  inspect_agent_integration: () => health(),
  install_agent_integration: (args) => {
    if (typeof args?.key === 'string') double.installedKey = args.key;
    return health();
  },
  read_agent_key: () => double.installedKey,
  remove_agent_key: () => {
    double.installedKey = null;
    return health();
  },
  repo_remote: (args) => {
    const remote = double.remotes[String(args?.path)];
    if (remote === undefined) throw 'That checkout folder no longer exists.';
    return remote;
  },
  recover_zun_supervisor: () => double.snapshot,
  inspect_zun_supervisor: () => double.snapshot,
  list_zun_history: () => [...double.journal].reverse().map(summary),
  read_zun_history: (args) => withAnswers(recorded(args?.sessionId)),
  save_zun_answer: (args) => saveAnswer(args),
  withdraw_zun_answer: (args) => {
    const at = waitingAt(args?.sessionId, args?.issueId);
    if (at < 0) throw `No answer to ${String(args?.issueId)} of ${String(args?.sessionId)} is waiting.`;
    double.answers.splice(at, 1);
    return { withdrawn: true };
  },
  // Only the answers a session can still continue.
  list_zun_answers: () => ({
    answers: double.answers.filter((a) => {
      const item = double.journal.find((r) => r.sessionId === a.sessionId)?.items.find((i) => i.issueId === a.issueId);
      return item?.status === 'needs_input' && item.worktreeExists && !item.continuedIn;
    }),
  }),
  read_agent_log: (args) => {
    const record = recorded(args?.sessionId);
    const log = double.logs[`${record.sessionId} ${String(args?.issueId)}`];
    if (!log) throw `No agent log of ${String(args?.issueId)} is recorded for ZUN session ${record.sessionId}.`;
    return log;
  },
  check_agent: (args) => {
    const agent = args?.agent;
    if (agent !== 'claude' && agent !== 'codex') throw 'Unknown coding client.';
    return double.readiness[agent];
  },
  inspect_zun_progress: () => double.progress,
  list_kept_worktrees: () => keptListing(),
  remove_kept_worktree: (args) => removeKept(args?.path, args?.force === true),
  remove_kept_worktrees_without_work: () => {
    const removed = double.keptWorktrees.filter((w) => !w.running && w.holdsWork === false).map((w) => removeKept(w.path, false));
    const left = double.keptWorktrees.map((w) => ({ path: w.path, issue: w.issue, reason: w.running ? 'It belongs to the ZUN session that is running.' : `The worktree of ${w.issue} was not removed: it holds ${w.workText}.` }));
    return { removed, left };
  },
  stop_zun_supervisor: (args) => {
    const when = args?.when as StopWhen;
    if (double.snapshot.phase !== 'running') throw 'No ZUN session is running on this Mac.';
    if (double.progress.stopRequested !== 'now') double.progress = { ...double.progress, stopRequested: when };
    return double.snapshot;
  },
  start_zun_supervisor: (args) => {
    const input = args?.input as StartSupervisorInput;
    if (double.snapshot.phase === 'running') throw 'An ZUN session is already running on this Mac.';
    double.snapshot = {
      ...IDLE,
      phase: 'running',
      sessionId: input.sessionId,
      message: `Starting ${input.agent === 'claude' ? 'Claude Code' : 'Codex'}…`,
    };
    return double.snapshot;
  },
};

export async function invoke<T>(command: string, args?: Record<string, unknown>): Promise<T> {
  double.calls.push({ command, args: args === undefined ? undefined : JSON.parse(JSON.stringify(args)) });
  const handler = commands[command];
  if (!handler) throw `Command ${command} not found`;
  return structuredClone(handler(args)) as T;
}

export async function openUrl(url: string): Promise<void> {
  if (!url.startsWith('https://') && !url.startsWith('http://127.0.0.1')) throw 'Not allowed to open this URL.';
  double.openedUrls.push(url);
}

export async function revealPath(path: string): Promise<void> {
  if (!/^\/data\/(worktrees|logs)\//.test(path)) throw 'Only folders under the zun.velto data folder can be shown.';
  double.revealedPaths.push(path);
}

export async function confirm(text: string): Promise<boolean> {
  double.questions.push(text);
  if (double.holdQuestions) return new Promise((settle) => heldAnswers.push(settle));
  return window.confirm(text);
}

export async function confirmDiscard(text: string): Promise<boolean> {
  return confirm(text);
}

export async function pickFolder(_title: string): Promise<string | null> {
  return double.nextFolder;
}

export async function getCurrentDeepLinks(): Promise<string[] | null> {
  return null;
}

export async function onOpenUrl(handler: (urls: string[]) => void): Promise<() => void> {
  listeners.add(handler);
  return () => listeners.delete(handler);
}

export type ShellChange = 'supervisor' | 'progress';

// A shell that tells of no changes: the page reads on its interval, as before.
export async function onShellChange(_kind: ShellChange, _handler: () => void): Promise<(() => void) | null> {
  return null;
}
