#pragma once

namespace zun::app {

// Builds the desktop application and runs its event loop; returns the exit status
// when the application ends.
int run(int argc, char** argv);

}  // namespace zun::app
