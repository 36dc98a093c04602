// Small Windows helpers for fsutil's Windows sources: Win32 errors as errno values (the portable
// code decides on std::errc, so a full disk, an absent or an existing name is recognised alike on
// both systems), an owned handle, a file's identity, and opens that never follow a link.
//
// Links on Windows are reparse points that stand for another name: symbolic links (of files and of
// folders) and junctions. Opening with FILE_FLAG_OPEN_REPARSE_POINT opens such an entry itself;
// it then counts as a link, as lstat() would report one. Other reparse points (files of a cloud
// drive, deduplicated files) are the files themselves.
#pragma once

#include <cerrno>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include <windows.h>

#include "proxy_core/fsutil/file_identity.hpp"
#include "proxy_core/util/path_text.hpp"

namespace proxy_core::fsutil::win {

// The errno value that a Win32 error means to the portable code; EIO for those it has no use for.
int errno_of(DWORD error);
inline int last_errno() { return errno_of(::GetLastError()); }
inline std::error_code errno_code(int err) { return {err, std::generic_category()}; }

// What the directory entry itself is.
enum class Kind { Regular, Directory, Link, Other };

class Handle {
public:
    explicit Handle(HANDLE h = INVALID_HANDLE_VALUE) : h_(h) {}
    ~Handle() { reset(); }
    Handle(Handle&& o) noexcept : h_(o.release()) {}
    Handle& operator=(Handle&& o) noexcept {
        if (this != &o) {
            reset();
            h_ = o.release();
        }
        return *this;
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;

    HANDLE get() const { return h_; }
    bool valid() const { return h_ != INVALID_HANDLE_VALUE && h_ != nullptr; }
    HANDLE release() {
        HANDLE h = h_;
        h_ = INVALID_HANDLE_VALUE;
        return h;
    }
    void reset() {
        if (valid()) ::CloseHandle(h_);
        h_ = INVALID_HANDLE_VALUE;
    }

private:
    HANDLE h_;
};

// A handle kept in the int member of a portable class: 64-bit Windows gives handles that keep
// their value in 32 bits, so that they can be passed to 32-bit processes.
inline int to_int(HANDLE h) { return static_cast<int>(::HandleToLong(h)); }
inline HANDLE from_int(int fd) { return ::LongToHandle(fd); }

inline constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// The text of a path for the Windows API: a long absolute path in its \\?\ form, which lifts the
// limit of 260 characters (util::windows_long_form); every call of fsutil's and the watcher's
// Windows forms that takes a path passes it through here.
inline std::wstring api_path(const std::filesystem::path& path) { return util::windows_long_form(path.native()); }

// CreateFileW; folders open as well (backup semantics). With `no_follow` a link is opened itself.
Handle open(const std::filesystem::path& path, DWORD access, DWORD share, DWORD disposition, bool no_follow,
            DWORD flags = 0);

struct Status {
    Kind kind = Kind::Other;
    FileIdentity identity;
    DWORD attributes = 0;
};

// The status of an open handle; 0 or an errno.
int status_of(HANDLE h, Status& out);
// The status of the entry at `path` itself (a link is not followed); 0 or an errno (ENOENT when
// nothing is there, a dangling link being something).
int status_no_follow(const std::filesystem::path& path, Status& out);

// The calls of proxy_core/fsutil/win/system_calls.hpp, as set for the process: every write, flush,
// hard link and move of fsutil's Windows form goes through these. Paths are given whole; they reach
// the system in their api_path form.
BOOL write_file(HANDLE file, const void* data, DWORD size, DWORD* written);
BOOL flush_file(HANDLE file);
BOOL create_hard_link(const std::filesystem::path& link, const std::filesystem::path& existing);
BOOL move_file(const std::filesystem::path& from, const std::filesystem::path& to, DWORD flags);

// 0 or the errno of the failing WriteFile.
int write_all(HANDLE h, std::string_view bytes);

// The final path of a handle, without the "\\?\" prefix; empty when the system cannot tell.
std::filesystem::path final_path(HANDLE h);

// Removes the entry at `path` itself: a file, or a link (of a file or a folder) as the link.
// 0 or an errno; EISDIR for a real folder.
int remove_entry(const std::filesystem::path& path);

// The path's text without a NUL: the system calls would stop there and reach another name.
inline bool has_nul(const std::filesystem::path& p) { return p.native().find(L'\0') != std::wstring::npos; }

}  // namespace proxy_core::fsutil::win
