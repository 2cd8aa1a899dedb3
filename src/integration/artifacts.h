#pragma once
// The texts the application carries and the installer writes, embedded at build time
// byte for byte from the repository's artifacts folder.
#include <string_view>

namespace zun::integration::artifacts {

std::string_view hook_handler();     // artifacts/zun-hook.mjs
std::string_view skill();            // artifacts/skills/zun-velto/SKILL.md
std::string_view manifest();         // artifacts/skills/zun-velto/artifact-version.json

}  // namespace zun::integration::artifacts
