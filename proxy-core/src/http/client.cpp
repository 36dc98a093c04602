// How the client keeps its promises:
// - `Client::perform` blocks until the answer is in; `Client::send` runs it through run_blocking,
//   so curl never runs on an event-loop thread. The transfer looks at its cancel token at least
//   every 100 ms. The connect limit is 30 s (or the request's `connect_timeout`), the stall limit
//   the settings' 30 s (or the request's), the body cap the settings' 16 MiB (or the request's).
// - curl follows no redirect itself: `perform` follows them one request at a time, at most 10,
//   so that every address passes the same rules. A GET follows 301, 302, 303, 307 and 308 anywhere
//   the address rule allows. A POST follows a 307 or 308 to its own origin (scheme, host and port)
//   with its body; a 301, 302 or 303 of the same origin is its answer (following it would turn the
//   POST into a GET whose success looks like the POST's); a redirect to another origin ends it
//   with a `Redirect` error that names the target's host and port.
// - Plain http is allowed for "localhost", 127.0.0.0/8 written as four decimal numbers and [::1],
//   and checked again before each connection against the address the name resolved to. Loopback
//   hosts never go through a proxy; other proxies come from the usual environment variables.
// - curl's own (English) error text goes to the log only, beside the address without its query.
#include "proxy_core/http/client.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "proxy_core/log/log.hpp"
#include "proxy_core/util/uuid.hpp"

namespace proxy_core::http {

namespace {

constexpr long kConnectTimeoutMs = 30'000;
constexpr int kMaxRedirects = 10;
// How long a transfer waits for the network before it looks at its cancel token again.
constexpr int kCancelCheckMs = 100;

void global_init() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) std::abort();  // no TLS library: cannot run
    });
}

// The proxy exceptions: the user's own, and loopback always.
std::string no_proxy_list() {
    std::string list = "localhost,127.0.0.1,::1";
    for (const char* name : {"NO_PROXY", "no_proxy"}) {
        if (const char* v = std::getenv(name); v != nullptr && *v != '\0') {
            list += ',';
            list += v;
            break;
        }
    }
    return list;
}

struct CurlDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
template <typename T>
using CurlPtr = std::unique_ptr<T, CurlDeleter>;
// CURLM and CURL are the same type to C++: the multi handle has its own deleter.
struct MultiDeleter {
    void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};

std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

bool same_text_ignoring_case(std::string_view a, std::string_view b) { return lower(a) == lower(b); }

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

// The parts of an address that decide where a request goes. The port is filled in from the
// scheme when the address has none.
struct UrlParts {
    std::string scheme;  // lower case
    std::string host;    // as written, IPv6 in brackets
    std::string port;

    std::string authority() const { return port.empty() ? host : host + ':' + port; }
    bool same_origin(const UrlParts& other) const {
        return scheme == other.scheme && same_text_ignoring_case(host, other.host) && port == other.port;
    }
};

