#!/usr/bin/env bash
# The desktop application itself: the real window under Xvfb, driven over the
# DevTools protocol (tests/app). Needs the build (scripts/build) and the npm packages
# of tests/app (scripts/setup).
set -euo pipefail
cd "$(dirname "$0")/../.."
. scripts/lib/window-tests.sh
run_window_tests tests/app/
