#!/usr/bin/env bash
# The whole application end to end: the stand-in build of the app (zun-velto-standin)
# under Xvfb against tools/dev-service on 127.0.0.1:18787/18788, with a fake browser
# and a fake agent (tests/e2e). Needs the build (scripts/build) and the npm packages
# of tests/app (scripts/setup).
set -euo pipefail
cd "$(dirname "$0")/../.."
# -noreset: by default Xvfb resets when its last client leaves, and a client that
# connects during the reset is turned away; the tests' window probes come and go
# while the app starts.
exec xvfb-run -a -s "-screen 0 1280x1024x24 -noreset" \
  node --experimental-websocket --disable-warning=ExperimentalWarning \
  --test --test-concurrency=1 --test-reporter=spec tests/e2e/
