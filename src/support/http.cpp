/*
 * Sends one request through a libcurl easy handle and turns the outcome into an answer, or into an
 * error text with a kind. `send` checks the request first, wipes and refills the handle's options,
 * then blocks while the two callbacks fill a Transfer on its stack. That Transfer's `headers_done`
 * decides whether a failed transfer still counts as an answer with a body error or as no answer.
 * The handle lives on between requests, but the buffers it points at last for one call. The status
 * phrases at the end stand apart from this path.
 */
#include "support/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <initializer_list>
#include <mutex>
#include <optional>

#include "support/text.h"

namespace zun::http {
namespace {

// Threads that create their first Client together wait in call_once until the setup has finished,
// so no handle is made before libcurl is ready.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// A header value may hold tab and any byte from 0x20 up, except DEL; anything else
// could end the header line early or smuggle another header in.
bool valid_header_value(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char c) {
    // Where char is signed, a byte from 0x80 up would be negative and fail the `< 0x20` test; the
    // cast lets such bytes, UTF-8 text for instance, through.
    const auto b = static_cast<unsigned char>(c);
    return (b < 0x20 && b != '\t') || b == 0x7F;
  });
}

// RFC 9110 token characters.
bool valid_header_name(std::string_view name) {
  // all_of holds for an empty range, so an empty name has to be refused by hand.
  if (name.empty()) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return std::isalnum(b) || std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
  });
}

// "http://" or "https://", the scheme in any letter case.
bool has_web_scheme(std::string_view url) {
  // Only the URL's side is lower-cased, so a prefix must be written in lower case. The size test
  // comes first because std::equal reads as many characters of the URL as the prefix has.
  const auto starts = [&](std::string_view prefix) {
    return url.size() >= prefix.size() &&
           std::equal(prefix.begin(), prefix.end(), url.begin(),
                      [](char a, char b) { return a == std::tolower(static_cast<unsigned char>(b)); });
  };
  return starts("http://") || starts("https://");
}

std::string header_line(const std::string& name, const std::string& value) {
  // curl drops "Name:" with an empty value; "Name;" sends it empty.
  return value.empty() ? name + ";" : name + ": " + value;
}

// Owns the list that CURLOPT_HTTPHEADER points to. libcurl does not copy it, so it must outlive
// the transfer; pass it by reference, since a copy would free the same list twice.
struct HeaderList {
  curl_slist* list = nullptr;
  ~HeaderList() { curl_slist_free_all(list); }
  bool add(const std::string& line) {
    // On failure curl_slist_append returns null and leaves the old list as it was, so `list`
    // changes only after success and the destructor can still free what was built.
    curl_slist* next = curl_slist_append(list, line.c_str());
    if (!next) return false;
    list = next;
    return true;
  }
};

bool has_header(const Request& request, std::string_view name) {
  return std::any_of(request.headers.begin(), request.headers.end(), [&](const auto& h) {
    // Equal sizes are a precondition of the comparison below, which has no end iterator for
    // `name`.
    return h.first.size() == name.size() &&
           std::equal(h.first.begin(), h.first.end(), name.begin(), [](char a, char b) {
             return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
           });
  });
}

// What the callbacks gather during one transfer, for `send` and read_response to judge afterwards.
struct Transfer {
  std::string body;
  std::optional<std::string> retry_after;
  bool headers_done = false;
  // Tells a stop made by on_body itself from a real failure, which the curl code alone would not
  // explain.
  bool over_limit = false;
  // Borrowed from the Client, so that on_header can ask for the status.
  CURL* easy = nullptr;
};

// Keeps at most kBodyLimit bytes; a longer body ends the transfer there.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  // The kept body never exceeds kBodyLimit, so the subtraction cannot wrap. With 8388600 of the
  // 8388608 bytes held, a piece of 16 is over the 8 left: 8 are kept and the transfer stops. A
  // body of exactly kBodyLimit bytes still passes.
  if (length > kBodyLimit - transfer->body.size()) {
    transfer->body.append(data, kBodyLimit - transfer->body.size());
    transfer->over_limit = true;
    return CURL_WRITEFUNC_ERROR;
  }
  transfer->body.append(data, length);
  return length;
}

