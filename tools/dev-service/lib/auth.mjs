// The sign-in service: GitHub sign-in with the authorisation-code flow and PKCE, code
// exchange, token refresh, the current user and sign-out, answering in the shapes the
// auth client reads. GitHub itself is not contacted: the authorisation step signs in a
// seeded account at once and sends the browser straight back with a code.
import { randomUUID } from 'node:crypto';
import { HttpError } from './http.mjs';
import { randomToken, signJwt, verifyJwt, verifierMatches } from './tokens.mjs';

export const AUTHORIZATION_CODE_TTL_MS = 10 * 60 * 1000;

const authError = (status, code, message) => new HttpError(status, code, message);

export class SignIn {
  constructor(state, { jwtSecret = randomToken(32), redirectAllowed, issuer = '' } = {}) {
    this.state = state;
    this.jwtSecret = jwtSecret;
    this.redirectAllowed = redirectAllowed;
    this.issuer = issuer;
  }

  // GET /authorize. Answers the URL to redirect the browser to.
  authorize(query) {
    const provider = query.get('provider');
    if (provider !== 'github') {
      throw authError(400, 'validation_failed', `Unsupported provider: ${provider ?? '(none)'}. Only github is enabled.`);
    }
    const redirectTo = query.get('redirect_to');
    if (!redirectTo) throw authError(400, 'validation_failed', 'redirect_to is required.');
    if (!this.redirectAllowed(redirectTo)) {
      throw authError(400, 'validation_failed', `redirect_to is not an allowed redirect URL: ${redirectTo}`);
    }
    const challenge = query.get('code_challenge');
    const method = query.get('code_challenge_method');
    if (!challenge || !method) {
      throw authError(400, 'validation_failed', 'code_challenge and code_challenge_method are required (only the PKCE flow is supported).');
    }
    if (!['s256', 'plain'].includes(method.toLowerCase())) {
      throw authError(400, 'validation_failed', 'code_challenge_method must be s256 or plain.');
    }
    if (!/^[A-Za-z0-9\-._~]{43,128}$/.test(challenge)) {
      throw authError(400, 'validation_failed', 'code_challenge is not a valid PKCE challenge.');
    }

    const next = this.state.nextSignIn;
    this.state.nextSignIn = null;
    const target = new URL(redirectTo);
    if (next?.error) {
      target.searchParams.set('error', next.error);
      target.searchParams.set('error_code', next.errorCode ?? next.error);
      target.searchParams.set('error_description', next.errorDescription ?? 'Sign-in was refused.');
      return target.toString();
    }
    const login = next?.login ?? this.state.signInAs;
    const account = login ? this.state.accountByLogin(login) : [...this.state.accounts.values()][0];
    if (!account) {
      target.searchParams.set('error', 'server_error');
      target.searchParams.set('error_code', 'unexpected_failure');
      target.searchParams.set('error_description', 'No account is seeded for sign-in.');
      return target.toString();
    }
    const code = randomUUID();
    this.state.authorizations.set(code, {
      code,
      accountId: account.id,
      challenge,
      method: method.toLowerCase(),
      redirectTo,
      scopes: query.get('scopes') ?? '',
      createdAt: this.state.now(),
      used: false,
    });
    target.searchParams.set('code', code);
    return target.toString();
  }

  // POST /token?grant_type=pkce. A code is good for one attempt, right or wrong.
  exchangeCode(body) {
    const authCode = body?.auth_code;
    const verifier = body?.code_verifier;
    if (typeof authCode !== 'string' || authCode === '' || typeof verifier !== 'string' || verifier === '') {
      throw authError(400, 'validation_failed', 'auth_code and code_verifier are required.');
    }
    const pending = this.state.authorizations.get(authCode);
    if (!pending || pending.used) {
      throw authError(404, 'flow_state_not_found', 'invalid flow state, no valid flow state found');
    }
    pending.used = true;
    if (this.state.now() - pending.createdAt > AUTHORIZATION_CODE_TTL_MS) {
      throw authError(400, 'flow_state_expired', 'invalid flow state, flow state has expired');
    }
    if (!verifierMatches(verifier, pending.challenge, pending.method)) {
      throw authError(400, 'bad_code_verifier', 'code challenge does not match previously saved code verifier');
    }
    const account = this.state.accounts.get(pending.accountId);
    if (!account) throw authError(404, 'user_not_found', 'User not found');
    const providerToken = `gho_${randomToken(27)}`;
    account.providerToken = providerToken;
    const session = this.startSession(account);
    return { ...session, provider_token: providerToken, provider_refresh_token: `ghr_${randomToken(27)}` };
  }

  // POST /token?grant_type=refresh_token. Refresh tokens rotate: each is good once.
  refresh(body) {
    const token = body?.refresh_token;
    if (typeof token !== 'string' || token === '') throw authError(400, 'validation_failed', 'refresh_token is required.');
    const record = this.state.refreshTokens.get(token);
    if (!record) throw authError(400, 'refresh_token_not_found', 'Invalid Refresh Token: Refresh Token Not Found');
    const authSession = this.state.authSessions.get(record.authSessionId);
    if (!authSession || authSession.revokedAt) {
      throw authError(400, 'session_not_found', 'Invalid Refresh Token: Session Not Found');
    }
    if (record.usedAt) throw authError(400, 'refresh_token_already_used', 'Invalid Refresh Token: Already Used');
    record.usedAt = this.state.now();
    const account = this.state.accounts.get(authSession.accountId);
    if (!account) throw authError(404, 'user_not_found', 'User not found');
    return this.tokensFor(account, authSession);
  }

