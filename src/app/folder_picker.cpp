// Where the folder picker opens.
#include "app/shell_core.h"

#include <system_error>

namespace zun::app {

std::filesystem::path folder_dialog_start(std::string_view current, const std::filesystem::path& home) {
  const std::filesystem::path chosen{std::string(current)};
  std::error_code error;
  // With the error_code overload a missing or unreadable folder gives false instead of throwing,
  // and the picker opens at home.
  if (!current.empty() && chosen.is_absolute() && std::filesystem::is_directory(chosen, error)) return chosen;
  return home;
}

}  // namespace zun::app
