#include "proxy_core/http/client.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "http/log.hpp"
#include "proxy_core/util/uuid.hpp"

namespace proxy_core::http {

namespace {

constexpr long kConnectTimeoutMs = 30'000;
constexpr long kMaxRedirects = 10;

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

struct UrlParts {
    std::string scheme;
    std::string host;
};

std::optional<UrlParts> parse_url(const std::string& url) {
    CurlPtr<CURLU> u(curl_url());
    if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
    UrlParts parts;
    for (auto [part, out] : {std::pair{CURLUPART_SCHEME, &parts.scheme}, std::pair{CURLUPART_HOST, &parts.host}}) {
        char* text = nullptr;
        if (curl_url_get(u.get(), part, &text, 0) != CURLUE_OK) return std::nullopt;
        *out = text;
        curl_free(text);
    }
    return parts;
}

bool is_loopback_ip(std::string_view ip) { return ip == "::1" || ip.starts_with("127.") || ip == "::ffff:127.0.0.1"; }

// What one transfer learns while it runs; reached from curl's callbacks.
struct Transfer {
    std::size_t cap = 0;
    const async::CancelToken* cancel = nullptr;
    const UnixClock* clock = nullptr;
    const std::vector<long>* skip_body_for = nullptr;
    CURL* curl = nullptr;
    bool plain_http_allowed = false;

    std::string body;
    bool headers_complete = false;
    std::int64_t headers_at = 0;
    bool skipped = false;
    bool too_large = false;
    bool refused_plain_http = false;
};

size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    const std::string_view line(data, size * count);
    if (line.starts_with("HTTP/")) {
        // A new response begins: after a redirect or an interim 1xx.
        t.headers_complete = false;
        t.body.clear();
        return line.size();
    }
    if (line != "\r\n" && line != "\n") return line.size();
    long status = 0;
    curl_easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200) return line.size();  // interim answer, the real one follows
    t.headers_complete = true;
    t.headers_at = (*t.clock)();
    if (std::find(t.skip_body_for->begin(), t.skip_body_for->end(), status) != t.skip_body_for->end()) {
        t.skipped = true;
        return 0;  // ends the transfer here; recognised as a skip, not a failure
    }
    return line.size();
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    const size_t n = size * count;
    if (t.body.size() + n > t.cap) {
        t.too_large = true;
        return 0;
    }
    t.body.append(data, n);
    return n;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    const auto& t = *static_cast<Transfer*>(user);
    return t.cancel->cancelled() ? 1 : 0;
}

// Before each request on a connection (the first and every redirect): plain http only to loopback.
int on_prereq(void* user, char* primary_ip, char*, int, int) {
    auto& t = *static_cast<Transfer*>(user);
    const char* scheme = nullptr;
    curl_easy_getinfo(t.curl, CURLINFO_SCHEME, &scheme);
    const bool plain = scheme != nullptr && (std::strcmp(scheme, "http") == 0 || std::strcmp(scheme, "HTTP") == 0);
    if (plain && !(t.plain_http_allowed && is_loopback_ip(primary_ip))) {
        t.refused_plain_http = true;
        return CURL_PREREQFUNC_ABORT;
    }
    return CURL_PREREQFUNC_OK;
}

ErrorKind kind_of(CURLcode code) {
    switch (code) {
        case CURLE_OPERATION_TIMEDOUT: return ErrorKind::Timeout;
        case CURLE_COULDNT_CONNECT:
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CACERT_BADFILE:
            return ErrorKind::Connect;
        case CURLE_URL_MALFORMAT:
        case CURLE_UNSUPPORTED_PROTOCOL:
            return ErrorKind::InvalidAddress;
        case CURLE_ABORTED_BY_CALLBACK: return ErrorKind::Cancelled;
        default: return ErrorKind::Other;
    }
}

// The address a failure names: host and port of the last address the transfer used (after a
// redirect, the one it was redirected to). Never the path, query or user information.
struct Address {
    std::string host;
    std::string authority;  // host:port
};

