// The program's one HTTP client, on libcurl: the cloud calls, the update check and download, and
// the error reports all go through it, so TLS, proxies, time limits and the plain-http rule live here
// once.
//
// Contract:
// - `Client::perform` sends one request and blocks until the answer is in; `Client::send` does the
//   same through run_blocking, so curl never runs on an event-loop thread. The transfer checks its
//   cancel token at least every 100 ms and stops; an abort of a task awaiting `send` ends it at once.
// - Every request has a time limit for the whole exchange, redirects included (`Request::timeout`,
//   30 s unless the caller gives one; kNoOverallLimit for none), a limit to connect (30 s, or the
//   request's `connect_timeout`), and a transfer that moves no byte for `stall_limit` (the
//   settings', 30 s, or the request's) ends as a Timeout.
// - Addresses, the first and every one a redirect points to: https always, with the peer's
//   certificate and host name verified (never switched off). Plain http only to a loopback host
//   (`is_loopback_host`: "localhost", 127.0.0.0/8 written as four decimal numbers, [::1]), for a
//   server on this machine; any other address is refused before a connection. A redirect from https
//   never goes to plain http. Loopback hosts never go through a proxy; other proxies come from the
//   usual environment variables.
// - Redirects, at most 10 in one exchange. A GET follows 301, 302, 303, 307 and 308 anywhere the
//   address rule allows. A POST follows a 307 or 308 to its own origin (scheme, host and port) with
//   its body; a 301, 302 or 303 of the same origin is its answer (following it would turn the POST
//   into a GET whose success looks like the POST's); a redirect to another origin ends it with a
//   `Redirect` error that names the target's host and port, so its body and token never go there.
//   A 3xx that is not followed is returned like any other status, never as success.
// - The headers marked `sensitive` (the bearer token) and every Authorization header go only to the
//   origin of the first address. A sensitive value is never shown or logged.
// - The answer's body is read up to the request's `body_cap`, or the settings' (16 MiB); a larger or
//   endless body is a body error (`TooLarge`), never more memory. With a `sink`, the body of a 2xx
//   answer goes there as it arrives (under the same cap) and `Response::body` stays empty; a sink
//   that answers false ends the transfer with a body error. For the statuses in
//   `Request::skip_body_for` the transfer ends once the headers are in and the body is not read.
// - Failures before the final status line and headers arrived are a `TransportError`; a failure
//   while reading the body of an answer that did arrive is carried in `Response::body`. The final
//   answer's reason phrase and headers are kept.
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

// Receives the body of a 2xx answer piece by piece; false stops the transfer.
using BodySink = std::function<bool(std::string_view piece)>;

struct Request {
    Method method = Method::Get;
    std::string url{};
    std::vector<Header> headers{};
    std::optional<std::string> body{};  // sent with `content_type`
    std::string content_type{};
    std::chrono::milliseconds timeout = kDefaultTimeout;
    std::vector<long> skip_body_for{};
    // Limits of this request in place of the client's settings.
    std::optional<std::size_t> body_cap{};
    std::optional<std::chrono::milliseconds> connect_timeout{};
    std::optional<std::chrono::seconds> stall_limit{};
    BodySink sink{};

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
    Redirect,        // a redirect this request may not follow (a POST's to another origin)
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
    std::string reason{};  // the status line's reason phrase; empty where the protocol has none
    // The final answer's headers in order, names as sent.
    std::vector<std::pair<std::string, std::string>> headers{};
    // Unix seconds when the final status line and headers arrived, before the body was read.
    std::int64_t headers_at = 0;
    // The body as read: empty when not read (see skip_body_for), or why it could not be read.
    std::expected<std::string, TransportError> body;
    bool body_skipped = false;

    bool success() const { return status >= 200 && status <= 299; }
    // The first header of that name (compared without case), without surrounding blanks.
    std::optional<std::string_view> header(std::string_view name) const;
};

struct Settings {
    std::size_t body_cap = kDefaultBodyCap;
    // A transfer that moves no byte for this long ends (as a Timeout), whatever its overall limit.
    std::chrono::seconds stall_limit = std::chrono::seconds(30);
    // Whether a connection stays open for the next request; off for a client that asks rarely.
    bool keep_connections = true;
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
// Sets up the HTTP and TLS libraries for the whole process. A client does it on first use; the
// program calls it at start, before it starts other threads, as the TLS library asks.
void init_process();
// Whether `host` (as written in a URL, IPv6 in brackets) names this machine.
bool is_loopback_host(std::string_view host);
// Whether the client sends a request to `url` as a first address: https, or plain http to a
// loopback host. The refusal is the error the request would end with (InvalidAddress), whose text
// is kUnreadableAddress for a text that is no address at all.
inline constexpr std::string_view kUnreadableAddress = "Adresse nicht lesbar";
std::expected<void, TransportError> check_address(std::string_view url);

}  // namespace proxy_core::http
