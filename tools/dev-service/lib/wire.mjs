// The wire forms of the stand-in's records: what the service API answers (snake_case
// members), and the readable copy of the whole state the control interface serves.

// An issue as the ready queue shows it.
export function issueWire(issue, defaultBranch) {
  return {
    ...claimedIssueWire(issue, defaultBranch),
    created_at: issue.createdAt,
    ready_for_agent: issue.state === 'ready',
  };
}

// An issue as a claim hands it to the session.
export function claimedIssueWire(issue, defaultBranch) {
  return {
    issue_id: issue.issueId,
    repo: issue.repo,
    number: issue.number,
    title: issue.title,
    body: issue.body,
    url: issue.url,
    default_branch: defaultBranch,
  };
}

export function sessionWire(session) {
  return {
    id: session.id,
    agent: session.agent,
    status: session.status,
    current_run_id: session.currentRunId,
    completed_count: session.completedCount,
    failed_count: session.failedCount,
    needs_input_count: session.needsInputCount,
    stop_requested_at: session.stopRequestedAt,
    started_at: session.startedAt,
    updated_at: session.updatedAt,
    finished_at: session.finishedAt,
  };
}

export function runWire(run) {
  return {
    id: run.id,
    issue_id: run.issueId,
    repo: run.repo,
    title: run.title,
    agent: run.agent,
    status: run.status,
    progress: run.progress,
    report: run.report,
    test: run.test,
    created_at: run.createdAt,
    updated_at: run.updatedAt,
    finished_at: run.finishedAt,
  };
}

export function activeKeyWire(key) {
  return key ? { prefix: key.prefix, created_at: key.createdAt } : null;
}

// A readable copy of everything in `state` (a ServiceState).
export function stateSnapshot(state) {
  const loginOf = (accountId) => state.accounts.get(accountId)?.login ?? null;
  return {
    keyPrefix: state.keyPrefix,
    clockOffsetMs: state.clockOffsetMs,
    signInAs: state.signInAs,
    accounts: [...state.accounts.values()].map((a) => ({
      id: a.id,
      login: a.login,
      email: a.email,
      githubToken: a.githubToken,
      providerToken: a.providerToken,
      watchedRepos: [...a.watchedRepos],
      activeKey: activeKeyWire(a.key),
      revokedKeys: a.revokedKeys.map((k) => ({ prefix: k.prefix, created_at: k.createdAt, revoked_at: k.revokedAt })),
    })),
    repositories: [...state.repositories.values()].map((r) => ({ ...r })),
    issues: state.issues.map((i) => ({
      ...issueWire(i, state.defaultBranchOf(i.repo)),
      state: i.state,
      claimed_by_session: i.claimedBySession,
      claimed_at: i.claimedAt,
      released_at: i.releasedAt,
      pull_request_url: i.pullRequestUrl,
    })),
    sessions: [...state.sessions.values()].map((s) => ({
      ...sessionWire(s),
      account: loginOf(s.accountId),
      claimed_issues: [...s.claimedIssueIds],
    })),
    runs: [...state.runs.values()].map((r) => ({
      ...runWire(r),
      account: loginOf(r.accountId),
      idempotency_key: r.idempotencyKey,
      history: r.history.map((h) => ({ ...h })),
    })),
    pullRequests: state.pullRequests.map((p) => ({ ...p })),
    idempotencyKeys: [...state.idempotency.values()].map((k) => ({
      account: loginOf(k.accountId),
      key: k.key,
      method: k.method,
      path: k.path,
      status: k.status,
      at: k.at,
      replays: k.replays,
    })),
    authorizations: [...state.authorizations.values()].map((a) => ({
      login: loginOf(a.accountId),
      redirect_to: a.redirectTo,
      scopes: a.scopes,
      code_challenge: a.challenge,
      code_challenge_method: a.method,
      used: a.used,
      created_at: new Date(a.createdAt).toISOString(),
    })),
    signedInSessions: [...state.authSessions.values()].map((s) => ({
      id: s.id,
      login: loginOf(s.accountId),
      created_at: new Date(s.createdAt).toISOString(),
      revoked_at: s.revokedAt ? new Date(s.revokedAt).toISOString() : null,
    })),
  };
}