std::optional<UrlParts> parse_url(std::string_view url) {
    CurlPtr<CURLU> u(curl_url());
    const std::string text(url);
    // Any scheme is read, also one this build of curl does not speak (the Windows build speaks
    // HTTP alone): the callers refuse it for what it is, not as an unreadable address.
    if (!u || curl_url_set(u.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
        return std::nullopt;
    }
    UrlParts parts;
    const auto get = [&](CURLUPart part, std::string& out, unsigned flags) {
        char* value = nullptr;
        if (curl_url_get(u.get(), part, &value, flags) != CURLUE_OK) return false;
        out = value;
        curl_free(value);
        return true;
    };
    if (!get(CURLUPART_SCHEME, parts.scheme, 0) || !get(CURLUPART_HOST, parts.host, 0)) return std::nullopt;
    parts.scheme = lower(parts.scheme);
    (void)get(CURLUPART_PORT, parts.port, CURLU_DEFAULT_PORT);  // none for a scheme without a default port
    return parts;
}

bool is_loopback_ip(std::string_view ip) { return ip == "::1" || ip.starts_with("127.") || ip == "::ffff:127.0.0.1"; }

const HttpError kPlainHttpRefused{ErrorKind::InvalidAddress,
                                  "Unverschlüsseltes HTTP ist nur für lokale Adressen erlaubt"};

// The address rule for a first address.
std::expected<void, HttpError> allowed(const UrlParts& parts) {
    if (parts.scheme == "https") return {};
    if (parts.scheme == "http") {
        if (is_loopback_host(parts.host)) return {};
        return std::unexpected(kPlainHttpRefused);
    }
    return std::unexpected(HttpError{ErrorKind::InvalidAddress, "Nur https-Adressen sind erlaubt"});
}

bool is_redirect_status(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// What one exchange learns while it runs; reached from curl's callbacks. The fields below `hop`
// belong to the current request of the exchange (the first, or one a redirect led to).
struct Transfer {
    const Request* request = nullptr;
    const UrlParts* origin = nullptr;  // of the first address
    const std::string* url = nullptr;  // of the current request
    std::size_t cap = 0;
    const async::CancelToken* cancel = nullptr;
    const UnixClock* clock = nullptr;
    CURL* curl = nullptr;
    bool plain_http_allowed = false;

    struct Hop {
        std::string body;
        std::size_t received = 0;  // body bytes, into `body` or the sink
        bool to_sink = false;
        std::string reason;
        std::vector<std::pair<std::string, std::string>> headers;
        bool headers_complete = false;
        std::int64_t headers_at = 0;
        bool skipped = false;
        bool too_large = false;
        bool sink_refused = false;
        bool refused_plain_http = false;
        std::optional<std::string> follow;  // the address this hop's redirect points to
    } hop;
};

// The address the answer just received sends this request on to, when the request goes there
// (or is refused for wanting to): a GET follows every redirect; a POST a 307 or 308, which keep its
// method and body, and any redirect to another origin, which ends in a refusal. A POST's 301, 302
// or 303 of its own origin would become a GET: that answer is the POST's.
std::optional<std::string> redirect_target(const Transfer& t, long status) {
    if (!is_redirect_status(status)) return std::nullopt;
    const auto location = std::find_if(t.hop.headers.begin(), t.hop.headers.end(),
                                       [](const auto& h) { return same_text_ignoring_case(h.first, "Location"); });
    if (location == t.hop.headers.end() || location->second.empty()) return std::nullopt;
    // The target, resolved against the address that answered (a Location may be relative).
    std::string target = location->second;
    CurlPtr<CURLU> u(curl_url());
    if (u && curl_url_set(u.get(), CURLUPART_URL, t.url->c_str(), 0) == CURLUE_OK &&
        curl_url_set(u.get(), CURLUPART_URL, target.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
        char* resolved = nullptr;
        if (curl_url_get(u.get(), CURLUPART_URL, &resolved, 0) == CURLUE_OK) {
            target = resolved;
            curl_free(resolved);
        }
    }
    if (t.request->method == Method::Get || status == 307 || status == 308) return target;
    const auto parts = parse_url(target);
    if (parts && parts->same_origin(*t.origin)) return std::nullopt;
    return target;
}

std::string reason_of(std::string_view status_line) {
    while (!status_line.empty() && (status_line.back() == '\n' || status_line.back() == '\r'))
        status_line.remove_suffix(1);
    const auto first = status_line.find(' ');
    if (first == std::string_view::npos) return {};
    const auto second = status_line.find(' ', first + 1);
    if (second == std::string_view::npos) return {};
    return std::string(status_line.substr(second + 1));
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    auto& hop = t.hop;
    const std::string_view line(data, size * count);
    if (line.starts_with("HTTP/")) {
        // A new response begins: after an interim 1xx.
        hop.headers_complete = false;
        hop.body.clear();
        hop.received = 0;
        hop.headers.clear();
        hop.reason = reason_of(line);
        return line.size();
    }
    if (line != "\r\n" && line != "\n") {
        if (const auto colon = line.find(':'); colon != std::string_view::npos) {
            hop.headers.emplace_back(std::string(trim(line.substr(0, colon))),
                                     std::string(trim(line.substr(colon + 1))));
        }
        return line.size();
    }
    long status = 0;
    curl_easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200) return line.size();  // interim answer, the real one follows
    hop.headers_complete = true;
    hop.headers_at = (*t.clock)();
    if (auto target = redirect_target(t, status)) {
        hop.follow = std::move(*target);
        return 0;  // the body of a redirect is not read; recognised by `follow`
    }
    const auto& skip = t.request->skip_body_for;
    if (std::find(skip.begin(), skip.end(), status) != skip.end()) {
        hop.skipped = true;
        return 0;  // ends the transfer here; recognised as a skip, not a failure
    }
    hop.to_sink = t.request->sink && status >= 200 && status <= 299;
    return line.size();
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    auto& hop = t.hop;
    const size_t n = size * count;
    if (hop.received + n > t.cap) {
        hop.too_large = true;
        return 0;
    }
    hop.received += n;
    if (hop.to_sink) {
        if (!t.request->sink(std::string_view(data, n))) {
            hop.sink_refused = true;
            return 0;
        }
        return n;
    }
    hop.body.append(data, n);
    return n;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    const auto& t = *static_cast<Transfer*>(user);
    return t.cancel->cancelled() ? 1 : 0;
}

// Before each request on a connection: plain http only to a loopback address, whatever the name
// resolved to.
int on_prereq(void* user, char* primary_ip, char*, int, int) {
    auto& t = *static_cast<Transfer*>(user);
    const char* scheme = nullptr;
    curl_easy_getinfo(t.curl, CURLINFO_SCHEME, &scheme);
    const bool plain = scheme != nullptr && (std::strcmp(scheme, "http") == 0 || std::strcmp(scheme, "HTTP") == 0);
    if (plain && !(t.plain_http_allowed && is_loopback_ip(primary_ip))) {
        t.hop.refused_plain_http = true;
        return CURL_PREREQFUNC_ABORT;
    }
    return CURL_PREREQFUNC_OK;
}

// Runs one request of the exchange to its end, looking at the cancel token between waits for the
// network.
CURLcode run_transfer(CURLM* multi, CURL* c, const async::CancelToken& cancel) {
    if (curl_multi_add_handle(multi, c) != CURLM_OK) return CURLE_FAILED_INIT;
    CURLcode result = CURLE_ABORTED_BY_CALLBACK;
    bool done = false;
    while (!done) {
        int running = 0;
        if (curl_multi_perform(multi, &running) != CURLM_OK) {
            result = CURLE_FAILED_INIT;
            break;
        }
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
            if (msg->msg == CURLMSG_DONE && msg->easy_handle == c) {
                result = msg->data.result;
                done = true;
            }
        }
        if (done) break;
        if (running == 0) {
            result = CURLE_FAILED_INIT;  // curl stopped without telling the result: cannot happen
            break;
        }
        if (cancel.cancelled()) break;  // CURLE_ABORTED_BY_CALLBACK, as curl's own check says it
        curl_multi_poll(multi, nullptr, 0, kCancelCheckMs, nullptr);
    }
    curl_multi_remove_handle(multi, c);
    return result;
}

ErrorKind kind_of(CURLcode code) {
    switch (code) {
        case CURLE_OPERATION_TIMEDOUT: return ErrorKind::Timeout;
        case CURLE_COULDNT_CONNECT:
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CACERT_BADFILE: return ErrorKind::Connect;
        case CURLE_URL_MALFORMAT:
        case CURLE_UNSUPPORTED_PROTOCOL: return ErrorKind::InvalidAddress;
        case CURLE_ABORTED_BY_CALLBACK: return ErrorKind::Cancelled;
        default: return ErrorKind::Other;
    }
}

// The German text staff read for a failed transfer on the address `at` (host and port only, never
// the path, query or user information): the common causes in plain words. curl's own (English)
// text goes to the log only.
std::string failure_text(CURLcode code, const UrlParts& at) {
    const std::string authority = at.authority();
    switch (code) {
        case CURLE_COULDNT_CONNECT: return fmt::format("Server {} nicht erreichbar", authority);
        case CURLE_COULDNT_RESOLVE_HOST: return fmt::format("Servername {} nicht auflösbar", at.host);
        case CURLE_COULDNT_RESOLVE_PROXY: return "Name des Proxy-Servers nicht auflösbar";
        case CURLE_OPERATION_TIMEDOUT: return fmt::format("Server {} antwortet nicht rechtzeitig", authority);
        case CURLE_PEER_FAILED_VERIFICATION: return fmt::format("Zertifikat von {} abgelehnt", authority);
        case CURLE_SSL_CACERT_BADFILE: return "Zertifikatsspeicher dieses Rechners nicht lesbar";
        case CURLE_SSL_CONNECT_ERROR: return fmt::format("Sichere Verbindung (TLS) zu {} fehlgeschlagen", authority);
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
        case CURLE_PARTIAL_FILE:
        case CURLE_GOT_NOTHING: return fmt::format("Verbindung zu {} unterbrochen", authority);
        case CURLE_URL_MALFORMAT: return std::string(kUnreadableAddress);
        case CURLE_ABORTED_BY_CALLBACK: return "Anfrage abgebrochen";
        default: return fmt::format("Übertragungsfehler mit {} (Code {})", authority, static_cast<int>(code));
    }
}

HttpError too_large_error(std::size_t cap) {
    return {ErrorKind::TooLarge, fmt::format("Antwort größer als {} Bytes", cap)};
}

// The options that hold for every request of one exchange: callbacks, protocols, TLS
// verification, the low-speed abort, the method and body.
void set_exchange_options(CURL* c, const Request& request, const Settings& settings, Transfer& t, char* error_buffer) {
    const auto stall = request.stall_limit.value_or(settings.stall_limit);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_buffer);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    // Redirects are followed by `Client::perform`, one request at a time, so that every address
    // passes the same rules and the secrets stay with their origin.
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(c, CURLOPT_FORBID_REUSE, settings.keep_connections ? 0L : 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(stall.count()));
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &on_progress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
    curl_easy_setopt(c, CURLOPT_PREREQFUNCTION, &on_prereq);
    curl_easy_setopt(c, CURLOPT_PREREQDATA, &t);
    if (request.method == Method::Post) {
        curl_easy_setopt(c, CURLOPT_POST, 1L);
        const std::string& body = request.body ? *request.body : std::string();
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        curl_easy_setopt(c, CURLOPT_COPYPOSTFIELDS, body.c_str());
    } else {
        curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    }
}

