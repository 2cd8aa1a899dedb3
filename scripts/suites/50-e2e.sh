#!/usr/bin/env bash
# The whole application end to end: the stand-in build of the app (zun-velto-standin)
# under Xvfb against tools/dev-service on 127.0.0.1:18787/18788, with a fake browser
# and a fake agent (tests/e2e). Needs the build (scripts/build) and the npm packages
# of tests/app (scripts/setup).
set -euo pipefail
cd "$(dirname "$0")/../.."
. scripts/lib/window-tests.sh
run_window_tests tests/e2e/
