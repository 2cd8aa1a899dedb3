// Snapshot costs the front end and the session loop pay: taking the current version
// and its compact command-result form (every poll), a new version with the pretty
// recovery-file form and the recovery-file write (every change), and reading the file
// back (recovery).
//
// The snapshot is a finished session of N issues with realistic titles, issue and
// pull request addresses and a mix of statuses; N is the benchmark argument.
#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

#include "commands/commands.h"
#include "supervisor/snapshot.h"
#include "supervisor/state.h"

namespace {

namespace fs = std::filesystem;
using zun::supervisor::SessionItem;
using zun::supervisor::SessionItemStatus;
using zun::supervisor::SupervisorSnapshot;

constexpr std::array<const char*, 8> kRepos = {
    "acme-corp/web-dashboard", "acme-corp/payments-api", "octo-labs/cli",         "octo-labs/docs-site",
    "northwind/mobile-app",    "northwind/infra",        "tiny-tools/json-diff", "tiny-tools/release-bot"};

constexpr std::array<const char*, 12> kVerbs = {"Fix",       "Add",     "Remove",   "Handle",
                                                "Document",  "Speed up", "Refactor", "Validate",
                                                "Translate", "Test",    "Migrate",  "Support"};

constexpr std::array<const char*, 16> kSubjects = {
    "crash when saving a draft with an empty title",
    "dark mode for the settings screen",
    "the deprecated \"legacyAuth\" flag from the config loader",
    "timeouts from the payment provider's webhook",
    "how to run the migrations locally",
    "the search index rebuild on large workspaces",
    "the CSV export so it streams instead of buffering",
    "e-mail addresses with a plus sign in sign-up",
    "error messages in the checkout flow (fr, de, ja)",
    "the date picker across time zones",
    "user avatars from S3 to the new CDN bucket",
    "Windows paths like C:\\Users\\dev in the importer",
    "r\xC3\xA9sum\xC3\xA9 uploads larger than 10 MB",
    "the \xE2\x80\x9CShare\xE2\x80\x9D button on narrow screens",
    "flaky retry logic in the sync worker \xF0\x9F\x90\x9B",
    "pagination on the audit log endpoint"};

SupervisorSnapshot make_snapshot(std::size_t count) {
  SupervisorSnapshot s;
  s.phase = "done";
  s.session_id = "6f1c2b9e-4d7a-4c1e-9a53-0b8d2e7f41aa";
  s.message = "The ready queue is empty.";
  s.items.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const std::string repo = kRepos[i % kRepos.size()];
    const std::size_t number = 100 + i;
    SessionItem item;
    item.issue_id = repo + "#" + std::to_string(number);
    item.title = std::string(kVerbs[i % kVerbs.size()]) + " " + kSubjects[(i / 3) % kSubjects.size()];
    item.issue_url = "https://github.com/" + repo + "/issues/" + std::to_string(number);
    switch (i % 10) {
      case 7:
        item.status = SessionItemStatus::Failed;
        ++s.failed_count;
        break;
      case 9:
        item.status = SessionItemStatus::NeedsInput;
        ++s.needs_input_count;
        break;
      default:
        item.status = SessionItemStatus::Done;
        ++s.completed_count;
        if (i % 10 != 4)  // a done issue that needed no change has no pull request
          item.pull_request_url = "https://github.com/" + repo + "/pull/" + std::to_string(number + count);
    }
    s.items.push_back(std::move(item));
  }
  return s;
}

// A temporary folder, removed with its content at the end of the benchmark.
class TempFolder {
 public:
  TempFolder() {
    std::string pattern = (fs::temp_directory_path() / "zun-bench-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw fs::filesystem_error("mkdtemp", std::error_code(errno, std::generic_category()));
    path_ = pattern;
  }
  ~TempFolder() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

void BM_Inspect(benchmark::State& st) {
  TempFolder data;
  zun::supervisor::SupervisorState state;
  state.replace(make_snapshot(static_cast<std::size_t>(st.range(0))), data.path());
  for (auto _ : st) {
    auto version = state.inspect();
    benchmark::DoNotOptimize(version);
  }
  st.SetItemsProcessed(st.iterations());
}

void BM_InspectThenCopy(benchmark::State& st) {
  // A reader that wants a snapshot of its own (what inspect used to cost every poll).
  TempFolder data;
  zun::supervisor::SupervisorState state;
  state.replace(make_snapshot(static_cast<std::size_t>(st.range(0))), data.path());
  for (auto _ : st) {
    SupervisorSnapshot copy = *state.inspect();
    benchmark::DoNotOptimize(copy);
  }
  st.SetItemsProcessed(st.iterations());
}

void BM_ReplaceThenInspect(benchmark::State& st) {
  TempFolder data;
  zun::supervisor::SupervisorState state;
  const SupervisorSnapshot snapshot = make_snapshot(static_cast<std::size_t>(st.range(0)));
  for (auto _ : st) {
    state.replace(snapshot, data.path());
    auto version = state.inspect();
    benchmark::DoNotOptimize(version);
  }
  st.SetItemsProcessed(st.iterations());
}

void BM_CompactJson(benchmark::State& st) {
  const SupervisorSnapshot snapshot = make_snapshot(static_cast<std::size_t>(st.range(0)));
  std::size_t bytes = 0;
  for (auto _ : st) {
    std::string out = zun::supervisor::to_compact_json(snapshot);
    bytes = out.size();
    benchmark::DoNotOptimize(out);
  }
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * bytes));
  st.counters["json_bytes"] = static_cast<double>(bytes);
}

