// Checks of request bodies and seed members. Each failed check throws the 400 answer
// the routes send, naming the request (`what`) and the member at fault.
import { badRequest } from './http.mjs';

export const AGENTS = Object.freeze(['claude', 'codex']);
export const RUN_STATUSES = Object.freeze(['queued', 'running', 'needs_input', 'done', 'failed']);
export const SESSION_END_STATUSES = Object.freeze(['done', 'stopped', 'failed']);
// The counters a session patch may set: wire member -> record member.
export const SESSION_COUNTERS = Object.freeze({
  completed_count: 'completedCount',
  failed_count: 'failedCount',
  needs_input_count: 'needsInputCount',
});

export const FULL_NAME = /^[A-Za-z0-9_.-]+\/[A-Za-z0-9_.-]+$/;
export const lower = (text) => text.toLowerCase();
export const isPlainObject = (value) => value !== null && typeof value === 'object' && !Array.isArray(value);
export const isCount = (value) => Number.isInteger(value) && value >= 0;

// Rejects members outside `allowed`, naming them.
export function onlyFields(body, allowed, what) {
  const unknown = Object.keys(body).filter((key) => !allowed.includes(key));
  if (unknown.length > 0) {
    throw badRequest('unknown_field', `${what} does not take ${unknown.map((k) => `"${k}"`).join(', ')}.`);
  }
}

export function requireObject(body, what) {
  if (!isPlainObject(body)) throw badRequest('invalid_body', `${what} needs a JSON object body.`);
  return body;
}

export function requireString(body, field, what, { allowEmpty = false } = {}) {
  const value = body[field];
  if (typeof value !== 'string' || (!allowEmpty && value.trim() === '')) {
    throw badRequest('invalid_field', `${what}: "${field}" must be a${allowEmpty ? '' : ' non-empty'} string.`);
  }
  return value;
}

export function optionalText(body, field, what) {
  const value = body[field];
  if (value !== undefined && value !== null && typeof value !== 'string') {
    throw badRequest('invalid_field', `${what}: "${field}" must be a string or null.`);
  }
  return value;
}

// An object body with no members outside `allowed`.
export function checkFields(body, allowed, what) {
  requireObject(body, what);
  onlyFields(body, allowed, what);
}

// ---- request bodies ------------------------------------------------------------------

export function checkSessionCreate(body) {
  checkFields(body, ['agent'], 'Creating a ZUN session');
  if (!AGENTS.includes(body.agent)) {
    throw badRequest('invalid_agent', 'Creating a ZUN session: "agent" must be "claude" or "codex".');
  }
  return { agent: body.agent };
}

// `runKnown(id)` says whether the caller may name the run `id`.
export function checkSessionPatch(body, runKnown) {
  const what = 'Updating a ZUN session';
  checkFields(body, ['current_run_id', 'status', ...Object.keys(SESSION_COUNTERS)], what);
  if ('current_run_id' in body) {
    const runId = body.current_run_id;
    if (runId !== null && typeof runId !== 'string') throw badRequest('invalid_field', `${what}: "current_run_id" must be a string or null.`);
    if (runId !== null && !runKnown(runId)) throw badRequest('unknown_run', `${what}: there is no run ${runId}.`);
  }
  if ('status' in body && !SESSION_END_STATUSES.includes(body.status)) {
    throw badRequest('invalid_status', `${what}: "status" must be "done", "stopped" or "failed".`);
  }
  for (const field of Object.keys(SESSION_COUNTERS)) {
    if (field in body && !isCount(body[field])) throw badRequest('invalid_field', `${what}: "${field}" must be a non-negative integer.`);
  }
}

// The issue a release or a draft pull request names.
export function checkIssueRef(body, what) {
  const number = body.issue_number;
  if (!Number.isSafeInteger(number) || number < 1) throw badRequest('invalid_field', `${what}: "issue_number" must be a positive integer.`);
  return { repo: requireString(body, 'repo', what), number };
}

export function checkDraftPullRequest(body, what) {
  checkFields(body, ['base', 'body', 'head', 'issue_number', 'repo', 'title'], what);
  const base = requireString(body, 'base', what);
  const head = requireString(body, 'head', what);
  const text = requireString(body, 'body', what, { allowEmpty: true });
  const title = requireString(body, 'title', what, { allowEmpty: true });
  if (head === base) throw badRequest('invalid_field', `${what}: "head" and "base" must differ.`);
  return { base, head, text, title };
}

export function checkRunCreate(body) {
  const what = 'Creating a run';
  checkFields(body, ['agent', 'issue_id', 'repo', 'status', 'title', 'progress'], what);
  const issueId = requireString(body, 'issue_id', what);
  const title = requireString(body, 'title', what, { allowEmpty: true });
  const agent = requireString(body, 'agent', what);
  if (!['queued', 'running'].includes(body.status)) {
    throw badRequest('invalid_status', `${what}: "status" must be "queued" or "running".`);
  }
  const repo = optionalText(body, 'repo', what);
  const progress = optionalText(body, 'progress', what);
  return { issueId, title, agent, status: body.status, repo, progress };
}

export function checkRunPatch(body) {
  const what = 'Updating a run';
  checkFields(body, ['status', 'progress', 'report'], what);
  if ('status' in body && !RUN_STATUSES.includes(body.status)) {
    throw badRequest('invalid_status', `${what}: "status" must be one of ${RUN_STATUSES.join(', ')}.`);
  }
  optionalText(body, 'progress', what);
  optionalText(body, 'report', what);
}
