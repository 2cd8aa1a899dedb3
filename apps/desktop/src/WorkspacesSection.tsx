// The "03 / Workspaces" section: each watched repository's local checkout and check command.
import { CheckCommandField } from './CheckCommandField';
import { checkFor } from './checks';
import type { Checkouts } from './checkouts';
import { PathText } from './PathText';
import { SectionHead } from './SectionHead';
import { folderFor } from './workspaces';
import { here } from './platform';

export function WorkspacesSection({
  checkouts,
  running,
  onRefresh,
}: {
  checkouts: Checkouts;
  running: boolean;
  onRefresh: () => void;
}) {
  const { repos, workspaces, checkCommands, folderErrors } = checkouts;
  return (
    <section className="repos-section" aria-labelledby="repos-heading">
      <SectionHead
        index="03 / Workspaces"
        headingId="repos-heading"
        title="Local checkouts"
        blurb={here('Each watched repo needs one folder on this Mac.')}
      >
        <button type="button" className="quiet" onClick={onRefresh}>
          Refresh
        </button>
      </SectionHead>
      {repos.length === 0 ? (
        <p className="empty">No watched repositories yet.</p>
      ) : (
        <ul className="repo-list">
          {repos.map((name) => {
            const folder = folderFor(workspaces, name);
            const folderError = folderErrors[name];
            return (
              <li className="repo-row" key={name}>
                <div className="repo-text">
                  <span className="repo-name">{name}</span>
                  {folder === undefined ? (
                    <span className="repo-path">No folder selected</span>
                  ) : (
                    <PathText className="repo-path" path={folder} />
                  )}
                </div>
                <button type="button" className="secondary" onClick={() => void checkouts.chooseFolder(name)}>
                  Choose folder
                </button>
                <CheckCommandField
                  repo={name}
                  command={checkFor(checkCommands, name) ?? ''}
                  disabled={running}
                  onChange={(command) => checkouts.setCheck(name, command)}
                />
                {folderError && (
                  <p className="repo-error" role="alert">
                    {folderError}
                  </p>
                )}
              </li>
            );
          })}
        </ul>
      )}
    </section>
  );
}