// Notes when the final (non-1xx) header block has ended, so that a failure while the
// body arrives can be told apart from getting no answer at all.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  // libcurl hands over one whole header line per call, without a terminating NUL, so the length
  // must come from size * count.
  const std::string_view line(data, size * count);
  // A new header block (after a 1xx, or a redirect) starts afresh.
  if (line.starts_with("HTTP/")) transfer->retry_after.reset();
  constexpr std::string_view kRetryAfter = "retry-after:";
  if (line.size() > kRetryAfter.size() &&
      std::equal(kRetryAfter.begin(), kRetryAfter.end(), line.begin(),
                 [](char a, char b) { return a == std::tolower(static_cast<unsigned char>(b)); })) {
    // "Retry-After: 120\r\n" leaves "120". The value is not parsed, so a date is kept as well as a
    // number of seconds, and a repeated header replaces the earlier one.
    std::string_view value = line.substr(kRetryAfter.size());
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ' || value.back() == '\t'))
      value.remove_suffix(1);
    transfer->retry_after = std::string(value.substr(0, 200));
  }
  // A blank line closes a header block. After "100 Continue" the status is 100 and the flag stays
  // down; the 200 block that follows raises it. Redirects are not followed here, so a 302 counts
  // as final too.
  if (line == "\r\n" || line == "\n") {
    long status = 0;
    curl_easy_getinfo(transfer->easy, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 200) transfer->headers_done = true;
  }
  // Any other count would make libcurl abort the transfer.
  return size * count;
}

// Asked by `send` only when no final headers came. A code outside the list, such as a failed
// certificate check, counts as one that another try would not cure.
bool transient_code(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_PARTIAL_FILE:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_WEIRD_SERVER_REPLY: return true;
    default: return false;
  }
}

// Header problems are found before anything goes on the wire. The texts never include
// a header's value.
Status check_request(const Request& request) {
  // The first problem found is the one reported, with the Authorization value looked at before the
  // other headers.
  if (request.authorization && !valid_header_value(*request.authorization)) {
    return fail("the Authorization header value contains a forbidden character");
  }
  for (const auto& [name, value] : request.headers) {
    // The name has to pass before the value is looked at, because the message about a bad value
    // quotes the name.
    if (!valid_header_name(name)) return fail("a header name is not a valid token");
    if (!valid_header_value(value)) return fail("the " + name + " header value contains a forbidden character");
  }
  // A method follows the same token rule as a header name, which keeps spaces and line breaks out
  // of the request line.
  if (request.method.empty() || !valid_header_name(request.method)) return fail("the request method is not valid");
  // Without a scheme libcurl would guess one (plain http), credentials included.
  if (!has_web_scheme(request.url)) return fail("the address does not begin with http:// or https://");
  return {};
}

// The request's header lines; false when memory ran out.
bool add_headers(HeaderList& headers, const Request& request) {
  // Once one line cannot be added, `ok` short-circuits the rest; the partial list is still freed
  // by its owner.
  bool ok = true;
  for (const auto& [name, value] : request.headers) ok = ok && headers.add(header_line(name, value));
  if (request.authorization) ok = ok && headers.add(header_line("Authorization", *request.authorization));
  if (request.body) {
    // Here curl's dropping of "Name:" is what is wanted: it removes a header libcurl would add by
    // itself. That is why these lines do not go through header_line.
    ok = ok && headers.add("Expect:");  // no 100-continue round trip
    if (!has_header(request, "Content-Type")) ok = ok && headers.add("Content-Type:");  // no form default
  } else if (request.method == "POST") {
    // set_method_and_body sends this POST with empty form fields, for which libcurl would
    // otherwise declare its form type.
    ok = ok && headers.add("Content-Type:");
  }
  return ok;
}

// Every option has to be set again for each request, because `send` resets the handle. The
// Transfer, the error buffer and the header list are handed over as bare pointers and must stay
// alive until the transfer ends.
void set_transfer_options(CURL* easy, std::chrono::milliseconds timeout, Transfer& transfer, char* error_buffer,
                          const HeaderList& headers) {
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  // Keeps libcurl from using signals for its time limits, which would affect the whole process
  // when several threads run.
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  // Each request goes out exactly once. libcurl sends a request again, unasked, when
  // a reused connection closes before any answer (and when an HTTP/2 stream is
  // refused); a fresh connection per request, closed after it, and HTTP/1.1 leave it
  // no such case.
  curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  // Covers the whole request, from name lookup to the last body byte. libcurl takes 0 as no limit
  // at all.
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.list);
}

