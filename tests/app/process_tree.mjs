// A process and everything it started, read from /proc (Linux). No dependencies, so
// that the benchmarks can use it too.
import fs from 'node:fs/promises';

// `pid` and every process below it: pid, parent pid and command line.
export async function processTree(pid) {
  const children = new Map();
  for (const entry of await fs.readdir('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = await fs.readFile(`/proc/${entry}/stat`, 'utf8');
      const parent = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      if (!children.has(parent)) children.set(parent, []);
      children.get(parent).push(Number(entry));
    } catch {
      // ended meanwhile
    }
  }
  const tree = [{ pid, parent: null }];
  for (let i = 0; i < tree.length; i++) {
    tree.push(...(children.get(tree[i].pid) ?? []).map((child) => ({ pid: child, parent: tree[i].pid })));
  }
  for (const each of tree) {
    const commandLine = await fs.readFile(`/proc/${each.pid}/cmdline`, 'utf8').catch(() => '');
    // A web engine process rewrites its command line as one string.
    each.commandLine = commandLine.split('\0').filter(Boolean).join(' ');
  }
  return tree;
}