// The header lines of one request: the caller's, without the secret ones away from the origin.
CurlPtr<curl_slist> header_list(const Request& request, bool at_origin) {
    CurlPtr<curl_slist> headers;
    auto add_header = [&](const std::string& line) {
        curl_slist* next = curl_slist_append(headers.get(), line.c_str());
        if (next != nullptr) {
            (void)headers.release();
            headers.reset(next);
        }
    };
    for (const auto& h : request.headers) {
        if (!at_origin && (h.sensitive || same_text_ignoring_case(h.name, "Authorization"))) continue;
        add_header(h.name + ": " + h.value);
    }
    if (request.body) add_header("Content-Type: " + request.content_type);
    add_header("Expect:");  // no 100-continue round trip for larger bodies
    return headers;
}

// The time limits of one request of the exchange, in milliseconds: what is left of the exchange's
// limit (0 for none) and the limit to connect within it. Nothing when the exchange's time is up.
struct HopLimits {
    long total_ms = 0;
    long connect_ms = 0;
};
std::optional<HopLimits> hop_limits(const Request& request, std::chrono::steady_clock::time_point started) {
    const long connect_ms =
        request.connect_timeout ? static_cast<long>(request.connect_timeout->count()) : kConnectTimeoutMs;
    if (request.timeout <= kNoOverallLimit) return HopLimits{0, connect_ms};
    const auto used = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    const auto total_ms = static_cast<long>((request.timeout - used).count());
    if (total_ms <= 0) return std::nullopt;
    return HopLimits{total_ms, std::min(connect_ms, total_ms)};
}

