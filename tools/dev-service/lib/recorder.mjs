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

const FAULT_ACTIONS = ['fail', 'hang', 'reset', 'lost', 'refuse'];
const FAULT_MEMBERS = ['method', 'path', 'action', 'status', 'body', 'contentType', 'headers', 'times', 'after', 'seconds'];
// A refusal is about the listener, not about requests: it takes its window only.
const REFUSE_MEMBERS = ['action', 'seconds'];
// A day: a window's timer must fit node's timers (about 24 days).
const MAX_FAULT_SECONDS = 86400;

// Faults injected into routes of the service and the sign-in service:
//   fail   answer at once with the given status, body and headers;
//   hang   hold the request until the fault is released or removed (or its `seconds`
//          are over), then serve it; a request whose client gave up is not served;
//   reset  close the connection without an answer;
//   lost   serve the request (what it changes stays changed), then close the
//          connection without writing the answer;
//   refuse close the listener for `seconds`: new connections are refused and open ones
//          are closed; it reopens on the same port.
// A fault without `method` matches every method but OPTIONS. `after` lets the first
// that many matching requests through; `times` limits how many it catches; `seconds`
// limits for how long, from when it was added, it catches.
//
// `listener` closes and reopens the service's listener for `refuse`:
// { refuse(), reopen() }.
export class Faults {
  constructor(listener = null) {
    this.list = [];
    this.nextId = 1;
    this.listener = listener;
  }

  add(spec) {
    if (spec === null || typeof spec !== 'object' || Array.isArray(spec)) throw badRequest('invalid_fault', 'A fault must be a JSON object.');
    if (!FAULT_ACTIONS.includes(spec.action)) throw badRequest('invalid_fault', `A fault's "action" must be one of ${FAULT_ACTIONS.join(', ')}.`);
    const refuse = spec.action === 'refuse';
    const allowed = refuse ? REFUSE_MEMBERS : FAULT_MEMBERS;
    const unknown = Object.keys(spec).filter((key) => !allowed.includes(key));
    if (unknown.length) throw badRequest('invalid_fault', `A${refuse ? ' refuse' : ''} fault does not take ${unknown.join(', ')}.`);
    if (!refuse && (typeof spec.path !== 'string' || !spec.path.startsWith('/'))) throw badRequest('invalid_fault', 'A fault needs a "path" starting with "/".');
    const status = spec.status ?? 500;
    if (!Number.isInteger(status) || status < 200 || status > 599) throw badRequest('invalid_fault', '"status" must be an HTTP status from 200 to 599.');
    if (spec.times !== undefined && spec.times !== null && (!Number.isInteger(spec.times) || spec.times < 1)) {
      throw badRequest('invalid_fault', '"times" must be a positive integer.');
    }
    if (spec.after !== undefined && spec.after !== null && (!Number.isInteger(spec.after) || spec.after < 0)) {
      throw badRequest('invalid_fault', '"after" must be a whole number from 0.');
    }
    const seconds = spec.seconds ?? null;
    if (seconds !== null && (typeof seconds !== 'number' || !(seconds > 0) || seconds > MAX_FAULT_SECONDS)) {
      throw badRequest('invalid_fault', `"seconds" must be a number above 0, at most ${MAX_FAULT_SECONDS}.`);
    }
    if (refuse && seconds === null) throw badRequest('invalid_fault', 'A refuse fault needs "seconds".');
    if (refuse && !this.listener) throw badRequest('invalid_fault', 'This service has no listener to close.');
    if (spec.headers !== undefined && (spec.headers === null || typeof spec.headers !== 'object' || Array.isArray(spec.headers))) {
      throw badRequest('invalid_fault', '"headers" must be an object.');
    }
    if (spec.contentType !== undefined && typeof spec.contentType !== 'string') throw badRequest('invalid_fault', '"contentType" must be a string.');
    const addedAt = Date.now();
    const fault = {
      id: this.nextId,
      method: spec.method ? String(spec.method).toUpperCase() : null,
      path: spec.path ?? null,
      action: spec.action,
      status,
      body: spec.body,
      contentType: spec.contentType ?? null,
      headers: spec.headers ?? {},
      times: spec.times ?? null,
      after: spec.after ?? 0,
      seconds,
      until: seconds === null ? null : addedAt + seconds * 1000,
      seen: 0,
      hits: 0,
      held: [],
      timer: null,
      matchesPath: refuse ? () => false : pathMatcher(spec.path),
    };
    this.nextId += 1;
    this.list.push(fault);
    if (refuse) {
      this.listener.refuse();
      fault.timer = setTimeout(() => this.endRefusal(fault), seconds * 1000);
    } else if (fault.action === 'hang' && seconds !== null) {
      fault.timer = setTimeout(() => this.release(fault.id), seconds * 1000);
    }
    fault.timer?.unref();
    return fault;
  }

  // Whether the fault still catches at `now`: inside its window, under its `times`.
  active(fault, now = Date.now()) {
    if (fault.until !== null && now >= fault.until) return false;
    return fault.times === null || fault.hits < fault.times;
  }

  // The first fault that catches this request, counting the catch. A fault whose
  // `after` has not been reached yet counts the request and lets it through.
  take(method, path) {
    const now = Date.now();
    for (const fault of this.list) {
      if (fault.action === 'refuse') continue;
      const methodOk = fault.method ? fault.method === method : method !== 'OPTIONS';
      if (!methodOk || !fault.matchesPath(path) || !this.active(fault, now)) continue;
      fault.seen += 1;
      if (fault.seen <= fault.after) continue;
      fault.hits += 1;
      return fault;
    }
    return null;
  }

  // The listener reopens once no refusal is left.
  endRefusal(fault) {
    fault.timer = null;
    fault.until = Math.min(fault.until, Date.now());
    if (!this.list.some((other) => other.action === 'refuse' && other.timer !== null)) this.listener.reopen();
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

  // Removing a refusal reopens the listener at once.
  remove(id) {
    const fault = this.get(id);
    const released = this.release(id);
    clearTimeout(fault.timer);
    this.list = this.list.filter((other) => other.id !== id);
    if (fault.action === 'refuse' && fault.timer !== null) this.endRefusal(fault);
    return released;
  }

  clear() {
    let released = 0;
    for (const fault of [...this.list]) released += this.remove(fault.id);
    return released;
  }

  // Ends every held request without an answer and forgets every fault (used when the
  // service is reset). `reopen` false leaves a refused listener closed (the service is
  // closing).
  dropAll({ reopen = true } = {}) {
    let refused = false;
    for (const fault of this.list) {
      for (const hold of fault.held.splice(0)) hold.drop();
      if (fault.action === 'refuse' && fault.timer !== null) refused = true;
      clearTimeout(fault.timer);
    }
    this.list = [];
    if (refused && reopen) this.listener.reopen();
  }

  describe(fault) {
    return {
      id: fault.id,
      method: fault.method,
      path: fault.path,
      action: fault.action,
      status: fault.status,
      times: fault.times,
      after: fault.after,
      seconds: fault.seconds,
      until: fault.until === null ? null : new Date(fault.until).toISOString(),
      active: fault.action === 'refuse' ? fault.timer !== null : this.active(fault),
      seen: fault.seen,
      hits: fault.hits,
      held: fault.held.length,
    };
  }
}
