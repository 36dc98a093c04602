// A file that another program keeps open, as the watcher's probe meets it: a shared flock on POSIX
// systems, a handle open for reading on Windows (sharing everything, so that the file can still be
// moved aside). Held `exclusive`ly, it is what a device or a viewer that keeps its file open does on
// Windows: a handle that shares nothing (share mode 0), so that no other program can open, move or
// delete it; on POSIX systems an exclusive flock. Let go when the object goes.
#pragma once

#include <filesystem>

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#endif

namespace test_util {

class HeldFile {
public:
    enum class Sharing { Everything, Nothing };
    explicit HeldFile(const std::filesystem::path& path, Sharing sharing = Sharing::Everything) {
#ifdef _WIN32
        const DWORD share = sharing == Sharing::Everything ? FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE : 0;
        handle_ =
            ::CreateFileW(path.c_str(), GENERIC_READ, share, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        EXPECT_NE(handle_, INVALID_HANDLE_VALUE) << path;
#else
        fd_ = ::open(path.c_str(), O_RDONLY);
        EXPECT_GE(fd_, 0) << path;
        EXPECT_EQ(::flock(fd_, sharing == Sharing::Everything ? LOCK_SH : LOCK_EX), 0) << path;
#endif
    }
    HeldFile(const HeldFile&) = delete;
    HeldFile& operator=(const HeldFile&) = delete;
    ~HeldFile() { release(); }

    void release() {
#ifdef _WIN32
        if (handle_ != INVALID_HANDLE_VALUE) ::CloseHandle(handle_);
        handle_ = INVALID_HANDLE_VALUE;
#else
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
#endif
    }

private:
#ifdef _WIN32
    HANDLE handle_ = INVALID_HANDLE_VALUE;
#else
    int fd_ = -1;
#endif
};

}  // namespace test_util
