/*
 * Performs a blocking GET with libcurl and collects status, reason phrase and body in one
 * HttpResponse. http_get first passes the address through check_address, which admits https and,
 * for hosts that is_loopback accepts, plain http; the two callbacks then fill the response while
 * curl_easy_perform runs. Transport failures come back as error texts, whereas an HTTP error
 * status is an ordinary response that the caller has to judge.
 */
#include "velmor_daveziz_lib/updater/http.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "proxy_core/http/client.hpp"
#include "proxy_core/log/log.hpp"

namespace velmor_daveziz_lib::updater {

namespace {

void global_init_once() {
    static std::once_flag once;
    // curl_global_init is not thread-safe in every libcurl build, so call_once makes concurrent
    // first callers wait until one of them has finished it.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct UrlFree {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct EasyFree {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct CurlText {
    void operator()(char* p) const { curl_free(p); }
};

std::string lower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

bool is_loopback(std::string_view host) {
    const auto h = lower(host);
    return h == "localhost" || h == "[::1]" || h == "::1" || h.starts_with("127.");
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
    static_cast<HttpResponse*>(user)->body.append(data, size * count);
    // curl treats a return value other than the number of bytes handed in as a write error and
    // ends the transfer.
    return size * count;
}

// Keeps the reason phrase of the last status line (after redirects and "100 Continue").
size_t on_header(char* data, size_t size, size_t count, void* user) {
    std::string_view line(data, size * count);
    if (line.starts_with("HTTP/")) {
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
        // For "HTTP/1.1 404 Not Found" the spaces sit at 8 and 12, so the reason is "Not Found". A
        // status line without a phrase stores an empty text, which also clears the phrase of an
        // earlier response.
        auto reason = std::string_view{};
        const auto first = line.find(' ');
        if (first != std::string_view::npos) {
            const auto second = line.find(' ', first + 1);
            if (second != std::string_view::npos) reason = line.substr(second + 1);
        }
        static_cast<HttpResponse*>(user)->reason = std::string(reason);
    }
    return size * count;
}

}  // namespace

std::expected<void, std::string> check_address(std::string_view url) {
    global_init_once();
    std::unique_ptr<CURLU, UrlFree> handle(curl_url());
    const std::string text(url);
    // With flags 0 curl does not guess a scheme, so an address without one is refused here. The
    // copy in text supplies the terminating NUL that a string_view does not guarantee.
    if (const CURLUcode rc = curl_url_set(handle.get(), CURLUPART_URL, text.c_str(), 0); rc != CURLUE_OK) {
        return std::unexpected(std::string(curl_url_strerror(rc)));
    }
    char* raw_scheme = nullptr;
    char* raw_host = nullptr;
    curl_url_get(handle.get(), CURLUPART_SCHEME, &raw_scheme, 0);
    // curl_url_get hands out allocated strings, so each goes into a unique_ptr that calls
    // curl_free. On failure the pointer stays null: a missing scheme becomes an empty text and a
    // missing host fails the http case.
    std::unique_ptr<char, CurlText> scheme(raw_scheme);
    curl_url_get(handle.get(), CURLUPART_HOST, &raw_host, 0);
    std::unique_ptr<char, CurlText> host(raw_host);
    const std::string s = scheme ? lower(scheme.get()) : std::string{};
    if (s == "https") return {};
    if (s == "http" && host && is_loopback(host.get())) return {};
    return std::unexpected(std::string(kInsecureEndpoint));
}

std::expected<HttpResponse, std::string> http_get(std::string_view url, const HttpLimits& limits) {
    if (auto ok = check_address(url); !ok) return std::unexpected(ok.error());
    global_init_once();
    std::unique_ptr<CURL, EasyFree> easy(curl_easy_init());
    if (!easy) return std::unexpected(std::string("HTTP-Anfrage konnte nicht vorbereitet werden"));
    HttpResponse response;
    char error[CURL_ERROR_SIZE] = {};
    const std::string address(url);
    CURL* c = easy.get();
    curl_easy_setopt(c, CURLOPT_URL, address.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
    // Plain http was admitted above for a loopback address only; a redirect must not leave https.
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https,http");
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect.count()));
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.total.count()));
    if (limits.idle) {
        // Together these two end a transfer that stays below 1 byte per second for the idle time,
        // which curl reads in whole seconds. Without idle, only the total timeout limits a stall
        // after connecting.
        curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(limits.idle->count()));
    }
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &response);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &response);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
    const CURLcode rc = curl_easy_perform(c);
    // CURLOPT_FAILONERROR is not set, so a 404 does not land here; this branch covers failures
    // such as a refused connection, a timeout or a rejected certificate.
    if (rc != CURLE_OK) {
        // Staff read this text in the activity log: curl's English detail goes to the log only.
        const std::string detail = error[0] != '\0' ? std::string(error) : std::string(curl_easy_strerror(rc));
        VELMOR_LOG_WARN("velmor_daveziz_lib::updater", "Update-Anfrage fehlgeschlagen",
                        {"url", proxy_core::http::without_query(address)}, {"curl_code", static_cast<int>(rc)},
                        {"detail", detail});
        return std::unexpected(fmt::format("HTTP-Anfrage fehlgeschlagen: {}",
                                           proxy_core::http::transport_failure_text(static_cast<int>(rc), address)));
    }
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.status);
    return response;
}

}  // namespace velmor_daveziz_lib::updater
