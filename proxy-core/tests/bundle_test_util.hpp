// What the bundle suites share: reading a written archive back with libzip, and setting a
// file's last-write time.
#pragma once

#include <zip.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#endif

namespace bundle_test {

struct ZipEntry {
    std::string name;
    std::string data;
    std::uint16_t method = 0;
    std::uint32_t external_attributes = 0;
    std::uint8_t opsys = 0;
    std::time_t mtime = 0;  // libzip's reading of the entry's MS-DOS date, in local time
};

// Every entry of the archive at `path`, in archive order; a failure is a test failure.
inline std::vector<ZipEntry> read_zip(const std::filesystem::path& path) {
    std::vector<ZipEntry> out;
    int error = 0;
    zip_t* archive = zip_open(test_support::utf8(path).c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &error);
    if (!archive) {
        ADD_FAILURE() << "zip_open failed with " << error;
        return out;
    }
    const zip_int64_t n = zip_get_num_entries(archive, 0);
    for (zip_uint64_t i = 0; i < static_cast<zip_uint64_t>(n); ++i) {
        zip_stat_t st;
        zip_stat_init(&st);
        if (zip_stat_index(archive, i, 0, &st) != 0) {
            ADD_FAILURE() << zip_strerror(archive);
            break;
        }
        ZipEntry e;
        e.name = st.name;
        e.method = st.comp_method;
        e.mtime = st.mtime;
        zip_file_get_external_attributes(archive, i, 0, &e.opsys, &e.external_attributes);
        e.data.resize(st.size);
        zip_file_t* f = zip_fopen_index(archive, i, 0);
        if (!f || zip_fread(f, e.data.data(), st.size) != static_cast<zip_int64_t>(st.size)) {
            ADD_FAILURE() << "entry " << e.name << " unreadable";
        }
        if (f) zip_fclose(f);
        out.push_back(std::move(e));
    }
    zip_discard(archive);
    return out;
}

inline std::vector<std::string> names(const std::vector<ZipEntry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e.name);
    return out;
}

inline void set_mtime(const std::filesystem::path& p, std::chrono::system_clock::time_point t) {
#ifdef _WIN32
    // mingw's std::filesystem sets times through the C runtime, which takes none before 1970; the
    // system's own call takes any time since 1601, in 100 ns ticks.
    constexpr long long kTicksTo1970 = 116444736000000000LL;
    const long long ticks =
        std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count() / 100 + kTicksTo1970;
    const FILETIME time{static_cast<DWORD>(ticks & 0xffffffff), static_cast<DWORD>(ticks >> 32)};
    HANDLE h = ::CreateFileW(p.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                             nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << p;
    EXPECT_TRUE(::SetFileTime(h, nullptr, nullptr, &time)) << p;
    ::CloseHandle(h);
#else
    std::filesystem::last_write_time(p, std::chrono::time_point_cast<std::filesystem::file_time_type::duration>(
                                            std::chrono::file_clock::from_sys(t)));
#endif
}

inline std::chrono::system_clock::time_point unix_time(std::int64_t seconds) {
    return std::chrono::system_clock::time_point(std::chrono::seconds(seconds));
}

}  // namespace bundle_test
