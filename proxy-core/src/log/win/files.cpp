// The operating-system calls of the logging facility on Windows: a file's creation time for
// pruning (NTFS keeps one for every file) and opening the day's file for appending.
#include <cstdio>
#include <share.h>
#include <system_error>

#include <windows.h>

#include "log/files.hpp"
#include "proxy_core/log/file_writer.hpp"

namespace proxy_core::log {

std::optional<CreationTime> creation_time(const std::filesystem::path& file) {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!::GetFileAttributesExW(file.c_str(), GetFileExInfoStandard, &data)) return std::nullopt;
    const auto ns = [](const FILETIME& t) {
        const std::int64_t ticks = (static_cast<std::int64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
        return std::chrono::nanoseconds((ticks - 116'444'736'000'000'000LL) * 100);  // 100 ns since 1601
    };
    const FILETIME& born = data.ftCreationTime;
    if (born.dwHighDateTime != 0 || born.dwLowDateTime != 0) return CreationTime{ns(born), true};
    return CreationTime{ns(data.ftLastWriteTime), false};
}

std::FILE* open_for_append(const std::filesystem::path& file, std::string& error) {
    // Shared for reading and writing, so that the file can be read (the diagnostics bundle) while
    // the program writes to it.
    std::FILE* out = ::_wfsopen(file.c_str(), L"ab", _SH_DENYNO);
    if (!out) {
        error = std::error_code(errno, std::generic_category()).message();
        return nullptr;
    }
    std::setvbuf(out, nullptr, _IONBF, 0);
    return out;
}

bool is_link(const std::filesystem::path& path) {
    WIN32_FIND_DATAW data{};
    HANDLE find = ::FindFirstFileExW(path.c_str(), FindExInfoBasic, &data, FindExSearchNameMatch, nullptr, 0);
    if (find == INVALID_HANDLE_VALUE) return false;
    ::FindClose(find);
    // For a reparse point, dwReserved0 holds its tag; links and junctions are name surrogates.
    return (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) && IsReparseTagNameSurrogate(data.dwReserved0);
}

}  // namespace proxy_core::log
