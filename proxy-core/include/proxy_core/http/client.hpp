// The program's one HTTP client, on libcurl: the cloud calls, the update check and download, and
// the error reports all go through it, so TLS, proxies, time limits and the plain-http rule live
// here once.
//
// Every request has a time limit for the whole exchange, redirects included (`Request::timeout`,
// 30 s unless the caller gives one; kNoOverallLimit for none), one to connect, and one for a
// transfer that moves no byte (`stall_limit`); a cancelled token or an aborted `send` ends it
// soon. Every address, the first and each a redirect leads to, is https with the peer's
// certificate and name verified, or plain http to this machine (`is_loopback_host`); a redirect
// never leads from https to plain http, and a POST is never sent on to another origin (a
// `Redirect` error). A 3xx that is not followed is its answer, never a success. Sensitive headers
// and every Authorization header go to the first address's origin only; no header value, query or
// body is ever shown or logged. A body is read up to its cap (`TooLarge` beyond), or handed to the
// request's sink. A failure before the answer's headers is an `HttpError`; one while reading
// its body stays in `Response::body`. Error texts are German, for staff, and name host and port
// at most. Copies of a client share one connection cache and may be used concurrently.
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
#include "proxy_core/http/error.hpp"

namespace proxy_core::http {

// This module's log target. Its lines never carry a token, a bearer header, a URL with its query or
// a whole body (excerpts only).
inline constexpr std::string_view kLogTarget = "proxy_core::http";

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
    // Statuses whose body is not read: the transfer ends once their headers are in.
    std::vector<long> skip_body_for{};
    // Limits of this request in place of the client's settings.
    std::optional<std::size_t> body_cap{};
    std::optional<std::chrono::milliseconds> connect_timeout{};
    std::optional<std::chrono::seconds> stall_limit{};
    // Takes the body of a 2xx answer as it arrives (under the same cap) instead of `Response::body`;
    // a sink that answers false ends the transfer with a body error.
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
    std::expected<std::string, HttpError> body;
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

    std::expected<Response, HttpError> perform(const Request& request, const async::CancelToken& cancel = {}) const;
    asio::awaitable<std::expected<Response, HttpError>> send(Request request) const;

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
std::expected<void, HttpError> check_address(std::string_view url);

}  // namespace proxy_core::http
