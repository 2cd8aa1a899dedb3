// Turning a checkout's origin remote into the GitHub full name it denotes.

const GITHUB_HOST = 'github.com';

const FORMS: readonly RegExp[] = [
  new RegExp(`^https://${GITHUB_HOST.replace('.', '\\.')}/([^/]+)/([^/]+)$`),
  new RegExp(`^ssh://git@${GITHUB_HOST.replace('.', '\\.')}/([^/]+)/([^/]+)$`),
  new RegExp(`^git@${GITHUB_HOST.replace('.', '\\.')}:([^/]+)/([^/]+)$`),
];

/**
 * "owner/name" for an https, ssh or scp-like remote on GitHub's public host (one
 * trailing ".git" dropped), or null for any other remote.
 */
export function normalizeRemote(remote: string): string | null {
  let text = remote.trim();
  if (text.endsWith('.git')) text = text.slice(0, -'.git'.length);
  for (const form of FORMS) {
    const match = form.exec(text);
    if (match && match[1] && match[2]) return `${match[1]}/${match[2]}`;
  }
  return null;
}

/** Full names compare without regard to letter case. */
export function sameFullName(a: string, b: string): boolean {
  return a.toLowerCase() === b.toLowerCase();
}
