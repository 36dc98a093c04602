// A real folder that refuses what SMB/CIFS shares and FAT media refuse, for tests of the fallbacks,
// in one form for Linux and Windows.
//
// On Linux it is a real file system: a FUSE daemon (tests/support/refusing_fs) passes every call through to a backing folder
// and answers hard links with EPERM, renames with flags (RENAME_NOREPLACE, RENAME_EXCHANGE) with
// EINVAL and syncs of a directory with EINVAL. With a space budget it plays a full disk: once the
// budget's bytes are written, writes, preallocations and new names (create, mkdir, symlink, link)
// answer ENOSPC; a write that crosses the budget writes what fits. A file named busy answers EBUSY.
//
//   auto m = test_support::RefusingMount::mount(dir / "mnt", dir / "backing");
//   if (!m) GTEST_SKIP() << m.error();
//   ... use (*m)->path() ...
//
// Not passed through: extended attributes (answered EOPNOTSUPP) and locks (the kernel keeps them
// for the mount, as for any FUSE file system without lock handlers). The daemon runs as this
// process's user; with root every permission check passes, as on a local disk.
//
// The daemon ends when the test process ends, even by a crash; its mount then goes away on its own
// (auto_unmount). A stale mount at the mount point is taken away before a new mount.
//
// On Windows, where Wine's folders refuse nothing, the refusals come from the seam of fsutil's
// Windows form (proxy_core/fsutil/win/system_calls.hpp), which this fixture sets for the process
// while it lives, together with SQLite's own WriteFile (its win32 file layer's system call seam): for
// the calls beneath path(), hard links answer ERROR_NOT_SUPPORTED and flushes of a folder
// ERROR_INVALID_FUNCTION, as shares do, and with a space budget writes answer ERROR_DISK_FULL once
// the budget's bytes are written (a write that crosses it writes what fits), as do new hard links.
// What else writes there (the test itself, playing a device on another machine; the C runtime)
// passes, so backing() is path() itself. A no-replace move is not refused: MoveFileExW without
// MOVEFILE_REPLACE_EXISTING is the share's own rename without replacing, which every share does.
// One such folder at a time in a process.
#pragma once

#ifndef _WIN32
#include <sys/types.h>
#endif

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "test_support/temp_dir.hpp"

namespace test_support {

struct RefusingOptions {
    bool refuse_link = true;
    bool refuse_noreplace = true;
    bool refuse_dir_fsync = true;
    // Bytes further writes may add, counted from the moment the options are set; nullopt: unlimited.
    std::optional<std::uint64_t> space_budget{};
    // Linux only: a file name (a last component) whose opens, renames and removals answer EBUSY
    // while it is set, as a file another program holds; nullopt: none.
    std::optional<std::string> busy_name{};
};

class RefusingMount {
public:
    // Mounts over `mountpoint` (created if missing), passing through to `backing` (created if
    // missing). An error text when this machine cannot mount (no /dev/fuse, no permission, no
    // fusermount3, the daemon failed): tests then GTEST_SKIP() with that text. On Windows the
    // refusing folder is `mountpoint` itself (`backing` is not used).
    static std::expected<std::unique_ptr<RefusingMount>, std::string> mount(std::filesystem::path mountpoint,
                                                                            std::filesystem::path backing,
                                                                            RefusingOptions options = {});

    const std::filesystem::path& path() const { return mountpoint_; }  // the mount point
    const std::filesystem::path& backing() const { return backing_; }  // the real folder behind it

    // Takes effect for every call into the mount that begins after this returns. Each call starts
    // the space budget afresh, also when only a refusal changes.
    void set_options(const RefusingOptions& options);

    // Unmounts (lazily when still busy) and waits for the daemon to end.
    ~RefusingMount();
    RefusingMount(const RefusingMount&) = delete;
    RefusingMount& operator=(const RefusingMount&) = delete;

private:
    RefusingMount(std::filesystem::path mountpoint, std::filesystem::path backing);
    bool mounted() const;
    void unmount();

    std::filesystem::path mountpoint_;
    std::filesystem::path backing_;
#ifndef _WIN32
    TempDir private_dir_{"velmor-refusing-fs"};  // the control file and the daemon's log
    pid_t daemon_ = -1;
    int life_fd_ = -1;  // the daemon ends when this closes
    unsigned generation_ = 0;
#endif
};

#ifndef _WIN32
// True when `p` is a mount point in this process's view (it lists in /proc/self/mountinfo).
bool is_mount_point(const std::filesystem::path& p);
#endif

}  // namespace test_support
