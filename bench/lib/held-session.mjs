// The set-up both app benchmarks share: a stand-in service with one watched repository
// and one ready issue that a fake agent holds, and the stand-in build of the app signed
// in on its main screen with that repository's checkout configured.
import fs from 'node:fs/promises';
import path from 'node:path';

import {
  bodyText,
  click,
  installFakeAgent,
  installFakeBrowser,
  launchStandIn,
  makeOrigin,
  signInThroughBrowser,
  startStandIn,
  until,
} from '../../tests/e2e/harness.mjs';

export const REPO = 'acme/bench';
export const HELD = { repo: REPO, number: 1, title: 'Hold the agent', createdAt: '2024-03-01T10:00:00Z' };

export const startHeldStandIn = () =>
  startStandIn({
    accounts: [{ login: 'octo', email: 'octo@example.com', name: 'Octo Cat', watchedRepos: [REPO] }],
    repositories: [{ fullName: REPO, defaultBranch: 'main' }],
    issues: [HELD],
    signInAs: 'octo',
  });

// Launches the app in `sandbox` and signs it in; `launched` gets the app as soon as it
// runs, so the caller can end it if a later step fails.
export async function launchSignedIn({ sandbox, service, env, launched, step }) {
  const browser = await installFakeBrowser(sandbox);
  await installFakeAgent(sandbox, { [`${REPO}#1`]: 'hold' });
  await fs.writeFile(path.join(sandbox.home, '.gitconfig'), '[user]\n\tname = Octo Cat\n\temail = octo@example.com\n');
  const origin = await makeOrigin(sandbox.root, REPO);
  const { app, page, port } = await launchStandIn(sandbox, [], env);
  launched(app);
  step('launched; signing in');
  await until(async () => (await bodyText(page)).includes('Sign in with GitHub'), app);
  await signInThroughBrowser({ page, app, browser, service, sandbox });
  await click(page, 'Enable zun.velto', app);
  await until(async () => (await bodyText(page)).includes('zun.velto is connected and a test run was sent'), app);
  await page.evaluate(
    `localStorage.setItem('zun.velto.workspaces', ${JSON.stringify(JSON.stringify({ [REPO]: origin.checkout }))}); location.reload(); true`,
  );
  await until(async () => (await bodyText(page)).includes('Ready on this'), app);
  return { app, page, port };
}
