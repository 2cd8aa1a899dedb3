// What tests look at and steer: the log of every service and sign-in request, waits
// on it, and faults injected into chosen routes.
import { badRequest, compilePattern, notFound } from './http.mjs';

// A filter's path is exact, or a pattern when it holds ":name" or "*" segments.
function pathMatcher(path) {
  if (path === undefined || path === null || path === '') return () => true;
  if (typeof path !== 'string' || !path.startsWith('/')) throw badRequest('invalid_filter', 'A path filter must start with "/".');
  if (!/(^|\/)(:[^/]*|\*)(\/|$)/.test(path)) return (candidate) => candidate === path;
  const match = compilePattern(path);
  return (candidate) => match(candidate) !== null;
}

function methodMatcher(method) {
  if (method === undefined || method === null || method === '' || method === '*') return () => true;
  if (typeof method !== 'string') throw badRequest('invalid_filter', 'A method filter must be a string.');
  const wanted = method.toUpperCase();
  return (candidate) => candidate === wanted;
}

export class RequestLog {
  constructor() {
    this.entries = [];
    this.seq = 0;
    this.waiters = new Set();
  }

  add({ method, path, query, headers, body }) {
    this.seq += 1;
    const entry = {
      seq: this.seq,
      at: new Date().toISOString(),
      method,
      path,
      query,
      headers,
      body,
      status: null,
      outcome: 'pending',
    };
    this.entries.push(entry);
    this.notify();
    return entry;
  }

  // `outcome`: "answered" with the status sent, or "closed" when the connection ended
  // without an answer (a reset fault, a hang the client gave up on).
  finish(entry, status, outcome = 'answered') {
    if (entry.outcome !== 'pending') return;
    entry.status = status;
    entry.outcome = outcome;
    this.notify();
  }

  filter({ method, path, since = 0, phase = 'any' } = {}) {
    const methodOk = methodMatcher(method);
    const pathOk = pathMatcher(path);
    const sinceSeq = Number(since) || 0;
    return this.entries.filter(
      (entry) =>
        entry.seq > sinceSeq &&
        methodOk(entry.method) &&
        pathOk(entry.path) &&
        (phase !== 'answered' || entry.outcome !== 'pending'),
    );
  }

  clear() {
    this.entries = [];
  }

  // Resolves with the matching entries once there are at least `count` of them.
  // `phase` "answered" (default) counts only requests that got their answer (or lost
  // their connection); "received" counts them as soon as they arrive.
  // An aborted `signal` drops the wait.
  waitFor({ method, path, since = 0, count = 1, phase = 'answered', signal } = {}) {
    if (!['answered', 'received'].includes(phase)) throw badRequest('invalid_filter', 'phase must be "answered" or "received".');
    if (!Number.isInteger(count) || count < 1) throw badRequest('invalid_filter', 'count must be a positive integer.');
    const query = { method, path, since, phase: phase === 'answered' ? 'answered' : 'any' };
    this.filter(query); // checks the filter before waiting
    return new Promise((resolve, reject) => {
      const waiter = {
        check: () => {
          const found = this.filter(query);
          if (found.length >= count) {
            this.waiters.delete(waiter);
            resolve(found);
          }
        },
        cancel: (error) => {
          this.waiters.delete(waiter);
          reject(error);
        },
      };
      this.waiters.add(waiter);
      signal?.addEventListener('abort', () => waiter.cancel(new Error('The wait was abandoned.')), { once: true });
      waiter.check();
    });
  }

  notify() {
    for (const waiter of [...this.waiters]) waiter.check();
  }

  cancelWaiters(error) {
    for (const waiter of [...this.waiters]) waiter.cancel(error);
  }
}

const FAULT_ACTIONS = ['fail', 'hang', 'reset'];

// Faults injected into routes of the service and the sign-in service:
//   fail  answer at once with the given status, body and headers;
//   hang  hold the request until the fault is released or removed, then serve it;
//   reset close the connection without an answer.
// A fault without `method` matches every method but OPTIONS; `times` limits how many
// requests it catches (no limit when absent).
export class Faults {
  constructor() {
    this.list = [];
    this.nextId = 1;
  }

  add(spec) {
    if (spec === null || typeof spec !== 'object' || Array.isArray(spec)) throw badRequest('invalid_fault', 'A fault must be a JSON object.');
    const allowed = ['method', 'path', 'action', 'status', 'body', 'contentType', 'headers', 'times'];
    const unknown = Object.keys(spec).filter((key) => !allowed.includes(key));
    if (unknown.length) throw badRequest('invalid_fault', `A fault does not take ${unknown.join(', ')}.`);
    if (typeof spec.path !== 'string' || !spec.path.startsWith('/')) throw badRequest('invalid_fault', 'A fault needs a "path" starting with "/".');
    if (!FAULT_ACTIONS.includes(spec.action)) throw badRequest('invalid_fault', `A fault's "action" must be one of ${FAULT_ACTIONS.join(', ')}.`);
    const status = spec.status ?? 500;
    if (!Number.isInteger(status) || status < 200 || status > 599) throw badRequest('invalid_fault', '"status" must be an HTTP status from 200 to 599.');
    if (spec.times !== undefined && spec.times !== null && (!Number.isInteger(spec.times) || spec.times < 1)) {
      throw badRequest('invalid_fault', '"times" must be a positive integer.');
    }
    if (spec.headers !== undefined && (spec.headers === null || typeof spec.headers !== 'object' || Array.isArray(spec.headers))) {
      throw badRequest('invalid_fault', '"headers" must be an object.');
    }
    if (spec.contentType !== undefined && typeof spec.contentType !== 'string') throw badRequest('invalid_fault', '"contentType" must be a string.');
    const fault = {
      id: this.nextId,
      method: spec.method ? String(spec.method).toUpperCase() : null,
      path: spec.path,
      action: spec.action,
      status,
      body: spec.body,
      contentType: spec.contentType ?? null,
      headers: spec.headers ?? {},
      times: spec.times ?? null,
      hits: 0,
      held: [],
      matchesPath: pathMatcher(spec.path),
    };
    this.nextId += 1;
    this.list.push(fault);
    return fault;
  }

  // The first fault that catches this request, counting the catch.
  take(method, path) {
    for (const fault of this.list) {
      const methodOk = fault.method ? fault.method === method : method !== 'OPTIONS';
      if (!methodOk || !fault.matchesPath(path)) continue;
      if (fault.times !== null && fault.hits >= fault.times) continue;
      fault.hits += 1;
      return fault;
    }
    return null;
  }

  get(id) {
    const fault = this.list.find((candidate) => candidate.id === id);
    if (!fault) throw notFound(`No fault ${id}.`);
    return fault;
  }

  // Held requests go on to be served normally.
  release(id) {
    const fault = this.get(id);
    const held = fault.held.splice(0);
    for (const hold of held) hold.resume();
    return held.length;
  }

  remove(id) {
    const released = this.release(id);
    this.list = this.list.filter((fault) => fault.id !== id);
    return released;
  }

  clear() {
    let released = 0;
    for (const fault of [...this.list]) released += this.remove(fault.id);
    return released;
  }

  // Ends every held request without an answer (used when the service is reset or
  // closed).
  dropAll() {
    for (const fault of this.list) for (const hold of fault.held.splice(0)) hold.drop();
    this.list = [];
  }

  describe(fault) {
    return {
      id: fault.id,
      method: fault.method,
      path: fault.path,
      action: fault.action,
      status: fault.status,
      times: fault.times,
      hits: fault.hits,
      held: fault.held.length,
    };
  }
}
