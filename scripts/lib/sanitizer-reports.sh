# Sourced by the sanitizer suites. A report ends the process that made it, but a child
# process (a zun-velto-cli a test started) can end that way while its test passes, so
# every report is also written under <tree>/reports and any file there fails the stage.
#   reports=$(fresh_reports_folder build-asan)
#   ... run the tests, status=$? ...
#   finish_stage 16-cpp-asan "$reports" "$status" "$start"   # exits
# The symbolizer of the runtimes' own version, named outright: a test may run its
# child processes with a PATH of its own.
sanitizer_symbolizer=/usr/lib/llvm-16/bin/llvm-symbolizer

fresh_reports_folder() {
  local folder
  folder="$(pwd -P)/$1/reports"
  rm -rf "$folder" && mkdir -p "$folder"
  echo "$folder"
}

finish_stage() {
  local stage=$1 reports=$2 status=$3 start=$4
  if [ -n "$(ls -A "$reports")" ]; then
    cat "$reports"/*
    echo "$stage: sanitizer reports: $(ls "$reports" | tr '\n' ' ')"
    status=1
  fi
  echo "$stage: $((SECONDS - start)) s"
  exit "$status"
}
