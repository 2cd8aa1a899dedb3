#include "app/app.h"
#include "support/orphan_reaper.h"
#include "support/platform.h"

int main(int argc, char** argv) {
  // What an agent starts outside its process group comes back here when its parent
  // ends, so the process runner can end it with the run (Linux; see platform.h).
  zun::platform::become_child_subreaper();
  // What comes back here and ends with nobody here to wait for it (what a desktop
  // opener started and left behind) is reaped.
  const zun::process::OrphanReaperThread orphans;
  return zun::app::run(argc, argv);
}
