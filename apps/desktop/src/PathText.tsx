// A folder path on one line that, when it does not fit, is cut in the middle: the
// folder's own name (the last segment) stays visible.

/** The path split before the separator of its last segment: ["/home/dev/src", "/demo"]. */
export function splitPath(path: string): [string, string] {
  const trimmed = path.replace(/[\\/]+$/, '');
  const cut = Math.max(trimmed.lastIndexOf('/'), trimmed.lastIndexOf('\\'));
  if (cut <= 0) return ['', path];
  return [path.slice(0, cut), path.slice(cut)];
}

export function PathText({ path, className }: { path: string; className: string }) {
  const [head, tail] = splitPath(path);
  return (
    <span className={`${className} path-text`} title={path}>
      {head && <span className="path-head">{head}</span>}
      <span className="path-tail">{tail}</span>
    </span>
  );
}