Address address_of(const std::string& url) {
    CurlPtr<CURLU> u(curl_url());
    Address out;
    if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return out;
    char* host = nullptr;
    char* port = nullptr;
    if (curl_url_get(u.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK) out.host = host;
    if (curl_url_get(u.get(), CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
        out.authority = out.host + ':' + port;
    } else {
        out.authority = out.host;
    }
    curl_free(host);
    curl_free(port);
    return out;
}

// The German text staff read for a failed transfer: the common causes in plain words, with the
// address. curl's own (English) text goes to the log only.
std::string failure_text(CURLcode code, const Address& at) {
    switch (code) {
        case CURLE_COULDNT_CONNECT: return fmt::format("Server {} nicht erreichbar", at.authority);
        case CURLE_COULDNT_RESOLVE_HOST: return fmt::format("Servername {} nicht auflösbar", at.host);
        case CURLE_COULDNT_RESOLVE_PROXY: return "Name des Proxy-Servers nicht auflösbar";
        case CURLE_OPERATION_TIMEDOUT: return fmt::format("Server {} antwortet nicht rechtzeitig", at.authority);
        case CURLE_PEER_FAILED_VERIFICATION: return fmt::format("Zertifikat von {} abgelehnt", at.authority);
        case CURLE_SSL_CACERT_BADFILE: return "Zertifikatsspeicher dieses Rechners nicht lesbar";
        case CURLE_SSL_CONNECT_ERROR: return fmt::format("Sichere Verbindung (TLS) zu {} fehlgeschlagen", at.authority);
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
        case CURLE_PARTIAL_FILE:
        case CURLE_GOT_NOTHING:
            return fmt::format("Verbindung zu {} unterbrochen", at.authority);
        case CURLE_TOO_MANY_REDIRECTS: return fmt::format("Zu viele Weiterleitungen von {}", at.authority);
        // The scheme of the first address is checked before curl runs: this is a redirect's.
        case CURLE_UNSUPPORTED_PROTOCOL:
            return fmt::format("Weiterleitung von {} zu einer nicht erlaubten Adresse", at.authority);
        case CURLE_URL_MALFORMAT: return "Adresse nicht lesbar";
        case CURLE_ABORTED_BY_CALLBACK: return "Anfrage abgebrochen";
        default: return fmt::format("Übertragungsfehler mit {} (Code {})", at.authority, static_cast<int>(code));
    }
}

}  // namespace

std::string transport_failure_text(int curl_code, std::string_view url) {
    return failure_text(static_cast<CURLcode>(curl_code), address_of(std::string(url)));
}

namespace {

TransportError too_large_error(std::size_t cap) {
    return {ErrorKind::TooLarge, fmt::format("Antwort größer als {} Bytes", cap)};
}

const TransportError kPlainHttpRefused{ErrorKind::InvalidAddress,
                                       "Unverschlüsseltes HTTP ist nur für lokale Adressen erlaubt"};

}  // namespace

std::int64_t system_unix_now() {
    const auto secs =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    return secs < 0 ? 0 : static_cast<std::int64_t>(secs);
}

struct Client::Shared {
    Settings settings;
    CURLSH* share = nullptr;
    std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
    std::string no_proxy = no_proxy_list();

    explicit Shared(Settings s) : settings(std::move(s)) {
        if (!settings.clock) settings.clock = system_unix_now;
        if (settings.pool == nullptr) settings.pool = &async::BlockingPool::shared();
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

std::expected<Response, TransportError> Client::perform(const Request& request,
                                                        const async::CancelToken& cancel) const {
    const auto parts = parse_url(request.url);
    if (!parts) return std::unexpected(TransportError{ErrorKind::InvalidAddress, "Adresse nicht lesbar"});
    const bool plain = parts->scheme == "http";
    if (parts->scheme != "https" && !(plain && is_loopback_host(parts->host))) {
        return std::unexpected(plain ? kPlainHttpRefused
                                     : TransportError{ErrorKind::InvalidAddress, "Nur https-Adressen sind erlaubt"});
    }

    CurlPtr<CURL> curl(curl_easy_init());
    if (!curl) return std::unexpected(TransportError{ErrorKind::Other, "HTTP-Client nicht verfügbar"});
    CURL* c = curl.get();

    Transfer t;
    t.cap = shared_->settings.body_cap;
    t.cancel = &cancel;
    t.clock = &shared_->settings.clock;
    t.skip_body_for = &request.skip_body_for;
    t.curl = c;
    t.plain_http_allowed = plain;

    CurlPtr<curl_slist> headers;
    auto add_header = [&](const std::string& line) {
        curl_slist* next = curl_slist_append(headers.get(), line.c_str());
        if (next != nullptr) {
            (void)headers.release();
            headers.reset(next);
        }
    };
    for (const auto& h : request.headers) add_header(h.name + ": " + h.value);
    if (request.body) add_header("Content-Type: " + request.content_type);
    add_header("Expect:");  // no 100-continue round trip for larger bodies

    std::array<char, CURL_ERROR_SIZE> error_buffer{};
    curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(c, CURLOPT_SHARE, shared_->share);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_buffer.data());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, plain ? "http,https" : "https");
    // A POST follows no redirect: curl would send its body again to wherever a 307/308 points, and
    // turn a 301/302/303 into a GET whose success looks like the POST's. Its 3xx is its answer.
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, request.method == Method::Post ? 0L : 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, kMaxRedirects);
    curl_easy_setopt(c, CURLOPT_UNRESTRICTED_AUTH, 0L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(c, CURLOPT_NOPROXY, shared_->no_proxy.c_str());
    const bool overall_limit = request.timeout > kNoOverallLimit;
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, overall_limit ? static_cast<long>(request.timeout.count()) : 0L);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS,
                     overall_limit ? std::min<long>(kConnectTimeoutMs, request.timeout.count()) : kConnectTimeoutMs);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(shared_->settings.stall_limit.count()));
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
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

    const CURLcode code = curl_easy_perform(c);
    VELMOR_LOG_DEBUG(log::kTarget, "HTTP-Anfrage beendet", {"url", without_query(request.url)}, {"curl_code", static_cast<int>(code)});

    auto failure = [&]() -> TransportError {
        if (t.refused_plain_http) return kPlainHttpRefused;
        if (t.too_large) return too_large_error(t.cap);
        ErrorKind kind = kind_of(code);
        if (kind == ErrorKind::Cancelled && !cancel.cancelled()) kind = ErrorKind::Other;
        const char* used_url = nullptr;
        curl_easy_getinfo(c, CURLINFO_EFFECTIVE_URL, &used_url);
        const std::string detail = error_buffer[0] != '\0' ? std::string(error_buffer.data()) : curl_easy_strerror(code);
        if (kind != ErrorKind::Cancelled) {
            VELMOR_LOG_WARN(log::kTarget, "HTTP-Anfrage fehlgeschlagen", {"url", without_query(request.url)},
                            {"curl_code", static_cast<int>(code)}, {"detail", detail});
        }
        return {kind, failure_text(code, address_of(used_url != nullptr ? used_url : request.url))};
    };

    Response response;
    if (code != CURLE_OK && !(t.skipped && code == CURLE_WRITE_ERROR)) {
        if (!t.headers_complete) return std::unexpected(failure());
        response.body = std::unexpected(failure());
    } else if (t.skipped) {
        response.body = std::string();
        response.body_skipped = true;
    } else {
        response.body = std::move(t.body);
    }
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.status);
    response.headers_at = t.headers_at;
    return response;
}

asio::awaitable<std::expected<Response, TransportError>> Client::send(Request request) const {
    // The transfer keeps the client and the request alive itself: after an abort it may still run.
    // A named job, not a temporary inside the co_await (see run_blocking.hpp).
    auto job = [self = *this, request = std::move(request)](const async::CancelToken& cancel) {
        return self.perform(request, cancel);
    };
    auto result = co_await async::run_blocking(*shared_->settings.pool, std::move(job));
    if (!result) co_return std::unexpected(TransportError{ErrorKind::Cancelled, "Anfrage abgebrochen"});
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
