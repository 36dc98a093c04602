#include "fsutil/win/win.hpp"

#include <io.h>

#include "proxy_core/fsutil/error.hpp"
#include "proxy_core/fsutil/write_ops.hpp"
#include "proxy_core/util/path_text.hpp"
#include "proxy_core/util/system_error.hpp"

namespace proxy_core::fsutil {

namespace win {

// One table for the whole program, so that the file layer and the texts staff see agree.
int errno_of(DWORD error) { return util::errno_of_win32(static_cast<int>(error)); }

namespace {

// Windows answers a name beneath a file as it answers one in a missing folder ("path not found").
// The POSIX form tells the two apart ("not a directory"), and callers that take a missing file for
// "nothing there yet" (the starting configuration, an empty queue) must not take a file standing in
// a folder's place for it: the nearest ancestor that exists decides.
DWORD path_not_found_or_not_a_folder(const std::filesystem::path& path) {
    std::filesystem::path at = path.parent_path();
    for (int depth = 0; depth < 256 && !at.empty(); ++depth) {
        const DWORD attributes = ::GetFileAttributesW(win::api_path(at).c_str());
        if (attributes != INVALID_FILE_ATTRIBUTES) {
            return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? ERROR_PATH_NOT_FOUND : ERROR_DIRECTORY;
        }
        std::filesystem::path up = at.parent_path();
        if (up == at) break;
        at = std::move(up);
    }
    return ERROR_PATH_NOT_FOUND;
}

}  // namespace

Handle open(const std::filesystem::path& path, DWORD access, DWORD share, DWORD disposition, bool no_follow,
            DWORD flags) {
    flags |= FILE_FLAG_BACKUP_SEMANTICS;
    if (no_follow) flags |= FILE_FLAG_OPEN_REPARSE_POINT;
    Handle h(::CreateFileW(win::api_path(path).c_str(), access, share, nullptr, disposition, flags, nullptr));
    if (!h.valid() && ::GetLastError() == ERROR_PATH_NOT_FOUND) ::SetLastError(path_not_found_or_not_a_folder(path));
    return h;
}

namespace {

std::int64_t unix_ns(const FILETIME& t) {
    // 100 ns steps since 1601.
    const std::int64_t ticks = (static_cast<std::int64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
    return (ticks - 116'444'736'000'000'000LL) * 100;
}

}  // namespace

int status_of(HANDLE h, Status& out) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(h, &info)) return last_errno();
    out.attributes = info.dwFileAttributes;
    out.identity = FileIdentity{
        info.dwVolumeSerialNumber, (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow,
        (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow, unix_ns(info.ftLastWriteTime)};
    bool link = false;
    if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
        FILE_ATTRIBUTE_TAG_INFO tag{};
        // A tag that cannot be read: take the entry for a link, the careful answer.
        link = !::GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag, sizeof tag) ||
               IsReparseTagNameSurrogate(tag.ReparseTag);
    }
    if (link) {
        out.kind = Kind::Link;
    } else if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
        out.kind = Kind::Directory;
    } else if (::GetFileType(h) == FILE_TYPE_DISK) {
        out.kind = Kind::Regular;
    } else {
        out.kind = Kind::Other;
    }
    return 0;
}

int status_no_follow(const std::filesystem::path& path, Status& out) {
    if (has_nul(path)) return EINVAL;
    Handle h = open(path, FILE_READ_ATTRIBUTES, kShareAll, OPEN_EXISTING, true);
    if (!h.valid()) return last_errno();
    return status_of(h.get(), out);
}

int write_all(HANDLE h, std::string_view bytes) {
    while (!bytes.empty()) {
        const DWORD chunk = bytes.size() > (1u << 30) ? (1u << 30) : static_cast<DWORD>(bytes.size());
        DWORD written = 0;
        if (!write_file(h, bytes.data(), chunk, &written)) return last_errno();
        if (written == 0) return ENOSPC;
        bytes.remove_prefix(written);
    }
    return 0;
}

std::filesystem::path final_path(HANDLE h) {
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = ::GetFinalPathNameByHandleW(h, buffer.data(), static_cast<DWORD>(buffer.size()),
                                                    FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
        if (n == 0) return {};
        if (n < buffer.size()) {
            buffer.resize(n);
            break;
        }
        buffer.resize(n + 1);
    }
    if (buffer.starts_with(L"\\\\?\\UNC\\")) return L"\\\\" + buffer.substr(8);
    if (buffer.starts_with(L"\\\\?\\")) return buffer.substr(4);
    return buffer;
}

int remove_entry(const std::filesystem::path& path) {
    Status st;
    if (const int err = status_no_follow(path, st)) return err;
    if (st.kind == Kind::Directory) return EISDIR;
    const bool folder_link = st.kind == Kind::Link && (st.attributes & FILE_ATTRIBUTE_DIRECTORY);
    const std::wstring at = api_path(path);
    const auto remove = [&] { return folder_link ? ::RemoveDirectoryW(at.c_str()) : ::DeleteFileW(at.c_str()); };
    if (remove()) return 0;
    DWORD error = ::GetLastError();
    // POSIX removes a read-only file (the mode guards the content, not the name in its folder);
    // Windows refuses it, and devices do write their results read-only. The attribute goes first;
    // should the removal still fail, the file gets its attributes back.
    constexpr DWORD kSettable = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                                FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_TEMPORARY | FILE_ATTRIBUTE_OFFLINE |
                                FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
    if (error == ERROR_ACCESS_DENIED && (st.attributes & FILE_ATTRIBUTE_READONLY)) {
        const DWORD kept = st.attributes & kSettable;
        const DWORD writable = kept & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY);
        if (::SetFileAttributesW(at.c_str(), writable == 0 ? FILE_ATTRIBUTE_NORMAL : writable)) {
            if (remove()) return 0;
            error = ::GetLastError();
            ::SetFileAttributesW(at.c_str(), kept);
        }
    }
    return errno_of(error);
}

}  // namespace win

