// Token helpers: HS256 JSON Web Tokens, random secrets, hashing and the PKCE check.
import { createHash, createHmac, randomBytes, timingSafeEqual } from 'node:crypto';

const base64url = (buffer) => Buffer.from(buffer).toString('base64url');

export function randomToken(bytes = 24) {
  return randomBytes(bytes).toString('base64url');
}

export function sha256Hex(text) {
  return createHash('sha256').update(text, 'utf8').digest('hex');
}

export function safeEqual(a, b) {
  const left = Buffer.from(String(a), 'utf8');
  const right = Buffer.from(String(b), 'utf8');
  return left.length === right.length && timingSafeEqual(left, right);
}

export function signJwt(payload, secret) {
  const header = base64url(JSON.stringify({ alg: 'HS256', typ: 'JWT' }));
  const body = base64url(JSON.stringify(payload));
  const signature = createHmac('sha256', secret).update(`${header}.${body}`).digest('base64url');
  return `${header}.${body}.${signature}`;
}

// The payload of a token signed with `secret`, or null when the token is malformed or
// its signature does not match. Expiry is the caller's business.
export function verifyJwt(token, secret) {
  if (typeof token !== 'string') return null;
  const parts = token.split('.');
  if (parts.length !== 3 || parts.some((part) => !/^[A-Za-z0-9_-]+$/.test(part))) return null;
  const expected = createHmac('sha256', secret).update(`${parts[0]}.${parts[1]}`).digest('base64url');
  if (!safeEqual(expected, parts[2])) return null;
  try {
    const header = JSON.parse(Buffer.from(parts[0], 'base64url').toString('utf8'));
    if (header.alg !== 'HS256') return null;
    const payload = JSON.parse(Buffer.from(parts[1], 'base64url').toString('utf8'));
    return payload && typeof payload === 'object' && !Array.isArray(payload) ? payload : null;
  } catch {
    return null;
  }
}

// RFC 7636: 43 to 128 characters from the unreserved set.
export const isValidVerifier = (verifier) =>
  typeof verifier === 'string' && /^[A-Za-z0-9\-._~]{43,128}$/.test(verifier);

export function s256Challenge(verifier) {
  return createHash('sha256').update(verifier, 'ascii').digest('base64url');
}

// Whether the verifier answers the challenge recorded at authorisation. `method` is
// "s256" or "plain" in any letter case.
export function verifierMatches(verifier, challenge, method) {
  if (!isValidVerifier(verifier)) return false;
  const computed = method.toLowerCase() === 'plain' ? verifier : s256Challenge(verifier);
  return safeEqual(computed, challenge);
}
