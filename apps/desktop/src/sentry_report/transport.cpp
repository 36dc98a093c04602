/*
 * Posts error report envelopes over HTTP with libcurl, one at a time, on a worker thread. send
 * queues an envelope and wakes run, which takes the oldest and either drops it during a rate limit
 * pause or passes it to post, which uses perform for the transfer. mutex_ guards the queue and the
 * counts and is released during the request, so callers of send do not wait for the network. flush
 * waits until the queue is drained; close stops the worker, and what is still queued is discarded.
 */
#include "velmor_daveziz_lib/sentry_report/transport.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <memory>
#include <mutex>
#include <string_view>

namespace velmor_daveziz_lib::sentry_report {

namespace {

constexpr std::chrono::seconds kDefaultPause{60};

void global_init_once() {
    static std::once_flag once;
    // call_once lets several transports be created, even on different threads, with a single
    // initialisation.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyFree {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct ListFree {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

std::string_view trim(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

struct Response {
    std::string retry_after;
};

// libcurl calls this for each header line, not null-terminated and with its line break, which trim
// removes. Header names ignore case, so "Retry-After: 30" stores "30". A return value other than
// size * count would fail the transfer.
size_t on_header(char* data, size_t size, size_t count, void* user) {
    const std::string_view line(data, size * count);
    constexpr std::string_view name = "retry-after:";
    if (line.size() > name.size()) {
        std::string lower(line.substr(0, name.size()));
        std::transform(lower.begin(), lower.end(), lower.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        if (lower == name) static_cast<Response*>(user)->retry_after = std::string(trim(line.substr(name.size())));
    }
    return size * count;
}

// Reports the whole block as consumed. Without this callback libcurl would write the answer's body
// to standard output.
size_t discard_body(char*, size_t size, size_t count, void*) { return size * count; }

}  // namespace

CurlTransport::CurlTransport(TransportOptions options) : options_(std::move(options)) {
    if (!options_.clock) options_.clock = [] { return std::chrono::steady_clock::now(); };
    global_init_once();
    multi_ = curl_multi_init();
    // Started last, because the worker uses the clock and multi_ set up above.
    thread_ = std::thread([this] { run(); });
}

CurlTransport::~CurlTransport() { close(std::chrono::milliseconds(0)); }

// Accepts whole seconds: "120" gives 120 s, while an empty value, an HTTP date, "12x" or a number
// beyond 32 bits gives the default of 60 s.
std::chrono::seconds CurlTransport::retry_after(std::string_view value) {
    value = trim(value);
    std::uint32_t seconds = 0;
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), seconds);
    if (value.empty() || ec != std::errc{} || end != value.data() + value.size()) return kDefaultPause;
    return std::chrono::seconds(seconds);
}

bool CurlTransport::send(std::string envelope) {
    std::lock_guard lock(mutex_);
    // A full queue refuses the new envelope instead of blocking or pushing out an older one.
    // Envelopes sent after close land in the same count.
    if (closed_ || queue_.size() >= options_.queue_capacity) {
        ++counts_.dropped_full;
        return false;
    }
    queue_.push_back(std::move(envelope));
    wake_.notify_one();
    return true;
}

bool CurlTransport::flush(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    // busy_ matters because an envelope being posted has already left queue_. stopping_ ends the
    // wait early, and the repeated condition then makes the answer false if work is left.
    return idle_.wait_for(lock, limit, [this] { return (queue_.empty() && !busy_) || stopping_; }) &&
           queue_.empty() && !busy_;
}

// Waits up to limit for queued envelopes, and send still accepts new ones during that time. multi_
// may be freed only after the join, since perform uses it on the worker. A later call, such as the
// destructor's, finds no joinable thread and a null multi_.
void CurlTransport::close(std::chrono::milliseconds limit) {
    flush(limit);
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        stopping_ = true;
        abort_ = true;
        wake_.notify_all();
        idle_.notify_all();
        // Interrupts a request that is waiting for the network, so closing takes no longer than its limit.
        if (multi_) curl_multi_wakeup(static_cast<CURLM*>(multi_));
    }
    if (thread_.joinable()) thread_.join();
    if (multi_) {
        curl_multi_cleanup(static_cast<CURLM*>(multi_));
        multi_ = nullptr;
    }
}

TransportCounts CurlTransport::counts() const {
    std::lock_guard lock(mutex_);
    return counts_;
}

void CurlTransport::run() {
    std::unique_lock lock(mutex_);
    while (true) {
        wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        if (stopping_) break;
        std::string body = std::move(queue_.front());
        queue_.pop_front();
        // Envelopes taken during a pause are dropped, not kept: after a 429 with "30" at clock
        // time 100 s, that holds for those taken before 130 s.
        if (options_.clock() < paused_until_) {
            ++counts_.dropped_rate_limited;
        } else {
            // Set before the lock is released, so flush cannot see an empty queue and take the
            // worker for idle while the request runs.
            busy_ = true;
            lock.unlock();
            post(body);
            lock.lock();
            busy_ = false;
        }
        if (queue_.empty()) idle_.notify_all();
    }
    queue_.clear();
    idle_.notify_all();
}

// Runs one transfer through the multi interface, whose poll close can interrupt with
// curl_multi_wakeup. The result starts as aborted, so a loop left through abort_ before the
// transfer ended does not count as answered.
int CurlTransport::perform(void* easy) {
    auto* multi = static_cast<CURLM*>(multi_);
    auto* c = static_cast<CURL*>(easy);
    if (!multi || curl_multi_add_handle(multi, c) != CURLM_OK) return CURLE_FAILED_INIT;
    CURLcode result = CURLE_ABORTED_BY_CALLBACK;
    int running = 1;
    while (!abort_.load()) {
        if (curl_multi_perform(multi, &running) != CURLM_OK || running == 0) break;
        curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    }
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == c) result = msg->data.result;
    }
    // The handle has to leave the multi handle before post frees it.
    curl_multi_remove_handle(multi, c);
    return result;
}

