// What the updater's tests share: signing keys made with libsodium in the test (the program has no
// private key anywhere), signature files in the minisign format, a manifest writer and a stand-in
// update server on 127.0.0.1 that answers each path as the test sets it and records the requests.
#pragma once

#include <sodium.h>

#include <array>
#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "proxy_core/event_log/event_log.hpp"
#include "test_support/gated_server.hpp"
#include "test_support/temp_dir.hpp"
#include "velmor_daveziz_lib/config/program_version.hpp"
#include "velmor_daveziz_lib/updater/check.hpp"
#include "velmor_daveziz_lib/updater/minisign.hpp"
#include "velmor_daveziz_lib/updater/updater.hpp"

namespace update_test {

inline constexpr std::chrono::seconds kPatience = test_support::kPatience;

inline std::span<const unsigned char> bytes_of(std::string_view s) {
    return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
}

// A program file as an update package: some bytes and the version record the program carries.
inline std::string program_package(std::string_view version, std::string_view body = "programm") {
    std::string out(body);
    out += '\0';
    out += velmor_daveziz_lib::config::kProgramVersionTag;
    out += version;
    out += '\0';
    return out;
}

class TestKey {
public:
    TestKey() {
        EXPECT_GE(sodium_init(), 0);
        crypto_sign_keypair(public_key_.data(), secret_key_.data());
        randombytes_buf(key_id_.data(), key_id_.size());
    }

    // The public-key file, Base64-encoded as the update key setting holds it.
    std::string setting() const {
        std::string raw = "Ed";
        raw.append(reinterpret_cast<const char*>(key_id_.data()), key_id_.size());
        raw.append(reinterpret_cast<const char*>(public_key_.data()), public_key_.size());
        const std::string file = "untrusted comment: minisign public key test\n" +
                                 velmor_daveziz_lib::updater::minisign::encode_base64(bytes_of(raw)) + "\n";
        return velmor_daveziz_lib::updater::minisign::encode_base64(bytes_of(file));
    }

    // A signature file over `package`; "ED" signs its BLAKE2b-512 hash, "Ed" the bytes.
    std::string sign(std::string_view package, bool prehashed = true,
                     std::string_view trusted_comment = "timestamp:1700000000\tfile:staged.bin") const {
        std::array<unsigned char, 64> hash{};
        std::span<const unsigned char> message = bytes_of(package);
        if (prehashed) {
            crypto_generichash(hash.data(), hash.size(), message.data(), message.size(), nullptr, 0);
            message = hash;
        }
        std::array<unsigned char, 64> sig{};
        crypto_sign_detached(sig.data(), nullptr, message.data(), message.size(), secret_key_.data());
        std::string line = prehashed ? "ED" : "Ed";
        line.append(reinterpret_cast<const char*>(key_id_.data()), key_id_.size());
        line.append(reinterpret_cast<const char*>(sig.data()), sig.size());
        std::vector<unsigned char> global(sig.begin(), sig.end());
        global.insert(global.end(), trusted_comment.begin(), trusted_comment.end());
        std::array<unsigned char, 64> global_sig{};
        crypto_sign_detached(global_sig.data(), nullptr, global.data(), global.size(), secret_key_.data());
        namespace ms = velmor_daveziz_lib::updater::minisign;
        return fmt::format("untrusted comment: signature from test key\n{}\ntrusted comment: {}\n{}\n",
                           ms::encode_base64(bytes_of(line)), trusted_comment, ms::encode_base64(global_sig));
    }

    // The same key pair under another key id: its signatures verify but name a foreign key.
    TestKey with_other_id() const {
        TestKey other = *this;
        other.key_id_[0] ^= 0xff;
        return other;
    }

private:
    std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> public_key_{};
    std::array<unsigned char, crypto_sign_SECRETKEYBYTES> secret_key_{};
    std::array<unsigned char, 8> key_id_{};
};

// A manifest offering `version` at `url`, in the `platforms` form or with url and signature at the
// top level.
inline std::string manifest(std::string_view version, std::string_view url, std::string_view signature_file,
                            bool platforms_form = true) {
    namespace ms = velmor_daveziz_lib::updater::minisign;
    const std::string signature = ms::encode_base64(bytes_of(signature_file));
    nlohmann::json m = {{"version", version}, {"notes", "Fehlerbehebungen"}, {"pub_date", "2024-05-01T10:00:00Z"}};
    if (platforms_form) {
        m["platforms"] = {{velmor_daveziz_lib::updater::platform_key(), {{"url", url}, {"signature", signature}}},
                          {"windows-x86_64", {{"url", "https://example.invalid/x.msi"}, {"signature", "eA=="}}}};
    } else {
        m["url"] = url;
        m["signature"] = signature;
    }
    return m.dump();
}

class UpdateServer {
public:
    struct Answer {
        int status = 200;
        std::string body;
        std::string content_type = "application/json";
    };

