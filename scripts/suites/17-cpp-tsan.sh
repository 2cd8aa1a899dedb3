#!/usr/bin/env bash
# The C++ tests of the modules that run threads (process runner, snapshot versions and
# subscriptions, session control and stop, session worker, journal, kept-worktree scan, and the
# command-line companion's signal thread) under ThreadSanitizer, clang 16 and libc++. The first report ends its process; every
# report is also written to build-tsan/reports, so one from a child process whose test
# passed still fails the stage.
set -euo pipefail
cd "$(dirname "$0")/../.."
start=$SECONDS
modules=(support supervisor driver journal worktrees answers session cli)
scripts/cpp-tree build-tsan -DZUN_SANITIZE=thread -- "${modules[@]/#/test_}"
. scripts/lib/sanitizer-reports.sh
reports=$(fresh_reports_folder build-tsan)
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:log_path=$reports/tsan:external_symbolizer_path=$sanitizer_symbolizer"
labels=$(IFS='|'; echo "^(${modules[*]})\$")
# Left out here only: clang 16's ThreadSanitizer runtime itself dies of SIGBUS in a
# process whose file size limit is small (`ulimit -f 200`; a program that only lists a
# folder does too), and this test runs the CLI under such a limit. It runs in every
# other tree, ASan + UBSan included.
runtime_limits='^CliControl\.AFileSizeLimitLeavesTheLogIncompleteAndTheSessionFinishes$'
status=0
ctest --test-dir build-tsan --output-on-failure -j2 --timeout 900 -L "$labels" -E "$runtime_limits" || status=$?
finish_stage 17-cpp-tsan "$reports" "$status" "$start"
