// Shared pieces of the GDT result-side suites: a small runtime, GDT files made from fields, and a
// log sink that keeps what it was given.
#pragma once

#include "proxy_core/connectors/gdt/attachments.hpp"

#include "gdt/encoding.hpp"
#include "gdt/parser.hpp"
#include "support/async_runtime.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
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
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

struct LogLine {
    proxy_core::connectors::gdt::LogLevel level;
    std::string target;
    std::string message;
    std::vector<std::pair<std::string, std::string>> fields;
    std::string span;

    std::string field(std::string_view key) const {
        for (const auto& [k, v] : fields)
            if (k == key) return v;
        return "<none>";
    }
};

class LogCapture {
public:
    proxy_core::connectors::gdt::LogSink sink() {
        return [this](const proxy_core::connectors::gdt::LogRecord& record) {
            LogLine line{record.level, std::string(record.target), std::string(record.message), {},
                         std::string(record.span)};
            for (const auto& f : record.fields) line.fields.emplace_back(std::string(f.key), f.value);
            std::lock_guard lock(mutex_);
            lines_.push_back(std::move(line));
        };
    }
    std::vector<LogLine> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    std::vector<LogLine> warnings() const {
        std::vector<LogLine> out;
        for (auto& l : lines())
            if (l.level == proxy_core::connectors::gdt::LogLevel::Warning) out.push_back(l);
        return out;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        lines_.clear();
    }
    // Whether some line's message begins with `prefix`.
    bool has(std::string_view prefix) const {
        for (const auto& l : lines())
            if (l.message.starts_with(prefix)) return true;
        return false;
    }

private:
    mutable std::mutex mutex_;
    std::vector<LogLine> lines_;
};

}  // namespace gdt_test
