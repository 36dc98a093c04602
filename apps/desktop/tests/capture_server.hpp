// A stand-in for the error-report service on 127.0.0.1: it records every request and answers with
// the status and headers the test sets. It can hold requests at a gate to play a slow network.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

namespace capture {

inline constexpr std::string_view kPublicKey = "0123456789abcdef0123456789abcdef";
// Conditions are waited for this long at most; they normally hold within milliseconds.
inline constexpr std::chrono::seconds kPatience{30};

struct Request {
    std::string path;
    std::string host;
    std::string auth;
    std::string content_type;
    std::string body;
};

struct Item {
    // The item's own header line; its length counts the bytes of payload, and json is that payload
    // parsed.
    nlohmann::json header;
    std::string payload;
    nlohmann::json json;
};

struct Envelope {
    nlohmann::json header;
    std::vector<Item> items;

    // The items of one type, in order.
    std::vector<nlohmann::json> of(std::string_view type) const {
        std::vector<nlohmann::json> out;
        for (const auto& i : items) {
            if (i.header.value("type", "") == type) out.push_back(i.json);
        }
        return out;
    }
};

// Splits an envelope by its item lengths; a length that does not fit fails the test.
inline Envelope parse_envelope(const std::string& body) {
    Envelope env;
    std::size_t pos = body.find('\n');
    EXPECT_NE(pos, std::string::npos);
    env.header = nlohmann::json::parse(body.substr(0, pos));
    ++pos;
    while (pos < body.size()) {
        const std::size_t eol = body.find('\n', pos);
        EXPECT_NE(eol, std::string::npos);
        if (eol == std::string::npos) break;
        Item item;
        item.header = nlohmann::json::parse(body.substr(pos, eol - pos));
        // For the body {}, line feed, {"length":2}, line feed, {}, line feed: the item header
        // starts at 3, eol is 15, the payload is the two bytes from 16, and pos becomes 18, the
        // closing line feed. The increment then gives 19, the body's size, and the loop ends.
        const std::size_t length = item.header.at("length").get<std::size_t>();
        EXPECT_LE(eol + 1 + length, body.size());
        item.payload = body.substr(eol + 1, length);
        // The payload must be JSON; parse throws on anything else.
        item.json = nlohmann::json::parse(item.payload);
        pos = eol + 1 + length;
        EXPECT_TRUE(pos == body.size() || body[pos] == '\n');
        ++pos;
        env.items.push_back(std::move(item));
    }
    return env;
}

class CaptureServer {
public:
    CaptureServer() {
        server_.Post(R"(.*)", [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); });
        // Binding comes before the thread starts, so port_ is set once and can be read without the
        // mutex.
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        const auto until = std::chrono::steady_clock::now() + kPatience;
        // listen_after_bind() blocks on its own thread, so the constructor waits for the server to
        // run, but no longer than kPatience.
        while (!server_.is_running() && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    ~CaptureServer() {
        // The gate opens first: a handler still waiting there would keep the server from
        // finishing, and join() would hang.
        release();
        server_.stop();
        thread_.join();
    }
    CaptureServer(const CaptureServer&) = delete;
    CaptureServer& operator=(const CaptureServer&) = delete;

    int port() const { return port_; }
    std::string dsn() const { return fmt::format("http://{}@127.0.0.1:{}/42", kPublicKey, port_); }

    // Every later answer.
    void respond(int status, std::map<std::string, std::string> headers = {}) {
        // handle() reads the status and headers after the gate, so a request already held gets the
        // answer set here. Leaving headers out clears the earlier ones.
        std::lock_guard lock(mutex_);
        status_ = status;
        headers_ = std::move(headers);
    }
    // Requests wait at the gate until release().
    void hold() {
        std::lock_guard lock(mutex_);
        held_ = true;
    }
    void release() {
        std::lock_guard lock(mutex_);
        held_ = false;
        changed_.notify_all();
    }

    // Counts all requests recorded since construction, not since the last call; false means the
    // time ran out.
    bool wait_for_requests(std::size_t n) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, kPatience, [&] { return requests_.size() >= n; });
    }
    // Useful only after hold(): with the gate open, handle() raises and lowers waiting_ without
    // giving up the mutex, so no other thread sees the change.
    bool wait_for_waiting(std::size_t n) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, kPatience, [&] { return waiting_ >= n; });
    }

    std::vector<Request> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    std::vector<Envelope> envelopes() const {
        std::vector<Envelope> out;
        // Works on a copy, so parsing happens outside the lock. Every recorded body must be an
        // envelope.
        for (const auto& r : requests()) out.push_back(parse_envelope(r.body));
        return out;
    }
    // The items of one type across all envelopes, in arrival order.
    std::vector<nlohmann::json> items(std::string_view type) const {
        std::vector<nlohmann::json> out;
        for (const auto& e : envelopes()) {
            for (auto& j : e.of(type)) out.push_back(std::move(j));
        }
        return out;
    }

private:
    void handle(const httplib::Request& req, httplib::Response& res) {
        std::unique_lock lock(mutex_);
        ++waiting_;
        changed_.notify_all();
        // The wait gives up the mutex, so release(), respond() and other requests can go on
        // meanwhile. A held request is counted in waiting_ but not yet in requests().
        changed_.wait(lock, [&] { return !held_; });
        --waiting_;
        requests_.push_back({req.path, req.get_header_value("Host"), req.get_header_value("X-Sentry-Auth"),
                             req.get_header_value("Content-Type"), req.body});
        res.status = status_;
        for (const auto& [k, v] : headers_) res.set_header(k, v);
        res.set_content("{}", "application/json");
        // Wakes wait_for_requests(). The answer goes out after this handler returns, so a test may
        // see the request before its client has the response.
        changed_.notify_all();
    }

    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
    // Guards the fields below it. The one condition variable serves the gate and both waits, which
    // is why every change wakes all waiters.
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Request> requests_;
    int status_ = 200;
    std::map<std::string, std::string> headers_;
    bool held_ = false;
    std::size_t waiting_ = 0;
};

}  // namespace capture
