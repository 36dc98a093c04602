#include "proxy_core/watcher/watcher.hpp"

#include "proxy_core/fsutil/entry.hpp"
#include "proxy_core/util/utf8.hpp"
#include "proxy_core/util/path_text.hpp"
#include "watcher/case_fold.hpp"

#include <string>
#include <system_error>

namespace proxy_core::watcher {

namespace {

// The name as text, lowercased: bytes that are not UTF-8 become U+FFFD first (names come from
// devices and need not be UTF-8), so the match is per character, never per byte.
std::u32string lowered(std::string_view text) {
    std::u32string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) out.push_back(detail::to_lower(util::next_code_point(text, i)));
    return out;
}

}  // namespace

std::chrono::steady_clock::duration effective_poll_interval(std::chrono::steady_clock::duration requested) {
    return requested < kMinPollInterval ? std::chrono::steady_clock::duration(kMinPollInterval) : requested;
}

bool matches_pattern(std::string_view name_text, std::string_view pattern_text) {
    const std::u32string name = lowered(name_text);
    const std::u32string pattern = lowered(pattern_text);
    // Classic glob with '*' only: on a mismatch, let the last '*' swallow one more character.
    std::size_t n = 0;
    std::size_t p = 0;
    std::size_t star = std::u32string::npos;
    std::size_t resume = 0;
    while (n < name.size()) {
        if (p < pattern.size() && pattern[p] == U'*') {
            star = p++;
            resume = n;
        } else if (p < pattern.size() && pattern[p] == name[n]) {
            ++p;
            ++n;
        } else if (star != std::u32string::npos) {
            p = star + 1;
            n = ++resume;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == U'*') ++p;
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
        if (!ec && std::filesystem::is_regular_file(status) &&
            matches_any(util::path_to_utf8(entry.path().filename()), patterns)) {
            found = entry.path();
        }
#ifdef _WIN32
        // mingw-w64's std::filesystem takes Windows' links for what they point to; the platform
        // layer tells them apart.
        if (found && fsutil::entry_type(*found).value_or(fsutil::EntryType::Other) != fsutil::EntryType::Regular) {
            found.reset();
        }
#endif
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

std::vector<std::filesystem::path> list_files(std::filesystem::directory_iterator&& it,
                                              const std::vector<std::string>& patterns) {
    return list_files(it, patterns);
}

}  // namespace proxy_core::watcher