// The seam's system form on Windows. The descriptors are the C runtime's (over a handle); the
// folder arguments of link and rename are unused, the names being whole paths in UTF-8. A rename
// with flags (the no-replace one) never replaces: MoveFileExW without MOVEFILE_REPLACE_EXISTING
// refuses an existing target, which is Windows' own no-replace move on every file system. All four
// go through the process's system calls (system_calls.hpp).
WriteOps system_write_ops() {
    return WriteOps{
        [](int fd, const void* data, std::size_t size) -> std::ptrdiff_t {
            const auto h = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
            if (h == INVALID_HANDLE_VALUE) {
                errno = EBADF;
                return -1;
            }
            DWORD written = 0;
            if (!win::write_file(h, data, size > (1u << 30) ? (1u << 30) : static_cast<DWORD>(size), &written)) {
                errno = win::last_errno();
                return -1;
            }
            return written;
        },
        [](int fd) {
            const auto h = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
            if (h != INVALID_HANDLE_VALUE && win::flush_file(h)) return 0;
            errno = h == INVALID_HANDLE_VALUE ? EBADF : win::last_errno();
            return -1;
        },
        [](int, const char* from, int, const char* to) {
            if (win::create_hard_link(util::path_from_utf8(to), util::path_from_utf8(from))) return 0;
            errno = win::last_errno();
            return -1;
        },
        [](int, const char* from, int, const char* to, unsigned flags) {
            const DWORD how = MOVEFILE_WRITE_THROUGH | (flags == 0 ? MOVEFILE_REPLACE_EXISTING : 0);
            if (win::move_file(util::path_from_utf8(from), util::path_from_utf8(to), how)) return 0;
            errno = win::last_errno();
            return -1;
        },
    };
}

}  // namespace proxy_core::fsutil