  startSession(account) {
    const authSession = { id: randomUUID(), accountId: account.id, createdAt: this.state.now(), revokedAt: null };
    this.state.authSessions.set(authSession.id, authSession);
    return this.tokensFor(account, authSession);
  }

  tokensFor(account, authSession) {
    const nowSeconds = Math.floor(this.state.now() / 1000);
    const expiresIn = this.state.accessTokenTtlSeconds;
    const user = this.userWire(account);
    const accessToken = signJwt(
      {
        iss: this.issuer,
        sub: account.id,
        aud: 'authenticated',
        exp: nowSeconds + expiresIn,
        iat: nowSeconds,
        email: account.email,
        phone: '',
        app_metadata: user.app_metadata,
        user_metadata: user.user_metadata,
        role: 'authenticated',
        aal: 'aal1',
        amr: [{ method: 'oauth', timestamp: Math.floor(authSession.createdAt / 1000) }],
        session_id: authSession.id,
        is_anonymous: false,
      },
      this.jwtSecret,
    );
    const refreshToken = randomToken(18);
    this.state.refreshTokens.set(refreshToken, { authSessionId: authSession.id, usedAt: null });
    return {
      access_token: accessToken,
      token_type: 'bearer',
      expires_in: expiresIn,
      expires_at: nowSeconds + expiresIn,
      refresh_token: refreshToken,
      user,
    };
  }

  // Checks an access token. Answers { account, authSession } or a reason:
  // "malformed", "expired", "session_not_found", "user_not_found".
  check(token) {
    const payload = verifyJwt(token, this.jwtSecret);
    if (!payload || typeof payload.sub !== 'string' || typeof payload.exp !== 'number') return { reason: 'malformed' };
    if (payload.exp <= this.state.now() / 1000) return { reason: 'expired' };
    const authSession = this.state.authSessions.get(payload.session_id);
    if (!authSession || authSession.revokedAt) return { reason: 'session_not_found' };
    const account = this.state.accounts.get(payload.sub);
    if (!account) return { reason: 'user_not_found' };
    return { account, authSession };
  }

  // The bearer of a sign-in request, as the auth service answers a bad one.
  requireBearer(authorization) {
    const match = /^Bearer\s+(\S+)\s*$/i.exec(authorization ?? '');
    if (!match) throw authError(401, 'no_authorization', 'This endpoint requires a Bearer token');
    const result = this.check(match[1]);
    if (result.reason === 'malformed') throw authError(403, 'bad_jwt', 'invalid JWT: unable to parse or verify signature');
    if (result.reason === 'expired') throw authError(403, 'bad_jwt', 'invalid JWT: token is expired');
    if (result.reason === 'session_not_found') throw authError(403, 'session_not_found', 'Session from session_id claim in JWT does not exist');
    if (result.reason === 'user_not_found') throw authError(403, 'user_not_found', 'User from sub claim in JWT does not exist');
    return result;
  }

  // POST /logout?scope=global|local|others.
  logout(authorization, scope = 'global') {
    if (!['global', 'local', 'others'].includes(scope)) {
      throw authError(400, 'validation_failed', 'scope must be global, local or others.');
    }
    const { account, authSession } = this.requireBearer(authorization);
    const now = this.state.now();
    for (const other of this.state.authSessions.values()) {
      if (other.accountId !== account.id || other.revokedAt) continue;
      const isThis = other.id === authSession.id;
      if (scope === 'global' || (scope === 'local' && isThis) || (scope === 'others' && !isThis)) other.revokedAt = now;
    }
  }

  userWire(account) {
    account.identityId ??= randomUUID();
    const githubId = String(account.githubId);
    const identityData = {
      avatar_url: `https://avatars.githubusercontent.com/u/${githubId}?v=4`,
      email: account.email,
      email_verified: true,
      full_name: account.name,
      iss: 'https://api.github.com',
      name: account.name,
      preferred_username: account.login,
      provider_id: githubId,
      sub: githubId,
      user_name: account.login,
    };
    return {
      id: account.id,
      aud: 'authenticated',
      role: 'authenticated',
      email: account.email,
      email_confirmed_at: account.createdAt,
      phone: '',
      confirmed_at: account.createdAt,
      last_sign_in_at: account.createdAt,
      app_metadata: { provider: 'github', providers: ['github'] },
      user_metadata: identityData,
      identities: [
        {
          identity_id: account.identityId,
          id: githubId,
          user_id: account.id,
          identity_data: identityData,
          provider: 'github',
          last_sign_in_at: account.createdAt,
          created_at: account.createdAt,
          updated_at: account.createdAt,
          email: account.email,
        },
      ],
      created_at: account.createdAt,
      updated_at: account.createdAt,
      is_anonymous: false,
    };
  }
}
