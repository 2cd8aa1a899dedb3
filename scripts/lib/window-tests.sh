# Runs the node tests in one folder under a virtual X display, one file at a time:
#   . scripts/lib/window-tests.sh
#   run_window_tests tests/app/        # execs; does not return
# -noreset: by default Xvfb resets when its last client leaves, and a client that
# connects during the reset is turned away; the tests' window probes come and go
# while the app starts.
run_window_tests() {
  exec xvfb-run -a -s "-screen 0 1280x1024x24 -noreset" \
    node --experimental-websocket --disable-warning=ExperimentalWarning \
    --test --test-concurrency=1 --test-reporter=spec "$1"
}