void BM_InspectThenCompactJson(benchmark::State& st) {
  // What one poll of an unchanged snapshot costs the back end, minus the bridge: the
  // current version and its compact form (kept since the first poll).
  TempFolder data;
  zun::supervisor::SupervisorState state;
  state.replace(make_snapshot(static_cast<std::size_t>(st.range(0))), data.path());
  for (auto _ : st) {
    auto version = state.inspect();
    const std::string& out = version->compact_json();
    benchmark::DoNotOptimize(out.data());
  }
  st.SetItemsProcessed(st.iterations());
}

void BM_InspectCommand(benchmark::State& st) {
  // The same poll through the command table, as the window's bridge and the CLI make
  // it, up to the result text.
  TempFolder data;
  zun::supervisor::SupervisorState state;
  state.replace(make_snapshot(static_cast<std::size_t>(st.range(0))), data.path());
  zun::commands::Context context{state, [] { return zun::Result<fs::path>(fs::path("/")); },
                                 [] { return zun::Result<fs::path>(fs::path("/")); }};
  const nlohmann::json args = nlohmann::json::object();
  for (auto _ : st) {
    auto outcome = zun::commands::dispatch("inspect_zun_supervisor", args, context);
    const auto& ok = std::get<zun::commands::Succeeded>(outcome);
    benchmark::DoNotOptimize(ok.text.get());
  }
  st.SetItemsProcessed(st.iterations());
}

void BM_ChangeThenPoll(benchmark::State& st) {
  // A change (a new version, the recovery file written) followed by the poll that
  // first sees it and so makes its compact form.
  TempFolder data;
  const fs::path file = data.path() / zun::supervisor::kRecoveryFileName;
  zun::supervisor::SharedSnapshot shared(make_snapshot(static_cast<std::size_t>(st.range(0))));
  std::uint32_t n = 0;
  for (auto _ : st) {
    shared.modify([&](SupervisorSnapshot& s) { s.message = "change " + std::to_string(++n); }, &file);
    const std::string& out = shared.current()->compact_json();
    benchmark::DoNotOptimize(out.data());
  }
  st.SetItemsProcessed(st.iterations());
}

void BM_PrettyJson(benchmark::State& st) {
  const SupervisorSnapshot snapshot = make_snapshot(static_cast<std::size_t>(st.range(0)));
  std::size_t bytes = 0;
  for (auto _ : st) {
    std::string out = zun::supervisor::to_pretty_json(snapshot);
    bytes = out.size();
    benchmark::DoNotOptimize(out);
  }
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * bytes));
  st.counters["file_bytes"] = static_cast<double>(bytes);
}

void BM_PersistSnapshot(benchmark::State& st) {
  TempFolder data;
  const fs::path file = data.path() / zun::supervisor::kRecoveryFileName;
  const SupervisorSnapshot snapshot = make_snapshot(static_cast<std::size_t>(st.range(0)));
  for (auto _ : st) zun::supervisor::persist_snapshot(file, snapshot);
  std::error_code ec;
  const auto size = fs::file_size(file, ec);
  if (ec || size == 0) {
    st.SkipWithError("the recovery file was not written");
    return;
  }
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * size));
  st.counters["file_bytes"] = static_cast<double>(size);
}

void BM_ParseSnapshot(benchmark::State& st) {
  const std::string bytes = zun::supervisor::to_pretty_json(make_snapshot(static_cast<std::size_t>(st.range(0))));
  for (auto _ : st) {
    auto parsed = zun::supervisor::parse_snapshot(bytes);
    if (!parsed) {
      st.SkipWithError(parsed.error().c_str());
      return;
    }
    benchmark::DoNotOptimize(parsed);
  }
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * bytes.size()));
}

// 1,000 items is far beyond a real session; 50 is a long night's queue.
#define ZUN_SIZES ->Arg(50)->Arg(1000)->Unit(benchmark::kMicrosecond)
BENCHMARK(BM_Inspect) ZUN_SIZES;
BENCHMARK(BM_InspectThenCopy) ZUN_SIZES;
BENCHMARK(BM_InspectCommand) ZUN_SIZES;
BENCHMARK(BM_ChangeThenPoll) ZUN_SIZES;
BENCHMARK(BM_ReplaceThenInspect) ZUN_SIZES;
BENCHMARK(BM_CompactJson) ZUN_SIZES;
BENCHMARK(BM_InspectThenCompactJson) ZUN_SIZES;
BENCHMARK(BM_PrettyJson) ZUN_SIZES;
BENCHMARK(BM_PersistSnapshot) ZUN_SIZES;
BENCHMARK(BM_ParseSnapshot) ZUN_SIZES;

}  // namespace

BENCHMARK_MAIN();
