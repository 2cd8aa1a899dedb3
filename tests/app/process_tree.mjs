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

// The web engine's renderer processes among the app's: on Linux they are forked by
// its zygote and keep the zygote's command line, so they are the zygote's children.
export async function rendererProcesses(pid) {
  const tree = await processTree(pid);
  const zygotes = new Set(tree.filter(({ commandLine }) => / --type=zygote( |$)/.test(commandLine)).map((p) => p.pid));
  return tree.filter(({ parent }) => zygotes.has(parent));
}
