/*
 * Routes fsutil's writes, flushes, hard links and moves through one replaceable, process-wide
 * table of functions. Each wrapper takes the current table from in_force() and calls through it,
 * after putting any paths into their api_path form. A mutex guards the shared pointer only, so the
 * system calls themselves run unlocked and may overlap.
 */
#include "proxy_core/fsutil/win/system_calls.hpp"

#include <memory>
#include <mutex>
#include <utility>

#include "fsutil/win/win.hpp"

namespace proxy_core::fsutil::win {

namespace {

std::mutex calls_mutex;
std::shared_ptr<const SystemCalls> installed;

// The set in force; a call that began keeps its set even when a test puts another in place.
std::shared_ptr<const SystemCalls> in_force() {
    std::lock_guard lock(calls_mutex);
    // Filled on first use, unless set_system_calls came first; system_calls() takes no lock, so
    // calling it with the mutex held cannot deadlock.
    if (!installed) installed = std::make_shared<const SystemCalls>(system_calls());
    return installed;
}

}  // namespace

SystemCalls system_calls() {
    return SystemCalls{
        [](HANDLE file, const void* data, DWORD size, DWORD* written) {
            return ::WriteFile(file, data, size, written, nullptr);
        },
        [](HANDLE file) { return ::FlushFileBuffers(file); },
        [](const wchar_t* link, const wchar_t* existing) { return ::CreateHardLinkW(link, existing, nullptr); },
        [](const wchar_t* from, const wchar_t* to, DWORD flags) { return ::MoveFileExW(from, to, flags); },
    };
}

void set_system_calls(SystemCalls calls) {
    // Built before locking, so the mutex is not held during the allocation.
    auto next = std::make_shared<const SystemCalls>(std::move(calls));
    std::lock_guard lock(calls_mutex);
    installed = std::move(next);
}

BOOL write_file(HANDLE file, const void* data, DWORD size, DWORD* written) {
    return in_force()->write_file(file, data, size, written);
}

BOOL flush_file(HANDLE file) { return in_force()->flush_file_buffers(file); }

BOOL create_hard_link(const std::filesystem::path& link, const std::filesystem::path& existing) {
    // The temporary strings and the shared pointer live until the full expression ends, so both
    // names and the table outlast the call.
    return in_force()->create_hard_link(api_path(link).c_str(), api_path(existing).c_str());
}

BOOL move_file(const std::filesystem::path& from, const std::filesystem::path& to, DWORD flags) {
    return in_force()->move_file(api_path(from).c_str(), api_path(to).c_str(), flags);
}

}  // namespace proxy_core::fsutil::win
