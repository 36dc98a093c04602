// A stand-in for the error-report service on 127.0.0.1: it records every request and answers with
// the status and headers the test sets. It can hold requests at a gate to play a slow network.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "test_support/gated_server.hpp"

namespace capture {

inline constexpr std::string_view kPublicKey = "0123456789abcdef0123456789abcdef";
inline constexpr std::chrono::seconds kPatience = test_support::kPatience;

struct Request {
    std::string path;
    std::string host;
    std::string auth;
    std::string content_type;
    std::string body;
};

struct Item {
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
        const std::size_t length = item.header.at("length").get<std::size_t>();
        EXPECT_LE(eol + 1 + length, body.size());
        item.payload = body.substr(eol + 1, length);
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
    int port() const { return server_.port(); }
    std::string dsn() const { return fmt::format("http://{}@127.0.0.1:{}/42", kPublicKey, server_.port()); }

    // Every later answer.
    void respond(int status, std::map<std::string, std::string> headers = {}) {
        const auto lock = server_.lock();
        status_ = status;
        headers_ = std::move(headers);
    }
    // Requests wait at the gate until release().
    void hold() { server_.hold(); }
    void release() { server_.release(); }

    bool wait_for_requests(std::size_t n) {
        return server_.wait_until([&] { return requests_.size() >= n; });
    }
    bool wait_for_waiting(std::size_t n) {
        return server_.wait_until([&] { return waiting_ >= n; });
    }

    std::vector<Request> requests() const {
        const auto lock = server_.lock();
        return requests_;
    }
    std::vector<Envelope> envelopes() const {
        std::vector<Envelope> out;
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
    // A request counts as received once it has passed the gate; until then it counts as waiting.
    void handle(const httplib::Request& req, httplib::Response& res, test_support::GatedServer::Lock& lock) {
        ++waiting_;
        server_.changed();
        server_.pass_gate(lock);
        --waiting_;
        requests_.push_back({req.path, req.get_header_value("Host"), req.get_header_value("X-Sentry-Auth"),
                             req.get_header_value("Content-Type"), req.body});
        res.status = status_;
        for (const auto& [k, v] : headers_) res.set_header(k, v);
        res.set_content("{}", "application/json");
        server_.changed();
    }

    std::vector<Request> requests_;
    int status_ = 200;
    std::map<std::string, std::string> headers_;
    std::size_t waiting_ = 0;
    // Last, so that it stops before the state its handler records into goes away.
    test_support::GatedServer server_{test_support::GatedServer::Method::Post,
                                      [this](const httplib::Request& req, httplib::Response& res,
                                             test_support::GatedServer::Lock& lock) { handle(req, res, lock); }};
};

}  // namespace capture
