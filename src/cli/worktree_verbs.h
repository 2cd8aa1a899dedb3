#pragma once
// zun-velto-cli worktrees: the kept worktrees with what they hold and weigh, and
// their removal, through the command table.

namespace zun::cli {

int worktrees_verb(int argc, char** argv);

}  // namespace zun::cli
