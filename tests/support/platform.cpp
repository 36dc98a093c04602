/*
 * Makes symbolic links for tests and tells whether this machine can make them. On Windows both
 * link functions go through one helper, which throws filesystem_error when the call fails or
 * leaves no link behind; elsewhere std::filesystem does the work and throws on failure. The
 * Windows answer on support comes from a probe link made in the temporary folder, elsewhere it is
 * fixed.
 */
#include "test_support/platform.hpp"

#include <system_error>

#ifdef _WIN32
#include <windows.h>
#endif

namespace test_support {

#ifdef _WIN32

namespace {

void link_with(const std::filesystem::path& target, const std::filesystem::path& link, DWORD flags) {
    // SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE (0x2): no administrator needed in developer mode.
    if (!::CreateSymbolicLinkW(link.c_str(), target.c_str(), flags | 0x2)) {
        throw std::filesystem::filesystem_error(
            "create_symlink", target, link,
            std::error_code(static_cast<int>(::GetLastError()), std::system_category()));
    }
    // Wine 8's CreateSymbolicLinkW reports success and makes nothing: a test that goes on would
    // test a missing file instead of a link.
    if (::GetFileAttributesW(link.c_str()) == INVALID_FILE_ATTRIBUTES) {
        throw std::filesystem::filesystem_error(
            running_under_wine() ? "Wine makes no symbolic links (CreateSymbolicLinkW reports success, makes nothing)"
                                 : "create_symlink made no link",
            target, link, std::make_error_code(std::errc::operation_not_supported));
    }
}

}  // namespace

void create_symlink(const std::filesystem::path& target, const std::filesystem::path& link) {
    link_with(target, link, 0);
}

void create_directory_symlink(const std::filesystem::path& target, const std::filesystem::path& link) {
    // Windows fixes the kind of a link when it is made, without looking at the target, so a link
    // to a folder needs this flag.
    link_with(target, link, SYMBOLIC_LINK_FLAG_DIRECTORY);
}

bool symlinks_supported() {
    // Probed once per process; later calls return the stored answer.
    static const bool supported = [] {
        wchar_t dir[MAX_PATH + 1] = {};
        if (::GetTempPathW(MAX_PATH, dir) == 0) return false;
        // The process id keeps test processes running side by side from sharing one probe link.
        const std::filesystem::path link =
            std::filesystem::path(dir) / ("velmor-link-probe-" + std::to_string(::GetCurrentProcessId()));
        ::CreateSymbolicLinkW(link.c_str(), L"nowhere", 0x2);
        // GetFileAttributesW answers for the link itself, so the target need not exist. An error
        // other than "file not found" also counts as a link made.
        const bool made =
            ::GetFileAttributesW(link.c_str()) != INVALID_FILE_ATTRIBUTES || ::GetLastError() != ERROR_FILE_NOT_FOUND;
        ::DeleteFileW(link.c_str());
        return made;
    }();
    return supported;
}

bool running_under_wine() {
    const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

#else

void create_symlink(const std::filesystem::path& target, const std::filesystem::path& link) {
    std::filesystem::create_symlink(target, link);
}

void create_directory_symlink(const std::filesystem::path& target, const std::filesystem::path& link) {
    std::filesystem::create_directory_symlink(target, link);
}

bool symlinks_supported() { return true; }

bool running_under_wine() { return false; }

#endif

}  // namespace test_support
