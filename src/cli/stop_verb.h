#pragma once
// zun-velto-cli stop [--now]: asks the process that holds the data folder's session
// lock (the app's, or another zun-velto-cli's) to stop its session, by the signal
// that process takes for it (SIGUSR1 after the current issue, SIGUSR2 now).

namespace zun::cli {

int stop_verb(int argc, char** argv);

}  // namespace zun::cli
