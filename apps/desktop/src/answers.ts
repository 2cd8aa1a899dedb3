// Answers to the questions agents stopped on: the commands that save, withdraw and
// list them, the news that they changed, and the texts the rows and the start show.
import { useRemovalCount } from './keptWorktrees';
import { pageSignal } from './pageSignal';
import { usePolled } from './polling';
import { invoke } from './shell';
import type { Workspaces } from './storage';
import { folderFor } from './workspaces';

/** An answer that waits for the next session: `list_zun_answers`'s entries. */
export interface Answer {
  sessionId: string;
  issueId: string;
  repo: string;
  number: number;
  title: string;
  question: string;
  text: string;
  savedAt: string;
  worktreePath: string;
  branch: string;
}

/** The waiting answer as a journal item carries it. */
export interface ItemAnswer {
  text: string;
  savedAt: string;
}

/** On an earlier session's item: the session that went on with it, and how that ended once it did. */
export interface ContinuedIn {
  sessionId: string;
  outcome?: string;
}

/** On the continuing session's item: the session and question it went on from. */
export interface Continues {
  sessionId: string;
  question: string;
}

/** The longest answer the back end keeps, in characters (code points). */
export const ANSWER_MAX_CHARACTERS = 8_000;
/** From this length on, the field counts the characters. */
export const ANSWER_COUNT_FROM = 7_000;

const UNREADABLE = 'The back end sent answers that could not be read.';

function isObject(value: unknown): value is Record<string, unknown> {
  return value !== null && typeof value === 'object' && !Array.isArray(value);
}

function checkAnswer(value: unknown): Answer {
  if (!isObject(value) || typeof value.sessionId !== 'string' || typeof value.issueId !== 'string' || typeof value.text !== 'string') {
    throw UNREADABLE;
  }
  return value as unknown as Answer;
}

export async function saveAnswer(sessionId: string, issueId: string, text: string): Promise<Answer> {
  const reply = await invoke<unknown>('save_zun_answer', { sessionId, issueId, text });
  if (!isObject(reply)) throw UNREADABLE;
  const answer = checkAnswer(reply.answer);
  announceAnswers();
  return answer;
}

export async function withdrawAnswer(sessionId: string, issueId: string): Promise<void> {
  await invoke<unknown>('withdraw_zun_answer', { sessionId, issueId });
  announceAnswers();
}

export async function listAnswers(): Promise<Answer[]> {
  const reply = await invoke<unknown>('list_zun_answers', {});
  if (!isObject(reply) || !Array.isArray(reply.answers)) throw UNREADABLE;
  return reply.answers.map(checkAnswer);
}

/** The waiting answers whose repository has a checkout on this Mac: those a session can continue. */
export function answersWithCheckout(answers: readonly Answer[], workspaces: Workspaces): Answer[] {
  return answers.filter((answer) => folderFor(workspaces, answer.repo) !== undefined);
}

const answersChanged = pageSignal('zun-answers-changed');

/** Tells every view that shows answers that one was saved or withdrawn. */
export const announceAnswers = answersChanged.announce;

/** A number that changes each time an answer is saved or withdrawn here: a change key for views that show them. */
export const useAnswerChanges = answersChanged.useCount;

/**
 * The waiting answers while `active`, read again when one changes here, when a kept
 * worktree is removed (its answer can no longer be used) and when `changeKey` changes
 * (a session started or ended).
 */
export function useWaitingAnswers(active: boolean, changeKey: string) {
  const changes = useAnswerChanges();
  const removals = useRemovalCount();
  return usePolled(active ? 'answers' : null, listAnswers, { refreshKey: `${changes}|${removals}|${changeKey}` });
}

/** A number as the page writes it: "8,123". */
export function formatCount(n: number): string {
  return n.toLocaleString('en-US');
}

/** An answer's length as the back end counts it: in code points. */
export function answerLength(text: string): number {
  return Array.from(text).length;
}

/** The line before a start that says how many answered issues come first; null for none. */
export function answeredLine(count: number): string | null {
  if (count <= 0) return null;
  return count === 1 ? '1 answered issue is continued first.' : `${count} answered issues are continued first.`;
}

/** "Continued in S7: draft PR #41"; the session alone until the continuation settles. */
export function continuedInLine(continued: ContinuedIn): string {
  return continued.outcome ? `Continued in ${continued.sessionId}: ${continued.outcome}` : `Continued in ${continued.sessionId}`;
}

export function continuesLine(continues: Continues): string {
  return `Continues ${continues.sessionId}: ${continues.question}`;
}

export function answeredText(answer: ItemAnswer): string {
  return `Answered: ${answer.text}`;
}