// The parts of the address a redirect of the request at `at` points to, when the exchange may go
// there; else the refusal that ends it.
std::expected<UrlParts, HttpError> next_hop(const Request& request, const UrlParts& origin, const UrlParts& at,
                                            const std::string& follow, int redirects) {
    const auto not_allowed = [&] {
        return std::unexpected(
            HttpError{ErrorKind::InvalidAddress,
                      fmt::format("Weiterleitung von {} zu einer nicht erlaubten Adresse", at.authority())});
    };
    const auto target = parse_url(follow);
    if (!target) return not_allowed();
    if (request.method == Method::Post && !target->same_origin(origin)) {
        return std::unexpected(
            HttpError{ErrorKind::Redirect,
                      fmt::format("Weiterleitung zu einem anderen Server abgelehnt: {}", target->authority())});
    }
    if (redirects == kMaxRedirects) {
        return std::unexpected(
            HttpError{ErrorKind::Other, fmt::format("Zu viele Weiterleitungen von {}", at.authority())});
    }
    if (target->scheme == "http" && at.scheme == "https") return not_allowed();
    if (auto ok = allowed(*target); !ok) {
        if (target->scheme == "http") return std::unexpected(ok.error());
        return not_allowed();
    }
    return *target;
}

// Why the request at `at` got no (whole) answer, from what the callbacks saw and curl's result.
HttpError failure_of(const Transfer& t, CURLcode code, const UrlParts& at, const char* error_buffer) {
    if (t.hop.refused_plain_http) return kPlainHttpRefused;
    if (t.hop.too_large) return too_large_error(t.cap);
    if (t.hop.sink_refused) return {ErrorKind::Other, "Antwort konnte nicht übernommen werden"};
    ErrorKind kind = kind_of(code);
    if (kind == ErrorKind::Cancelled && !t.cancel->cancelled()) kind = ErrorKind::Other;
    const std::string detail = error_buffer[0] != '\0' ? std::string(error_buffer) : curl_easy_strerror(code);
    if (kind != ErrorKind::Cancelled) {
        VELMOR_LOG_WARN(kLogTarget, "HTTP-Anfrage fehlgeschlagen", {"url", without_query(*t.url)},
                        {"curl_code", static_cast<int>(code)}, {"detail", detail});
    }
    return {kind, failure_text(code, at)};
}