void CurlTransport::post(const std::string& body) {
    std::unique_ptr<CURL, EasyFree> curl(curl_easy_init());
    std::unique_ptr<curl_slist, ListFree> headers;
    auto add = [&](const std::string& h) { headers.reset(curl_slist_append(headers.release(), h.c_str())); };
    add("Content-Type: application/x-sentry-envelope");
    add("X-Sentry-Auth: " + options_.auth_header);
    add("Expect:");  // no 100-continue round trip

    Response response;
    long status = 0;
    bool answered = false;
    if (curl && headers) {
        CURL* c = curl.get();
        curl_easy_setopt(c, CURLOPT_URL, options_.url.c_str());
        curl_easy_setopt(c, CURLOPT_POST, 1L);
        // libcurl does not copy the body, so it has to live until perform returns. The explicit
        // size lets it contain null bytes.
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
        curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);  // signals would hit other threads of the program
        curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.connect_timeout.count()));
        curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.request_timeout.count()));
        // Together with the next option this ends a transfer that stays below 1 byte per second
        // for 15 seconds, even if the total time limit is longer.
        curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, 15L);
        curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
        curl_easy_setopt(c, CURLOPT_HEADERDATA, &response);
        curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, discard_body);
        answered = perform(c) == static_cast<int>(CURLE_OK);
        if (answered) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    }

    std::lock_guard lock(mutex_);
    // Counts attempts, not successes, so failed is a part of sent: an answer of 429 raises both
    // and also starts the pause.
    ++counts_.sent;
    if (!answered || status < 200 || status >= 300) ++counts_.failed;
    if (answered && status == 429) paused_until_ = options_.clock() + retry_after(response.retry_after);
}

}  // namespace velmor_daveziz_lib::sentry_report
