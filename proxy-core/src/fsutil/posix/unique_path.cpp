#include "proxy_core/fsutil/unique_path.hpp"

#include <chrono>
#include <string>

#include <fmt/format.h>
#include <sys/stat.h>

#include "proxy_core/util/utf8.hpp"

namespace proxy_core::fsutil {

namespace {

// Any directory entry counts, a dangling link too: a move or exclusive create onto it would fail.
// A path whose state can't be learned counts as free, so the search always ends; the following
// create or move then reports the real error.
bool entry_exists(const std::filesystem::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0;
}

}  // namespace

std::uint64_t unix_millis(const util::Clock& clock) {
    const auto since = clock.wall().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::filesystem::path unique_path(const std::filesystem::path& dir, const std::filesystem::path& name,
                                  const util::Clock& clock) {
    std::filesystem::path first = dir / name;
    if (!entry_exists(first)) return first;

    const std::string text = util::to_valid_utf8(name.native());
    const auto dot = text.rfind('.');
    const std::string stem = dot == std::string::npos ? text : text.substr(0, dot);
    const std::string extension = dot == std::string::npos ? std::string() : text.substr(dot);
    const std::uint64_t ms = unix_millis(clock);
    for (std::uint64_t n = 0;; ++n) {
        std::filesystem::path candidate = dir / fmt::format("{}_{}_{}{}", stem, ms, n, extension);
        if (!entry_exists(candidate)) return candidate;
    }
}

}  // namespace proxy_core::fsutil