// The answer of the exchange's last request: a failure before its headers were in is no answer; a
// failure after them is the answer's body error.
std::expected<Response, HttpError> response_of(Transfer& t, CURLcode code, const UrlParts& at,
                                               const char* error_buffer) {
    Response response;
    if (code != CURLE_OK && !(t.hop.skipped && code == CURLE_WRITE_ERROR)) {
        if (!t.hop.headers_complete) return std::unexpected(failure_of(t, code, at, error_buffer));
        response.body = std::unexpected(failure_of(t, code, at, error_buffer));
    } else if (t.hop.skipped) {
        response.body = std::string();
        response.body_skipped = true;
    } else {
        response.body = std::move(t.hop.body);
    }
    curl_easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &response.status);
    response.reason = std::move(t.hop.reason);
    response.headers = std::move(t.hop.headers);
    response.headers_at = t.hop.headers_at;
    return response;
}

}  // namespace

std::int64_t system_unix_now() {
    const auto secs =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    return secs < 0 ? 0 : static_cast<std::int64_t>(secs);
}

void init_process() { global_init(); }

std::optional<std::string_view> Response::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (same_text_ignoring_case(key, name)) return std::string_view(value);
    }
    return std::nullopt;
}

std::expected<void, HttpError> check_address(std::string_view url) {
    global_init();
    const auto parts = parse_url(url);
    if (!parts) return std::unexpected(HttpError{ErrorKind::InvalidAddress, std::string(kUnreadableAddress)});
    return allowed(*parts);
}

struct Client::Shared {
    Settings settings;
    CURLSH* share = nullptr;
    std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
    std::string no_proxy = no_proxy_list();

