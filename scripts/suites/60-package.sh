#!/usr/bin/env bash
# The Debian package: scripts/package makes it, then tests/package checks its fields,
# files, desktop entry and metainfo, and runs the programs unpacked from it (the app
# under Xvfb). Needs the packages of scripts/setup.
set -euo pipefail
cd "$(dirname "$0")/../.."
scripts/package
. scripts/lib/window-tests.sh
run_window_tests tests/package/
