// Shared pieces of the GDT result-side suites: a small runtime, GDT files made from fields, and a
// capture of the process-wide logger.
#pragma once

#include "test_support/platform.hpp"
#include "proxy_core/async/mailbox.hpp"
#include "proxy_core/connectors/device_result.hpp"
#include "proxy_core/connectors/gdt/attachments.hpp"
#include "proxy_core/connectors/gdt/disposal.hpp"
#include "proxy_core/log/recording_sink.hpp"

#include "gdt/encoding.hpp"
#include "gdt/parser.hpp"
#include "support/async_runtime.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <fstream>
#include <future>
#include <iterator>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace gdt_test {

using namespace std::chrono_literals;

using async_test::kPatience;

// The GDT suites run on three workers.
class Runtime : public async_test::Runtime {
public:
    explicit Runtime(int threads = 3) : async_test::Runtime(threads) {}
};

using Fields = std::vector<std::pair<std::uint16_t, std::string>>;

// A GDT file of these fields (UTF-8 texts, written in `charset`).
inline std::string gdt_bytes(const Fields& fields, gdt::encoding::GdtCharset charset) {
    std::string out;
    for (const auto& [id, text] : fields) {
        auto line = gdt::parser::write_line(id, gdt::encoding::encode(charset, text));
        EXPECT_TRUE(line.has_value());
        if (line) out += *line;
    }
    return out;
}

inline void write_bytes(const std::filesystem::path& p, std::string_view bytes) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string read_bytes(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

inline std::vector<std::string> names_in(const std::filesystem::path& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec))
        names.push_back(test_support::utf8(entry.path().filename()));
    std::sort(names.begin(), names.end());
    return names;
}

// One event of the process-wide logger as the suites look at it.
struct LogLine {
    proxy_core::log::Level level;
    std::string target;
    std::string message;
    std::vector<std::pair<std::string, proxy_core::log::Value>> fields;
    std::string span;  // the innermost span it was written in, "" outside any

    // A field's bare text; "<none>" when it is missing.
    std::string field(std::string_view key) const {
        for (const auto& [k, v] : fields)
            if (k == key) return v.text();
        return "<none>";
    }
    // A field as the log line shows it (texts quoted).
    std::string shown(std::string_view key) const {
        for (const auto& [k, v] : fields)
            if (k == key) return v.formatted();
        return "<none>";
    }
};

// The process-wide logger while it lives, recording every event.
class LogCapture {
public:
    std::vector<LogLine> lines() const {
        std::vector<LogLine> out;
        for (const auto& event : capture_.events()) {
            LogLine line{event.level,
                         event.target,
                         event.message,
                         {},
                         event.spans.empty() ? std::string() : event.spans.back().name};
            for (const auto& f : event.fields) line.fields.emplace_back(f.name, f.value);
            out.push_back(std::move(line));
        }
        return out;
    }
    std::vector<LogLine> warnings() const {
        std::vector<LogLine> out;
        for (auto& l : lines())
            if (l.level == proxy_core::log::Level::Warn) out.push_back(l);
        return out;
    }
    void clear() { capture_.sink().clear(); }
    // Whether some line's message begins with `prefix`.
    bool has(std::string_view prefix) const {
        for (const auto& l : lines())
            if (l.message.starts_with(prefix)) return true;
        return false;
    }
    proxy_core::log::CaptureLogs& capture() { return capture_; }

private:
    proxy_core::log::CaptureLogs capture_;
};

// Sets the promise when the scope ends, however a test ends, so that no pool thread that waits on
// it waits for ever.
struct ReleaseOnExit {
    std::promise<void>& p;
    ~ReleaseOnExit() {
        try {
            p.set_value();
        } catch (const std::future_error&) {
        }
    }
};

// Waits in the test thread until `pred` holds; fails the test instead of hanging.
inline bool eventually(const std::function<bool()>& pred) {
    const auto until = std::chrono::steady_clock::now() + kPatience;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// The next result a run loop hands over.
inline asio::awaitable<std::expected<proxy_core::connectors::DeviceResult, proxy_core::async::AsyncError>> next_result(
    proxy_core::async::Receiver<proxy_core::connectors::DeviceResult>& rx) {
    co_return co_await rx.receive();
}

}  // namespace gdt_test