    explicit Shared(Settings s) : settings(std::move(s)) {
        if (!settings.clock) settings.clock = system_unix_now;
        settings.pool = &async::BlockingPool::given_or_shared(settings.pool);
        global_init();
        share = curl_share_init();
        if (share == nullptr) std::abort();  // out of memory
        curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Shared::lock);
        curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Shared::unlock);
        curl_share_setopt(share, CURLSHOPT_USERDATA, this);
        for (auto data : {CURL_LOCK_DATA_CONNECT, CURL_LOCK_DATA_DNS, CURL_LOCK_DATA_SSL_SESSION}) {
            curl_share_setopt(share, CURLSHOPT_SHARE, data);
        }
    }
    ~Shared() { curl_share_cleanup(share); }
    Shared(const Shared&) = delete;
    Shared& operator=(const Shared&) = delete;

    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
        static_cast<Shared*>(user)->locks[static_cast<size_t>(data)].lock();
    }
    static void unlock(CURL*, curl_lock_data data, void* user) {
        static_cast<Shared*>(user)->locks[static_cast<size_t>(data)].unlock();
    }
};

Client::Client(Settings settings) : shared_(std::make_shared<Shared>(std::move(settings))) {}

// One exchange: the first address checked, then one request after the other until an answer is
// not a redirect to follow.
std::expected<Response, HttpError> Client::perform(const Request& request, const async::CancelToken& cancel) const {
    const auto origin = parse_url(request.url);
    if (!origin) return std::unexpected(HttpError{ErrorKind::InvalidAddress, std::string(kUnreadableAddress)});
    if (auto ok = allowed(*origin); !ok) return std::unexpected(ok.error());

    CurlPtr<CURL> curl(curl_easy_init());
    std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
    if (!curl || !multi) return std::unexpected(HttpError{ErrorKind::Other, "HTTP-Client nicht verfügbar"});
    CURL* c = curl.get();

    const Settings& settings = shared_->settings;
    Transfer t;
    t.request = &request;
    t.origin = &*origin;
    t.cap = request.body_cap.value_or(settings.body_cap);
    t.cancel = &cancel;
    t.clock = &settings.clock;
    t.curl = c;
    std::array<char, CURL_ERROR_SIZE> error_buffer{};
    curl_easy_setopt(c, CURLOPT_SHARE, shared_->share);
    curl_easy_setopt(c, CURLOPT_NOPROXY, shared_->no_proxy.c_str());
    set_exchange_options(c, request, settings, t, error_buffer.data());

    const auto started = std::chrono::steady_clock::now();
    std::string url = request.url;
    UrlParts at = *origin;
    t.url = &url;
    for (int redirects = 0;; ++redirects) {
        const auto limits = hop_limits(request, started);
        if (!limits) return std::unexpected(HttpError{ErrorKind::Timeout, failure_text(CURLE_OPERATION_TIMEDOUT, at)});
        const auto headers = header_list(request, at.same_origin(*origin));
        curl_easy_setopt(c, CURLOPT_URL, url.c_str());
        curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
        curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, limits->total_ms);
        curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, limits->connect_ms);
        t.plain_http_allowed = at.scheme == "http";
        t.hop = {};
        error_buffer[0] = '\0';

        const CURLcode code = run_transfer(multi.get(), c, cancel);
        VELMOR_LOG_DEBUG(kLogTarget, "HTTP-Anfrage beendet", {"url", without_query(url)},
                         {"curl_code", static_cast<int>(code)});
        const bool redirected = t.hop.follow && code == CURLE_WRITE_ERROR;
        if (!redirected) return response_of(t, code, at, error_buffer.data());

        // A redirect: it is followed, or it ends the exchange here.
        auto next = next_hop(request, *origin, at, *t.hop.follow, redirects);
        if (!next) {
            VELMOR_LOG_WARN(kLogTarget, "HTTP-Weiterleitung abgelehnt", {"url", without_query(url)},
                            {"target", without_query(*t.hop.follow)}, {"reason", next.error().message});
            return std::unexpected(std::move(next.error()));
        }
        VELMOR_LOG_DEBUG(kLogTarget, "HTTP-Weiterleitung", {"url", without_query(url)},
                         {"target", without_query(*t.hop.follow)});
        url = std::move(*t.hop.follow);
        at = *next;
    }
}