    std::string base() const { return server_.base(); }
    std::string url(std::string_view path) const { return base() + std::string(path); }
    // The request path of a channel's manifest, as this build resolves it.
    static std::string manifest_path(std::string_view channel) {
        return fmt::format("/daveziz/pointer-{}-linux-{}/current/latest.json", channel,
                           velmor_daveziz_lib::updater::build_arch());
    }

    // Unset paths answer 404.
    void answer(std::string path, Answer answer) {
        const auto lock = server_.lock();
        answers_[std::move(path)] = std::move(answer);
    }
    void offer(std::string_view channel, std::string_view version, std::string_view package,
               std::string_view signature_file, bool platforms_form = true) {
        const std::string package_path = fmt::format("/packages/{}.bin", version);
        answer(package_path, {200, std::string(package), "application/octet-stream"});
        answer(manifest_path(channel), {200, manifest(version, url(package_path), signature_file, platforms_form)});
    }

    // Requests wait at the gate until release().
    void hold() { server_.hold(); }
    void release() { server_.release(); }

    std::vector<std::string> requests() const {
        const auto lock = server_.lock();
        return requests_;
    }
    bool wait_for_requests(std::size_t n) {
        return server_.wait_until([&] { return requests_.size() >= n; });
    }

private:
    // A request counts as received on arrival, before the gate.
    void handle(const httplib::Request& req, httplib::Response& res, test_support::GatedServer::Lock& lock) {
        requests_.push_back(req.path);
        server_.changed();
        server_.pass_gate(lock);
        const auto it = answers_.find(req.path);
        if (it == answers_.end()) {
            res.status = 404;
            return;
        }
        res.status = it->second.status;
        if (!it->second.body.empty()) res.set_content(it->second.body, it->second.content_type.c_str());
    }

    std::map<std::string, Answer> answers_;
    std::vector<std::string> requests_;
    // Last, so that it stops before the state its handler reads and records goes away.
    test_support::GatedServer server_{test_support::GatedServer::Method::Get,
                                      [this](const httplib::Request& req, httplib::Response& res,
                                             test_support::GatedServer::Lock& lock) { handle(req, res, lock); }};
};

// One program's worth of update state: a data directory, the activity log, the status slot, the
// check flag, a recording installer and restart, a test key and the update server.
struct Harness {
    test_support::TempDir dir{"velmor-updater"};
    proxy_core::util::ManualClock clock{std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000))};
    proxy_core::event_log::EventLog activities;
    velmor_daveziz_lib::updater::StatusSlot status;
    std::atomic<bool> check_running{false};
    velmor_daveziz_lib::updater::RecordingInstaller installer;
    std::atomic<int> restarts{0};
    TestKey key;
    UpdateServer server;
    velmor_daveziz_lib::updater::Context ctx{
        .data_dir = dir.path(),
        .app_version = "1.0.0",
        .activities = activities,
        .status = status,
        .check_running = check_running,
        .installer = installer,
        .restart = [this] { ++restarts; },
        .settings = settings(),
        .clock = clock,
    };

    velmor_daveziz_lib::updater::Settings settings() const {
        velmor_daveziz_lib::updater::Settings s;
        s.endpoint_base = server.base();
        s.update_key = key.setting();
        return s;
    }

    // The activities so far as "code: message", oldest first.
    std::vector<std::string> recorded() const {
        std::vector<std::string> out;
        for (const auto& e : activities.recent(500)) {
            EXPECT_FALSE(e.tenant_id.has_value()) << e.code;
            out.push_back(e.code + ": " + e.message);
        }
        return out;
    }
    std::string stable_url() const { return velmor_daveziz_lib::updater::update_endpoint_url(server.base(), "stable"); }
    // The context with another installer in place of the recording one.
    velmor_daveziz_lib::updater::Context with_installer(velmor_daveziz_lib::updater::Installer& other) {
        velmor_daveziz_lib::updater::Context c{
            .data_dir = ctx.data_dir,
            .app_version = ctx.app_version,
            .activities = activities,
            .status = status,
            .check_running = check_running,
            .installer = other,
            .restart = ctx.restart,
            .settings = ctx.settings,
            .clock = clock,
        };
        return c;
    }
    // Stages `version` as if a check had downloaded it.
    void stage(std::string_view version, std::string_view package, bool install_failed = false,
               std::string_view channel = "stable") {
        ASSERT_TRUE(velmor_daveziz_lib::updater::stage_update(
            dir.path(), {std::string(version), std::string(channel), 5, install_failed}, package, key.sign(package)));
    }
};

}  // namespace update_test
