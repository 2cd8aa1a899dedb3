#pragma once
// zun-velto-cli status / history: the last session and the recent ones, read from the
// data folder's files only (so they work while the app runs a session).

namespace zun::cli {

int status_verb(int argc, char** argv);
int history_verb(int argc, char** argv);

}  // namespace zun::cli
