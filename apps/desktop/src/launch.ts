// Going ZUN: the chosen client, the checks before a session starts, and the start.
import { useCallback, useState } from 'react';
import { answeredLine, answersWithCheckout, listAnswers } from './answers';
import { cancelZunSession, createZunSession, loadReadyQueue, type Issue, type ReadyQueue } from './api';
import { checksInput } from './checks';
import { checkoutRemote, type Checkouts } from './checkouts';
import { whileBusy } from './hooks';
import { blockedText, notReadyText, type Readiness } from './readiness';
import { sameFullName } from './remote';
import { settings } from './settings';
import { confirm, invoke } from './shell';
import { limitsInput, limitsProblem, limitsSummary, type StartLimits } from './StartLimits';
import { readPreferredClient, writePreferredClient, type Workspaces } from './storage';
import { clientLabel, errorText, type Client, type StartSupervisorInput, type SupervisorSnapshot } from './types';
import { folderFor, spelledAs } from './workspaces';
import { here } from './platform';

export interface Launch {
  client: Client;
  chooseClient(next: Client): void;
  /** True from the press of Go ZUN until the session started or was refused. */
  checking: boolean;
  /** Why the last press of Go ZUN started nothing; shown beside the button. */
  refusal: string | null;
  /** Why Go ZUN cannot start with the chosen client as last checked; null when nothing keeps it. */
  blocked: string | null;
  /** Shown under the launch card while the session it announces runs. */
  startedNote: string | null;
  /** The oldest ready issue the last press found. */
  preview: Issue | null;
  forgetPreview(): void;
  /** The ready queue's size when this window started `sessionId`: "issue N of M". */
  queueSizeFor(sessionId: string | null): number | null;
  /** The budget this window started `sessionId` with; null when it has none or another window started it. */
  budgetFor(sessionId: string | null): StartSupervisorInput['budget'] | null;
  goZun(): Promise<void>;
  /** Starts a session that continues the answered issues and claims nothing. */
  finishAnswered(): Promise<void>;
}

export interface LaunchNeeds {
  limits: StartLimits;
  readiness: Readiness;
  checkouts: Checkouts;
  setSnapshot(snapshot: SupervisorSnapshot): void;
  /** The screen's message line. */
  setMessage(message: string | null): void;
}

// The ready queue to start, or the text that says why there is none.
async function loadStartQueue(loadRepos: () => Promise<string[]>): Promise<ReadyQueue | string> {
  const watched = await loadRepos();
  if (watched.length === 0) return 'Choose at least one watched repository in the mobile app first.';
  const queue = await loadReadyQueue();
  if (queue.count === 0 || !queue.oldest) return 'Nothing is ready for an agent.';
  return queue;
}

// The text that names the repositories without a saved checkout, or null when each has
// one; a saved checkout that now belongs elsewhere throws.
async function checkoutsProblem(saved: Workspaces, repos: readonly string[]): Promise<string | null> {
  const missing = repos.filter((name) => folderFor(saved, name) === undefined);
  if (missing.length > 0) return `Choose local checkout folders for ${missing.join(', ')} before going ZUN.`;
  for (const name of repos) {
    const remoteName = await checkoutRemote(folderFor(saved, name));
    if (!remoteName || !sameFullName(remoteName, name)) {
      throw new Error(`The saved checkout for ${name} no longer matches. Choose it again.`);
    }
  }
  return null;
}

/**
 * The question before a start: what is started, the answered issues continued before
 * it, and the limits it runs with.
 */
export function startQuestion(client: Client, count: number, limits: readonly string[], answered = 0): string {
  const noun = count === 1 ? 'issue' : 'issues';
  const first = answeredLine(answered);
  return [
    `Start ${count} ready ${noun} with ${clientLabel(client)}? zun.velto will work oldest-first, one at a time, until the queue is empty.`,
    ...(first !== null ? [first] : []),
    '',
    ...limits,
  ].join('\n');
}

/** The question before a session that only continues the answered issues. */
export function finishQuestion(client: Client, answered: number, limits: readonly string[]): string {
  const first =
    answered === 1
      ? `Finish 1 answered issue with ${clientLabel(client)}? zun.velto will continue it in its kept worktree and claim no ready issue.`
      : `Finish ${answered} answered issues with ${clientLabel(client)}? zun.velto will continue each in its kept worktree, one at a time, and claim no ready issue.`;
  return [
    first,
    '',
    ...limits,
  ].join('\n');
}

/** Why "Finish answered issues" started nothing: no answer waits for a repository with a checkout. */
export const NOTHING_ANSWERED = 'No answered issue is waiting to be continued.';

