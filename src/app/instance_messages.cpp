// What a later launch sends the running instance, and where it finds it.
#include "app/shell_core.h"

#include <QByteArray>
#include <QCryptographicHash>

#include <nlohmann/json.hpp>

namespace zun::app {

using nlohmann::json;
using nlohmann::ordered_json;

// An empty request becomes {"reopen":true} and any other {"urls":[...]}, each followed by the
// newline that ends the message.
std::string encode_instance_request(const InstanceRequest& request) {
  ordered_json message;
  if (request.urls.empty()) {
    message["reopen"] = true;
  } else {
    message["urls"] = request.urls;
  }
  // Compact JSON escapes a newline inside a string, so the one added here is the only raw one, as
  // decode_instance_request requires. Bytes that are not UTF-8 are replaced; the default handler
  // would throw.
  return message.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
}

std::optional<InstanceRequest> decode_instance_request(std::string_view line) {
  // The limit counts the trailing newline and is checked before any parsing.
  if (line.size() > kMaxInstanceMessage) return std::nullopt;
  if (line.ends_with('\n')) line.remove_suffix(1);
  if (line.find('\n') != std::string_view::npos) return std::nullopt;
  // Text that does not parse gives a discarded value, which is not an object, so the next check
  // refuses it too.
  const json message = json::parse(line, nullptr, /*allow_exceptions=*/false);
  if (!message.is_object()) return std::nullopt;
  if (message.size() == 1 && message.contains("reopen") && message["reopen"] == true) return InstanceRequest{};
  if (message.size() != 1 || !message.contains("urls")) return std::nullopt;
  const auto& urls = message["urls"];
  if (!urls.is_array() || urls.empty()) return std::nullopt;
  InstanceRequest request;
  for (const auto& url : urls) {
    // One unsuitable URL refuses the whole message, not just that entry.
    if (!url.is_string() || !is_deep_link(url.get_ref<const std::string&>())) return std::nullopt;
    request.urls.push_back(url.get<std::string>());
  }
  return request;
}

std::filesystem::path instance_socket_path(const std::filesystem::path& runtime_folder,
                                           const std::filesystem::path& data_folder) {
  // Normalising first makes /a/./b and /a/b give one name. Sixteen hex digits keep it short
  // whatever the folder's length.
  const auto digest = QCryptographicHash::hash(QByteArray::fromStdString(data_folder.lexically_normal().string()),
                                               QCryptographicHash::Sha256)
                          .toHex()
                          .left(16)
                          .toStdString();
  return runtime_folder / ("zun-velto-" + digest + ".sock");
}

}  // namespace zun::app
