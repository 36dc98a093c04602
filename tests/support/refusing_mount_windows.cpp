// The refusing folder of refusing_mount.hpp, Windows form: the seam of fsutil's Windows form and
// SQLite's WriteFile, set for the process while the fixture lives.
#include "test_support/refusing_mount.hpp"

#include <windows.h>

#include <sqlite3.h>

#include <algorithm>
#include <cwctype>
#include <mutex>
#include <string>
#include <system_error>

#include "proxy_core/fsutil/win/system_calls.hpp"

namespace test_support {
namespace {

namespace fs = std::filesystem;
namespace win = proxy_core::fsutil::win;

// One refusing folder for the process: the seam is the process's.
struct Refusals {
    std::mutex mutex;
    bool active = false;
    RefusingOptions options;
    std::uint64_t written = 0;  // since the options were set
    std::wstring root;          // the folder's final path, folded, with a closing backslash
};

Refusals& refusals() {
    static Refusals r;
    return r;
}

// A path's text as compared here: without the \\?\ prefixes, backslashes only, in lower case.
std::wstring folded(std::wstring p) {
    if (p.starts_with(L"\\\\?\\UNC\\")) {
        p = L"\\\\" + p.substr(8);
    } else if (p.starts_with(L"\\\\?\\")) {
        p = p.substr(4);
    }
    std::replace(p.begin(), p.end(), L'/', L'\\');
    std::transform(p.begin(), p.end(), p.begin(), [](wchar_t c) { return static_cast<wchar_t>(std::towlower(c)); });
    return p;
}

std::wstring final_path(HANDLE h) {
    std::wstring buffer(1024, L'\0');
    const DWORD n = ::GetFinalPathNameByHandleW(h, buffer.data(), static_cast<DWORD>(buffer.size()),
                                                FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n == 0 || n >= buffer.size()) return {};
    buffer.resize(n);
    return folded(buffer);
}

std::wstring final_path_of(const fs::path& p) {
    HANDLE h = ::CreateFileW(p.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                             nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return {};
    std::wstring out = final_path(h);
    ::CloseHandle(h);
    return out;
}

bool within(const std::wstring& path, const std::wstring& root) {
    return !path.empty() && (path.starts_with(root) || path + L'\\' == root);
}

// Whether the open file or folder lies in the refusing folder.
bool beneath(HANDLE h, const std::wstring& root) { return within(final_path(h), root); }

// Whether the (perhaps not yet existing) entry at `p` lies in the refusing folder: its folder decides.
bool beneath(const wchar_t* p, const std::wstring& root) {
    const fs::path entry(p);
    return within(final_path_of(entry.parent_path()), root);
}

// How much of a write of `size` bytes beneath the folder the budget lets through; 0 when the disk
// is full.
DWORD allowed(DWORD size) {
    Refusals& r = refusals();
    std::lock_guard lock(r.mutex);
    if (!r.options.space_budget) return size;
    const std::uint64_t left = *r.options.space_budget > r.written ? *r.options.space_budget - r.written : 0;
    return static_cast<DWORD>(std::min<std::uint64_t>(size, left));
}

void count_written(DWORD n) {
    Refusals& r = refusals();
    std::lock_guard lock(r.mutex);
    r.written += n;
}

std::wstring root_now() {
    Refusals& r = refusals();
    std::lock_guard lock(r.mutex);
    return r.root;
}

RefusingOptions options_now() {
    Refusals& r = refusals();
    std::lock_guard lock(r.mutex);
    return r.options;
}

template <typename Write>
BOOL write_within_budget(HANDLE h, DWORD size, DWORD* written, Write&& write) {
    if (!beneath(h, root_now())) return write(size);
    const DWORD n = allowed(size);
    if (n == 0 && size > 0) {
        if (written) *written = 0;
        ::SetLastError(ERROR_DISK_FULL);
        return FALSE;
    }
    const BOOL ok = write(n);
    if (ok && written) count_written(*written);
    return ok;
}

// SQLite's WriteFile: its win32 file layer answers ERROR_DISK_FULL with SQLITE_FULL.
BOOL WINAPI sqlite_write_file(HANDLE h, LPCVOID data, DWORD size, LPDWORD written, LPOVERLAPPED overlapped) {
    return write_within_budget(h, size, written, [&](DWORD n) { return ::WriteFile(h, data, n, written, overlapped); });
}

sqlite3_vfs* sqlite_files() { return sqlite3_vfs_find("win32"); }

win::SystemCalls refusing_calls() {
    win::SystemCalls calls = win::system_calls();
    calls.write_file = [sys = calls.write_file](HANDLE h, const void* data, DWORD size, DWORD* written) {
        return write_within_budget(h, size, written, [&](DWORD n) { return sys(h, data, n, written); });
    };
    calls.flush_file_buffers = [sys = calls.flush_file_buffers](HANDLE h) {
        BY_HANDLE_FILE_INFORMATION info{};
        if (options_now().refuse_dir_fsync && ::GetFileInformationByHandle(h, &info) &&
            (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) && beneath(h, root_now())) {
            ::SetLastError(ERROR_INVALID_FUNCTION);
            return FALSE;
        }
        return sys(h);
    };
    calls.create_hard_link = [sys = calls.create_hard_link](const wchar_t* link, const wchar_t* existing) {
        if (beneath(link, root_now())) {
            const RefusingOptions o = options_now();
            if (o.refuse_link) {
                ::SetLastError(ERROR_NOT_SUPPORTED);
                return FALSE;
            }
            if (allowed(1) == 0) {
                ::SetLastError(ERROR_DISK_FULL);
                return FALSE;
            }
        }
        return sys(link, existing);
    };
    return calls;
}

}  // namespace

RefusingMount::RefusingMount(fs::path mountpoint, fs::path backing)
    : mountpoint_(std::move(mountpoint)), backing_(std::move(backing)) {}

std::expected<std::unique_ptr<RefusingMount>, std::string> RefusingMount::mount(fs::path mountpoint, fs::path,
                                                                                RefusingOptions options) {
    std::error_code ec;
    fs::create_directories(mountpoint, ec);
    if (ec) return std::unexpected("cannot create " + mountpoint.string() + ": " + ec.message());
    const fs::path folder = fs::absolute(mountpoint).lexically_normal();
    const std::wstring root = final_path_of(folder);
    if (root.empty()) return std::unexpected("cannot tell the final path of " + folder.string());
    sqlite3_vfs* files = sqlite_files();
    if (files == nullptr || files->xSetSystemCall == nullptr) {
        return std::unexpected(std::string("SQLite has no win32 file layer to refuse writes in"));
    }
    {
        Refusals& r = refusals();
        std::lock_guard lock(r.mutex);
        if (r.active) return std::unexpected(std::string("a refusing folder is already set for this process"));
        r.active = true;
        r.root = root + L'\\';
        r.options = options;
        r.written = 0;
    }
    win::set_system_calls(refusing_calls());
    // SQLite's own type for a system call; void (*)(void) stands for any function.
    files->xSetSystemCall(files, "WriteFile", reinterpret_cast<sqlite3_syscall_ptr>(&sqlite_write_file));
    return std::unique_ptr<RefusingMount>(new RefusingMount(folder, folder));
}

void RefusingMount::set_options(const RefusingOptions& options) {
    Refusals& r = refusals();
    std::lock_guard lock(r.mutex);
    r.options = options;
    r.written = 0;
}

RefusingMount::~RefusingMount() {
    if (sqlite3_vfs* files = sqlite_files()) files->xSetSystemCall(files, "WriteFile", nullptr);
    win::set_system_calls(win::system_calls());
    Refusals& r = refusals();
    std::lock_guard lock(r.mutex);
    r.active = false;
    r.root.clear();
    r.options = RefusingOptions{};
    r.written = 0;
}

}  // namespace test_support
