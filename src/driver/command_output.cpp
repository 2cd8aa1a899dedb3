// The one routine through which the driver runs git.
#include "driver/local_work.h"
#include "support/text.h"

namespace zun::driver {

namespace {
constexpr std::size_t kGitErrorLimit = 2000;
}

Result<process::Output> command_output(const std::filesystem::path& folder, const std::vector<std::string>& args) {
  process::Command git;
  git.program = "git";
  git.args = args;
  git.cwd = folder;
  auto output = process::run(git);
  if (!output) {
    std::error_code ec;
    if (!std::filesystem::is_directory(folder, ec))
      return fail("Could not run git in " + folder.native() + ": the folder no longer exists.");
    return fail("Could not start git: " + output.error());
  }
  if (!output->success()) {
    std::string joined;
    for (std::size_t i = 0; i < args.size(); ++i) {
      if (i > 0) joined += ' ';
      joined += args[i];
    }
    return fail("git " + joined + " failed: " + text::truncate(text::from_utf8_lossy(output->err), kGitErrorLimit));
  }
  return std::move(*output);
}

}  // namespace zun::driver
