#pragma once
// Blocking HTTP(S) over libcurl: one request at a time per Client, each on a fresh
// connection and sent exactly once, a total time limit per request, no retries. The Authorization value never appears in any
// diagnostic text.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/result.h"

namespace zun::http {

struct Request {
  std::string method;  // "GET", "POST", "PATCH", ...
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;  // in sending order
  std::optional<std::string> body;
  // Sent as the "Authorization" header; treated as a secret.
  std::optional<std::string> authorization;
};

// The most of an answer's body that is kept. A longer body ends the transfer; the
// answer then carries its first kBodyLimit bytes and a body error.
inline constexpr std::size_t kBodyLimit = std::size_t{8} * 1024 * 1024;

struct Response {
  long status = 0;
  std::string content_type;  // as declared by the server, may be empty
  std::string body;          // raw bytes
  // Set when the status and headers arrived but the body could not be read to its
  // end (time limit, connection lost: `body` is then empty; longer than kBodyLimit:
  // `body` holds its beginning).
  std::optional<std::string> body_error;
  // The final answer's Retry-After value, as sent.
  std::optional<std::string> retry_after;
};

// Why no answer came back.
enum class NoAnswer {
  // The request never left: an invalid URL, method or header value.
  Invalid,
  // The network or the server failed it: refused or reset connection, name
  // resolution, unreachable host, TLS handshake, time limit, empty reply. Another try
  // later may succeed.
  Transient,
  // Anything else (a certificate that does not verify, say).
  Other,
};

class Client {
 public:
  explicit Client(std::chrono::milliseconds timeout = std::chrono::seconds(30));
  ~Client();
  Client(Client&&) noexcept;
  Client& operator=(Client&&) noexcept;

  // Error: a description of why no answer arrived (connection, TLS, time limit,
  // malformed URL or one without an http:// or https:// scheme, a header value with a
  // forbidden byte). With `why`, what kind of failure it was is stored there.
  Result<Response> send(const Request& request, NoAnswer* why = nullptr);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The body as UTF-8 text in the charset that Content-Type declares: UTF-8 when none
// or an unsupported one; the windows-1252 family, UTF-16 (either byte order, a byte
// order mark deciding) and the ISO-8859 family are decoded. Undecodable bytes are
// replaced with U+FFFD. Empty when the body could not be read; the kept beginning
// when it was too long.
std::string body_text(const Response& response);

// The standard reason phrase of a status code, "<unknown status code>" if none.
std::string_view reason_phrase(long status);
// "404 Not Found"
std::string status_text(long status);

}  // namespace zun::http