asio::awaitable<std::expected<Response, HttpError>> Client::send(Request request) const {
    // The transfer keeps the client and the request alive itself: after an abort it may still run.
    // A named job, not a temporary inside the co_await (see async/task.hpp).
    auto job = [self = *this, request = std::move(request)](const async::CancelToken& cancel) {
        return self.perform(request, cancel);
    };
    auto result = co_await async::run_blocking(*shared_->settings.pool, std::move(job));
    if (!result) co_return std::unexpected(HttpError{ErrorKind::Cancelled, "Anfrage abgebrochen"});
    co_return std::move(*result);
}

Request& Request::bearer(std::string_view token) {
    headers.push_back(Header{"Authorization", "Bearer " + std::string(token), true});
    return *this;
}

Request& Request::form(const std::vector<std::pair<std::string, std::string>>& fields) {
    std::string text;
    for (const auto& [name, value] : fields) {
        if (!text.empty()) text += '&';
        text += form_encode(name);
        text += '=';
        text += form_encode(value);
    }
    body = std::move(text);
    content_type = "application/x-www-form-urlencoded";
    return *this;
}

Request& Request::json(std::string text) {
    body = std::move(text);
    content_type = "application/json";
    return *this;
}

Request& Request::multipart(const std::vector<FormPart>& parts) {
    // A boundary that occurs in a part would end it early; with 128 random bits that never happens
    // by chance, but a crafted file could carry one that it has seen.
    std::string boundary;
    const auto occurs = [&] {
        for (const auto& part : parts) {
            if (part.data.find(boundary) != std::string::npos) return true;
        }
        return false;
    };
    do {
        std::string id = util::Uuid::new_v4().to_string();
        std::erase(id, '-');
        boundary = "velmor-" + id;
    } while (occurs());

    std::string text;
    for (const auto& part : parts) {
        text += "--" + boundary + "\r\n";
        text += "Content-Disposition: form-data; name=\"" + escape_form_data_name(part.name) + '"';
        if (part.filename) text += "; filename=\"" + escape_form_data_name(*part.filename) + '"';
        text += "\r\n";
        if (part.content_type) text += "Content-Type: " + escape_form_data_name(*part.content_type) + "\r\n";
        text += "\r\n";
        text += part.data;
        text += "\r\n";
    }
    text += "--" + boundary + "--\r\n";
    body = std::move(text);
    content_type = "multipart/form-data; boundary=" + boundary;
    return *this;
}

std::string escape_form_data_name(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char ch : text) {
        switch (ch) {
            case '"': out += "%22"; break;
            case '\r': out += "%0D"; break;
            case '\n': out += "%0A"; break;
            default: out += ch;
        }
    }
    return out;
}

std::string form_encode(std::string_view value) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(value.size());
    for (const char ch : value) {
        const auto b = static_cast<unsigned char>(ch);
        if ((b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '-' || b == '.' ||
            b == '_' || b == '*') {
            out += ch;
        } else if (b == ' ') {
            out += '+';
        } else {
            out += '%';
            out += kHex[b >> 4];
            out += kHex[b & 0x0F];
        }
    }
    return out;
}

std::string with_query(std::string url, const std::vector<std::pair<std::string, std::string>>& params) {
    char sep = '?';
    for (const auto& [name, value] : params) {
        url += sep;
        url += form_encode(name);
        url += '=';
        url += form_encode(value);
        sep = '&';
    }
    return url;
}

std::string_view without_query(std::string_view url) { return url.substr(0, url.find_first_of("?#")); }

bool is_loopback_host(std::string_view host) {
    if (host == "localhost" || host == "[::1]") return true;
    // 127.0.0.0/8 as a dotted IPv4 literal (curl normalises other IPv4 notations to this form).
    if (!host.starts_with("127.")) return false;
    int dots = 0;
    for (const char ch : host) {
        if (ch == '.') {
            ++dots;
        } else if (ch < '0' || ch > '9') {
            return false;
        }
    }
    return dots == 3;
}

}  // namespace proxy_core::http
