#!/usr/bin/env bash
# The Debian package: scripts/package makes it, then tests/package checks its fields,
# files, desktop entry and metainfo, and runs the programs unpacked from it (the app
# under Xvfb). Needs the packages of scripts/setup.
set -euo pipefail
cd "$(dirname "$0")/../.."
scripts/package
# -noreset: by default Xvfb resets when its last client leaves, and a client that
# connects during the reset is turned away; the tests' window probes come and go
# while the app starts.
exec xvfb-run -a -s "-screen 0 1280x1024x24 -noreset" \
  node --experimental-websocket --disable-warning=ExperimentalWarning \
  --test --test-concurrency=1 --test-reporter=spec tests/package/
