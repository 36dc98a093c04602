// The HTTP client of the cloud calls, on libcurl.
//
// Contract:
// - `Client::perform` sends one request and blocks until the answer is in; `Client::send` does the
//   same through run_blocking, so curl never runs on an event-loop thread. An abort of the awaiting
//   task ends `send` at once; the transfer notices its cancel token within about a second and stops.
// - Every request has a time limit for the whole exchange (`Request::timeout`, 30 s unless the
//   caller gives one; kNoOverallLimit for none), at most 30 s to connect, and a transfer that moves
//   no byte for 30 s ends.
// - Addresses: https always, with the peer's certificate and host name verified (never switched
//   off). Plain http only for loopback hosts ("localhost", 127.0.0.0/8, [::1]), for a cloud on this
//   machine; a plain-http request is refused before any connection otherwise, and a redirect is only
//   followed to https or, from a loopback http address, to another loopback http address. Loopback
//   addresses never go through a proxy; other proxies come from the usual environment variables.
// - A GET follows redirects (at most 10). The Authorization header (the bearer token) is sent only
//   to the host and port of the original address, never after a redirect to another one; `sensitive`
//   marks a header whose value must never be shown.
// - A POST follows no redirect: its 3xx answer is the answer, returned like any other status, so its
//   body and token never go elsewhere and a redirect never becomes another request's success.
// - The answer's body is read up to `Settings::body_cap` (16 MiB); a larger or endless body is a
//   body error (`TooLarge`), never more memory. For the statuses in `Request::skip_body_for` the
//   transfer ends once the headers are in and the body is not read at all.
// - Failures before the final status line and headers arrived are a `TransportError`; a failure
//   while reading the body of an answer that did arrive is carried in `Response::body`.
// - Nothing here logs or formats a header value, a query or a body. A `TransportError`'s text is
//   German, for staff, and names host and port at most; curl's own (English) text goes to the log
//   only, beside the address without its query.
// - A client is cheap to copy; copies share one connection cache and are safe to use concurrently.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "proxy_core/async/error.hpp"
#include "proxy_core/async/run_blocking.hpp"

namespace proxy_core::http {

enum class Method { Get, Post };

struct Header {
    std::string name;
    std::string value;
    bool sensitive = false;  // never shown
};

inline constexpr std::chrono::milliseconds kDefaultTimeout = std::chrono::seconds(30);
// As a request's `timeout`: no limit for the whole exchange, for a transfer whose size is not ours
// to bound (an upload with attachments). The connect limit and the low-speed abort still hold.
inline constexpr std::chrono::milliseconds kNoOverallLimit{0};

// One part of a multipart/form-data body. The name and file name are written in double quotes with
// '"', CR and LF percent-encoded (%22, %0D, %0A), as browsers do, so that a name from a device can
// neither end the header nor add one. A part without content type carries no Content-Type line.
struct FormPart {
    std::string name;
    std::string data;
    std::optional<std::string> filename{};
    std::optional<std::string> content_type{};
};
inline constexpr std::size_t kDefaultBodyCap = std::size_t{16} * 1024 * 1024;

struct Request {
    Method method = Method::Get;
    std::string url{};
    std::vector<Header> headers{};
    std::optional<std::string> body{};  // sent with `content_type`
    std::string content_type{};
    std::chrono::milliseconds timeout = kDefaultTimeout;
    std::vector<long> skip_body_for{};

    // Adds "Authorization: Bearer {token}", marked sensitive.
    Request& bearer(std::string_view token);
    // Sets an application/x-www-form-urlencoded body from the fields in order.
    Request& form(const std::vector<std::pair<std::string, std::string>>& fields);
    // Sets an application/json body.
    Request& json(std::string text);
    // Sets a multipart/form-data body with the parts in order, under a fresh random boundary that
    // occurs in none of them.
    Request& multipart(const std::vector<FormPart>& parts);
};

enum class ErrorKind {
    Timeout,         // the time limit passed
    Connect,         // no connection (refused, unresolvable host, TLS handshake or certificate)
    InvalidAddress,  // the address cannot be used (malformed, unsupported scheme, plain http elsewhere)
    TooLarge,        // the body is larger than the cap
    Cancelled,       // the caller gave up
    Other,           // anything else (a reset connection, a broken answer)
};

struct TransportError {
    ErrorKind kind = ErrorKind::Other;
    std::string message;  // German: the cause in plain words with the address, or this layer's refusal
    friend bool operator==(const TransportError&, const TransportError&) = default;
};

using UnixClock = std::function<std::int64_t()>;
// The system time in whole Unix seconds, 0 before 1970: the default clock.
std::int64_t system_unix_now();

struct Response {
    long status = 0;
    // Unix seconds when the final status line and headers arrived, before the body was read.
    std::int64_t headers_at = 0;
    // The body as read: empty when not read (see skip_body_for), or why it could not be read.
    std::expected<std::string, TransportError> body;
    bool body_skipped = false;

    bool success() const { return status >= 200 && status <= 299; }
};

struct Settings {
    std::size_t body_cap = kDefaultBodyCap;
    // A transfer that moves no byte for this long ends (as a Timeout), whatever its overall limit.
    std::chrono::seconds stall_limit = std::chrono::seconds(30);
    UnixClock clock{};                  // default: the system time in Unix seconds
    async::BlockingPool* pool = nullptr;  // default: the process-wide blocking pool
};

class Client {
public:
    explicit Client(Settings settings = {});

    std::expected<Response, TransportError> perform(const Request& request,
                                                    const async::CancelToken& cancel = {}) const;
    asio::awaitable<std::expected<Response, TransportError>> send(Request request) const;

private:
    struct Shared;
    std::shared_ptr<Shared> shared_;
};

// `text` with '"', CR and LF percent-encoded: the quoted form of names in multipart headers.
std::string escape_form_data_name(std::string_view text);
// `value` encoded as a form value: letters, digits and "-._*" stay, a space becomes "+", every other
// byte "%XX".
std::string form_encode(std::string_view value);
// `url` with "?name=value&..." appended (form-encoded); unchanged without parameters.
std::string with_query(std::string url, const std::vector<std::pair<std::string, std::string>>& params);
// `url` without its query and fragment: the form in which an address may appear in a text.
std::string_view without_query(std::string_view url);
// Whether `host` (as written in a URL, IPv6 in brackets) names this machine.
bool is_loopback_host(std::string_view host);
// The German text staff read for a transfer that failed with curl's code `curl_code` on `url`: the
// common causes in plain words, with the address. curl's own English text belongs in the log.
std::string transport_failure_text(int curl_code, std::string_view url);

}  // namespace proxy_core::http
