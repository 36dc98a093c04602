#include "proxy_core/watcher/watcher.hpp"

#include <system_error>

namespace proxy_core::watcher {

namespace {

char fold(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::chrono::steady_clock::duration effective_poll_interval(std::chrono::steady_clock::duration requested) {
    return requested < kMinPollInterval ? std::chrono::steady_clock::duration(kMinPollInterval) : requested;
}

bool matches_pattern(std::string_view name, std::string_view pattern) {
    // Classic glob with '*' only: on a mismatch, let the last '*' swallow one more character.
    std::size_t n = 0;
    std::size_t p = 0;
    std::size_t star = std::string_view::npos;
    std::size_t resume = 0;
    while (n < name.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            resume = n;
        } else if (p < pattern.size() && fold(pattern[p]) == fold(name[n])) {
            ++p;
            ++n;
        } else if (star != std::string_view::npos) {
            p = star + 1;
            n = ++resume;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

bool matches_any(std::string_view name, const std::vector<std::string>& patterns) {
    for (const auto& pattern : patterns) {
        if (matches_pattern(name, pattern)) return true;
    }
    return false;
}

std::optional<std::filesystem::path> next_file(std::filesystem::directory_iterator& it,
                                               const std::vector<std::string>& patterns) {
    const std::filesystem::directory_iterator end;
    while (it != end) {
        const std::filesystem::directory_entry& entry = *it;
        std::error_code ec;
        // symlink_status: a link is never a candidate, not even one to a regular file.
        const auto status = entry.symlink_status(ec);
        std::optional<std::filesystem::path> found;
        if (!ec && std::filesystem::is_regular_file(status) && matches_any(entry.path().filename().native(), patterns)) {
            found = entry.path();
        }
        it.increment(ec);
        if (ec) it = end;  // the listing broke off: what was read so far counts
        if (found) return found;
    }
    return std::nullopt;
}

std::vector<std::filesystem::path> list_files(std::filesystem::directory_iterator& it,
                                              const std::vector<std::string>& patterns) {
    std::vector<std::filesystem::path> files;
    while (auto next = next_file(it, patterns)) files.push_back(std::move(*next));
    return files;
}

}  // namespace proxy_core::watcher