void set_method_and_body(CURL* easy, const Request& request) {
  // A body takes this branch whatever the method, even GET.
  if (request.body) {
    // With the size given, a body may hold NUL bytes; without it libcurl would measure the text
    // with strlen. The bytes themselves are not copied, so the request must stay unchanged during
    // the transfer.
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body->data());
    // POSTFIELDS makes the request a POST; this replaces only the word sent, so a PATCH keeps its
    // body.
    if (request.method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  } else if (request.method == "GET") {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    // As a mere custom method, HEAD would leave libcurl waiting for a body that does not come.
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else if (request.method == "POST") {
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, "");
  } else {
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
}

// The answer of a transfer that got its final headers; `error` is the transfer's
// failure, empty when it completed.
Response read_response(CURL* easy, CURLcode code, Transfer& transfer, const std::string& error) {
  // Runs only after success or once the final headers were in, and moves the Transfer's strings
  // out.
  Response response;
  response.retry_after = std::move(transfer.retry_after);
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &response.status);
  // The text belongs to the handle and is null when the server declared no type, hence the test
  // and the copy.
  char* content_type = nullptr;
  if (curl_easy_getinfo(easy, CURLINFO_CONTENT_TYPE, &content_type) == CURLE_OK && content_type) {
    response.content_type = content_type;
  }
  if (code == CURLE_OK) {
    response.body = std::move(transfer.body);
  } else if (transfer.over_limit) {
    response.body = std::move(transfer.body);
    response.body_error = "the answer's body is larger than " + std::to_string(kBodyLimit / (1024 * 1024)) + " MiB";
  } else {
    // The part that did arrive is dropped, so callers must look at `body_error` before taking an
    // empty body for an empty answer.
    response.body_error = error;
  }
  return response;
}

}  // namespace

// Keeps libcurl out of the header. `easy` is null when curl_easy_init failed.
struct Client::Impl {
  CURL* easy = nullptr;
  std::chrono::milliseconds timeout;
  ~Impl() {
    if (easy) curl_easy_cleanup(easy);
  }
};

Client::Client(std::chrono::milliseconds timeout) : impl_(std::make_unique<Impl>()) {
  // Must come before curl_easy_init. A constructor has no Result to return, so a missing handle is
  // reported later by `send`.
  global_init();
  impl_->easy = curl_easy_init();
  impl_->timeout = timeout;
}

// Defaulted here rather than in the header because unique_ptr can destroy an Impl only where the
// type is complete.
Client::~Client() = default;
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;

Result<Response> Client::send(const Request& request, NoAnswer* why) {
  // `kind` refers to the caller's variable or to a local one, so the code below can assign it
  // without testing `why`. It starts as Invalid for the sake of check_request, whose failure
  // returns without setting it. After a success it still says Invalid, so it means something only
  // beside an error.
  NoAnswer ignored = NoAnswer::Invalid;
  NoAnswer& kind = why ? *why : ignored;
  kind = NoAnswer::Invalid;
  // `impl_` is null in a Client that was moved from.
  if (!impl_ || !impl_->easy) {
    kind = NoAnswer::Other;
    return fail("the HTTP client could not be created");
  }
  ZUN_TRY(check_request(request));

  CURL* easy = impl_->easy;
  // Clears what the last request set, such as a custom method or a body, but keeps the handle.
  curl_easy_reset(easy);
  HeaderList headers;
  if (!add_headers(headers, request)) {
    kind = NoAnswer::Other;
    return fail("out of memory while building the request");
  }
  Transfer transfer;
  transfer.easy = easy;
  char error_buffer[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
  set_transfer_options(easy, impl_->timeout, transfer, error_buffer, headers);
  set_method_and_body(easy, request);

  const CURLcode code = curl_easy_perform(easy);
  // The buffers above must not outlive this call inside the handle.
  auto describe = [&] { return error_buffer[0] ? std::string(error_buffer) : std::string(curl_easy_strerror(code)); };
  // libcurl may leave the buffer empty; the general text for the code then stands in.
  const std::string error = code == CURLE_OK ? std::string() : describe();
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(easy, CURLOPT_POSTFIELDS, nullptr);

  // A time limit reached while connecting ends here as Transient; the same limit halfway through
  // the body of a 200 goes on to read_response and becomes an answer with a body error.
  if (code != CURLE_OK && !transfer.headers_done) {
    kind = code == CURLE_URL_MALFORMAT || code == CURLE_UNSUPPORTED_PROTOCOL ? NoAnswer::Invalid
           : transient_code(code)                                           ? NoAnswer::Transient
                                                                            : NoAnswer::Other;
    return fail(error);
  }
  return read_response(easy, code, transfer, error);
}


// The views point at string literals, so they stay valid for good. A code outside the table gets
// the placeholder, never an empty text.
std::string_view reason_phrase(long status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Content Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Content";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "<unknown status code>";
  }
}

// An unlisted code keeps its number: 299 gives "299 <unknown status code>".
std::string status_text(long status) { return std::to_string(status) + " " + std::string(reason_phrase(status)); }

}  // namespace zun::http
