// The Windows calls through which fsutil's Windows form writes and flushes files, makes hard links
// and moves names: one set for the whole process. The seam through which tests make a folder refuse
// what shares and FAT media refuse, or a disk fill up, which Wine's folders never do (the POSIX
// form's tests use a refusing FUSE mount for the same). Each answers as its call does: FALSE, with
// the reason for GetLastError.
//
// Set while no call of fsutil runs (a test's set-up and tear-down); what the calls refuse may change
// at any time, as they decide it themselves.
#pragma once

#include <functional>

#include <windows.h>

namespace proxy_core::fsutil::win {

struct SystemCalls {
    // WriteFile(file, data, size, written, nullptr)
    std::function<BOOL(HANDLE file, const void* data, DWORD size, DWORD* written)> write_file;
    // FlushFileBuffers(file); fsutil never flushes a folder (the file system's log keeps its names).
    std::function<BOOL(HANDLE file)> flush_file_buffers;
    // CreateHardLinkW(link, existing, nullptr), paths as the API takes them (\\?\ form when long)
    std::function<BOOL(const wchar_t* link, const wchar_t* existing)> create_hard_link;
    // MoveFileExW(from, to, flags)
    std::function<BOOL(const wchar_t* from, const wchar_t* to, DWORD flags)> move_file;
};

// The system's own calls.
SystemCalls system_calls();
// Every later call of fsutil's Windows form goes through `calls`.
void set_system_calls(SystemCalls calls);

}  // namespace proxy_core::fsutil::win
