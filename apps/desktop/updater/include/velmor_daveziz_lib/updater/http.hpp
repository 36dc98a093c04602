// The updater's one HTTP client: a blocking GET over libcurl with time limits, for the manifest and
// the package. Call it from a worker thread (the start-up task's or a command's), never from the
// event loop's.
//
// Contract:
//   * Only https addresses are fetched, and plain http only to a loopback host (127.0.0.0/8,
//     localhost, [::1]), which the tests' local server is; any other address fails with the text
//     kInsecureEndpoint before a connection is made. TLS is always verified; proxies come from the
//     usual environment variables as libcurl reads them.
//   * Every request has a connect limit and a total limit; `idle` aborts a transfer that moves
//     less than one byte per second for that long (for large packages, whose total limit is long).
//   * Any answer with a status is a response (also 404); only transport failures are errors, as
//     German text with libcurl's detail.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace velmor_daveziz_lib::updater {

inline constexpr std::string_view kInsecureEndpoint =
    "The configured updater endpoint must use a secure protocol like `https`.";

struct HttpLimits {
    std::chrono::milliseconds connect{30'000};
    std::chrono::milliseconds total{30'000};
    std::optional<std::chrono::seconds> idle;
};

struct HttpResponse {
    long status = 0;
    std::string reason;  // the status line's reason phrase; empty where the protocol has none
    std::string body;
};

// Whether the address may be fetched: https, or http to a loopback host. The parser's error text
// for an address that is not a URL.
std::expected<void, std::string> check_address(std::string_view url);

std::expected<HttpResponse, std::string> http_get(std::string_view url, const HttpLimits& limits);

}  // namespace velmor_daveziz_lib::updater
