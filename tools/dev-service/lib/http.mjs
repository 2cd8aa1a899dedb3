// Small HTTP pieces shared by the service, sign-in and control routes: errors that
// carry a status, body reading, JSON answers, path patterns and origin checks.

export const MAX_BODY_BYTES = 1024 * 1024;

// An error that becomes an HTTP answer. `code` is a short machine text; `message` is
// for people. Each route group renders it in its own wire shape.
export class HttpError extends Error {
  constructor(status, code, message, headers = {}) {
    super(message);
    this.name = 'HttpError';
    this.status = status;
    this.code = code;
    this.headers = headers;
  }
}

export const badRequest = (code, message) => new HttpError(400, code, message);
export const notFound = (message = 'Not found.') => new HttpError(404, 'not_found', message);
export const conflict = (code, message) => new HttpError(409, code, message);

// Reads the whole request body as text, refusing bodies over the limit.
export function readBody(req, limit = MAX_BODY_BYTES) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    let size = 0;
    let tooLarge = false;
    req.on('data', (chunk) => {
      if (tooLarge) return;
      size += chunk.length;
      if (size > limit) {
        tooLarge = true;
        chunks.length = 0;
        return;
      }
      chunks.push(chunk);
    });
    req.on('end', () => {
      if (tooLarge) reject(new HttpError(413, 'payload_too_large', `The request body is larger than ${limit} bytes.`));
      else resolve(Buffer.concat(chunks).toString('utf8'));
    });
    req.on('error', reject);
  });
}

// Reads a body text as JSON: `present` false for an empty body; `invalid` true (with
// the parser's `error`) for text that is not JSON; otherwise the parsed `value`.
export function parseJsonBody(text) {
  if (text.trim() === '') return { present: false, value: undefined };
  try {
    return { present: true, value: JSON.parse(text) };
  } catch (error) {
    return { present: true, invalid: true, error: error.message, value: undefined };
  }
}

export function sendJson(res, status, value, headers = {}) {
  const body = JSON.stringify(value);
  res.writeHead(status, {
    ...headers,
    'Content-Type': 'application/json; charset=utf-8',
    'Content-Length': Buffer.byteLength(body),
    'Cache-Control': 'no-store',
  });
  res.end(body);
}

export function sendEmpty(res, status, headers = {}) {
  res.writeHead(status, { ...headers, 'Cache-Control': 'no-store' });
  res.end();
}

export function sendText(res, status, text, contentType = 'text/plain; charset=utf-8', headers = {}) {
  res.writeHead(status, {
    ...headers,
    'Content-Type': contentType,
    'Content-Length': Buffer.byteLength(text),
    'Cache-Control': 'no-store',
  });
  res.end(text);
}

// A path pattern: literal segments, ":name" segments (one whole segment, captured,
// percent-decoded) and "*" segments (any one segment). Answers the captured
// parameters, or null when the path does not match.
export function compilePattern(pattern) {
  const parts = pattern.split('/');
  return (path) => {
    const segments = path.split('/');
    if (segments.length !== parts.length) return null;
    const params = {};
    for (let i = 0; i < parts.length; i += 1) {
      const part = parts[i];
      const segment = segments[i];
      if (part.startsWith(':')) {
        if (segment === '') return null;
        try {
          params[part.slice(1)] = decodeURIComponent(segment);
        } catch {
          return null;
        }
      } else if (part === '*') {
        if (segment === '') return null;
      } else if (part !== segment) {
        return null;
      }
    }
    return params;
  };
}

// Origin patterns: an exact origin, "*" for any origin, or a pattern whose "*" stands
// for any run of characters other than "/" (as in "http://localhost:*").
export function compileOrigins(patterns) {
  const matchers = patterns.map((pattern) => {
    if (pattern === '*') return () => true;
    const source = pattern
      .split('*')
      .map((piece) => piece.replace(/[.*+?^${}()|[\]\\]/g, '\\$&'))
      .join('[^/]*');
    const regex = new RegExp(`^${source}$`, 'i');
    return (origin) => regex.test(origin);
  });
  return (origin) => matchers.some((match) => match(origin));
}

export const DEFAULT_ALLOWED_ORIGINS = Object.freeze([
  'http://localhost:*',
  'http://127.0.0.1:*',
  'http://[::1]:*',
  'zun-velto://app',
]);

// Redirect targets the sign-in service may send an authorisation code to.
export const DEFAULT_ALLOWED_REDIRECTS = Object.freeze([
  'zunvelto://auth/callback',
  'http://localhost:*',
  'http://127.0.0.1:*',
]);

// Whether a redirect URL is allowed. For http(s) targets a pattern is compared with
// the origin or with origin + path; for other schemes with scheme://host/path. The
// query is never compared, so the code can be appended to any allowed target.
export function compileRedirects(patterns) {
  const matches = compileOrigins(patterns);
  return (target) => {
    let url;
    try {
      url = new URL(target);
    } catch {
      return false;
    }
    const base = `${url.protocol}//${url.host}`;
    if (url.protocol === 'http:' || url.protocol === 'https:') {
      return matches(base) || matches(`${base}${url.pathname}`);
    }
    return matches(`${base}${url.pathname}`);
  };
}