// Opens a ZUN session at the service and starts the supervisor on it; when the start
// is refused, the session is cancelled again and the refusal thrown. `members` and
// `workspaces` are read as the input is made.
async function startSupervisor(
  client: Client,
  members: () => Pick<
    StartSupervisorInput,
    'agentTimeLimitSeconds' | 'budget' | 'serviceWaitMinutes' | 'limitWaitHours' | 'checks' | 'answeredOnly'
  >,
  workspaces: () => Workspaces,
): Promise<{ sessionId: string; snapshot: SupervisorSnapshot }> {
  const key = await invoke<string | null>('read_agent_key');
  if (!key) throw new Error(here('No reporting key is installed on this Mac.'));
  const startMembers = members();
  const zunSession = await createZunSession(client);
  const input: StartSupervisorInput = {
    sessionId: zunSession.id,
    agent: client,
    apiUrl: settings.apiUrl,
    apiKey: key,
    workspaces: workspaces(),
    ...startMembers,
  };
  try {
    return { sessionId: zunSession.id, snapshot: await invoke<SupervisorSnapshot>('start_zun_supervisor', { input }) };
  } catch (failure) {
    await cancelZunSession(zunSession.id).catch(() => {
      // The refusal is what the user needs to see.
    });
    throw failure;
  }
}

export function useLaunch({ limits, readiness, checkouts, setSnapshot, setMessage }: LaunchNeeds): Launch {
  const [client, setClient] = useState<Client>(readPreferredClient);
  const [checking, setChecking] = useState(false);
  const [refusal, setRefusal] = useState<string | null>(null);
  const [startedNote, setStartedNote] = useState<string | null>(null);
  const [preview, setPreview] = useState<Issue | null>(null);
  const [queueSize, setQueueSize] = useState<{ sessionId: string; count: number; budget: StartSupervisorInput['budget'] | null } | null>(null);

  const chooseClient = (next: Client) => {
    setClient(next);
    writePreferredClient(next);
  };

  const forgetPreview = useCallback(() => setPreview(null), []);

  // Each step may refuse with a message; a failure of any step shows as it is. With
  // `answeredOnly`, the session continues the answered issues and claims nothing.
  const start = async (answeredOnly: boolean) => {
    const limitsRefused = limitsProblem(limits, client);
    if (limitsRefused) return setRefusal(limitsRefused);
    const limitMembers = limitsInput(limits);
    // The chosen client must be able to run before anything is asked of the service.
    const ready = await readiness.check(client);
    if (!ready.ready) return setRefusal(notReadyText(client, ready));

    // Answered issues are continued only where this Mac has the repository's checkout.
    const answered = answersWithCheckout(await listAnswers(), checkouts.savedWorkspaces());
    let queue: ReadyQueue | null = null;
    if (answeredOnly) {
      if (answered.length === 0) return setRefusal(NOTHING_ANSWERED);
    } else {
      const loaded = await loadStartQueue(checkouts.loadRepos);
      if (typeof loaded === 'string') return setRefusal(loaded);
      queue = loaded;
      setPreview(queue.oldest);
    }
    const repos = [...new Set([...(queue?.repos ?? []), ...answered.map((answer) => answer.repo)])];

    const missing = await checkoutsProblem(checkouts.savedWorkspaces(), repos);
    if (missing !== null) return setRefusal(missing);
    // The back end finds each claimed repository's folder by its exact name.
    const respelled = spelledAs(checkouts.savedWorkspaces(), repos);
    if (respelled !== checkouts.savedWorkspaces()) checkouts.saveWorkspaces(respelled);

    const summary = limitsSummary(limits);
    const question =
      queue === null
        ? finishQuestion(client, answered.length, summary)
        : startQuestion(client, queue.count, summary, answered.length);
    if (!(await confirm(question))) return;
    const started = await startSupervisor(
      client,
      () => {
        const checks = checksInput(checkouts.savedChecks(), repos);
        return { ...limitMembers, ...(checks !== null ? { checks } : {}), ...(answeredOnly ? { answeredOnly: true } : {}) };
      },
      checkouts.savedWorkspaces,
    );
    setSnapshot(started.snapshot);
    setQueueSize({
      sessionId: started.sessionId,
      count: answered.length + (queue?.count ?? 0),
      budget: limitMembers.budget ?? null,
    });
    setStartedNote(`${clientLabel(client)} started. You can close this window and follow along on your phone.`);
  };

  const launch = async (answeredOnly: boolean) => {
    setMessage(null);
    setRefusal(null);
    setStartedNote(null);
    setPreview(null);
    await whileBusy(setChecking, (failure) => setRefusal(errorText(failure)), () => start(answeredOnly));
  };

  return {
    client,
    chooseClient,
    checking,
    refusal,
    blocked: blockedText(client, readiness.entries[client]),
    startedNote,
    preview,
    forgetPreview,
    queueSizeFor: (sessionId) => (queueSize !== null && queueSize.sessionId === sessionId ? queueSize.count : null),
    budgetFor: (sessionId) => (queueSize !== null && queueSize.sessionId === sessionId ? queueSize.budget : null),
    goZun: () => launch(false),
    finishAnswered: () => launch(true),
  };
}
