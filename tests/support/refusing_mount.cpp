/*
 * Starts the refusing_fs daemon on a mount point, steers it through a control file and takes it
 * down again. mount() writes the options first, spawns the daemon with the read end of a pipe,
 * then polls the kernel's mount list until the mount shows up. Failures come back as text, and the
 * half-built object's destructor cleans up whatever had been started. Teardown removes the mount,
 * closes the pipe's write end and then waits for the daemon; daemon_ and life_fd_ are -1 when
 * there is nothing to wait for or to close.
 */
#include "test_support/refusing_mount.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

// Handed to each spawned program, so it runs with this process's environment.
extern char** environ;

namespace test_support {
namespace {

namespace fs = std::filesystem;

// A mount normally answers within milliseconds; this only bounds a daemon that hangs.
constexpr std::chrono::seconds kMountPatience{30};

// Mount points in /proc/self/mountinfo escape blanks, tabs, newlines and backslashes as \ooo.
std::string unescape_mountinfo(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        // A full escape takes four characters, so three must follow the backslash; anything
        // shorter or not octal is copied as it stands. For "a\040b" the digits 040 give 32, a
        // blank, and the result is "a b".
        if (s[i] == '\\' && i + 3 < s.size()) {
            const std::string_view oct = s.substr(i + 1, 3);
            if (oct.find_first_not_of("01234567") == std::string_view::npos) {
                out.push_back(static_cast<char>(std::stoi(std::string(oct), nullptr, 8)));
                // Skips the three digits; the loop's own step passes the backslash.
                i += 3;
                continue;
            }
        }
        out.push_back(s[i]);
    }
    return out;
}

// The path as the kernel lists it: the parent resolved (the mount point itself may be a dead mount).
fs::path listed_form(const fs::path& p) {
    const fs::path abs = fs::absolute(p).lexically_normal();
    std::error_code ec;
    const fs::path parent = fs::canonical(abs.parent_path(), ec);
    // The last component is added unresolved, since resolving it would ask a possibly dead daemon.
    // When the parent cannot be resolved, the plain absolute path has to do.
    return ec ? abs : parent / abs.filename();
}

std::string fusermount() {
    const char* path = std::getenv("PATH");
    std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
    // The usual folders are searched last even when PATH is set, so a narrow PATH does not hide
    // the tool. An empty result means that no executable fusermount3 was found.
    std::stringstream ss(dirs + ":/usr/bin:/bin");
    std::string dir;
    while (std::getline(ss, dir, ':')) {
        if (dir.empty()) continue;
        const fs::path candidate = fs::path(dir) / "fusermount3";
        if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    }
    return {};
}

// Runs a program to its end; its exit status, or -1 when it could not start.
int run(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    // The pointers lead into argv's strings, which must stay unchanged until the spawn has
    // returned.
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return -1;
    int status = 0;
    while (::waitpid(pid, &status, 0) == -1 && errno == EINTR) {
    }
    // A program ended by a signal gives -1 too, so callers that test for 0 see it as a failure.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Takes the mount at `p` away; lazily (detached, finished once the last user lets go) if `lazy`.
bool unmount_at(const fs::path& p, bool lazy) {
    // Root can unmount directly; other users need fusermount3, which has the rights to do it for
    // them.
    if (::geteuid() == 0) {
        return ::umount2(p.c_str(), UMOUNT_NOFOLLOW | (lazy ? MNT_DETACH : 0)) == 0;
    }
    const std::string tool = fusermount();
    if (tool.empty()) return false;
    std::vector<std::string> argv{tool, "-u", "-q"};
    if (lazy) argv.push_back("-z");
    argv.push_back(p.string());
    return run(argv) == 0;
}

// A value inside fuse's "-o a=b,c=d": commas and backslashes are escaped.
std::string opt_value(const fs::path& p) {
    std::string out;
    for (const char c : p.string()) {
        // Without the backslash, fuse would end the value at the comma: a folder "a,b" is passed
        // as "a\,b".
        if (c == ',' || c == '\\') out.push_back('\\');
        out.push_back(c);
    }
    return out;
}

// The daemon skips the generation line, as it knows no such key. An empty busy value clears the
// busy name, and a missing budget is written as "none", which lifts the limit; a budget of 0 makes
// the disk full from the start.
std::string control_text(const RefusingOptions& o, unsigned generation) {
    return fmt::format("generation={}\nrefuse_link={}\nrefuse_noreplace={}\nrefuse_dir_fsync={}\nbudget={}\nbusy={}\n",
                       generation, o.refuse_link ? 1 : 0, o.refuse_noreplace ? 1 : 0, o.refuse_dir_fsync ? 1 : 0,
                       o.space_budget ? std::to_string(*o.space_budget) : std::string("none"),
                       o.busy_name.value_or(""));
}

std::string read_log(const fs::path& p) {
    std::ifstream in(p);
    std::ostringstream ss;
    ss << in.rdbuf();
    std::string s = ss.str();
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
}

}  // namespace

// Reads only the kernel's list and never touches the mount point itself, so it also finds a mount
// whose daemon is dead. When the list cannot be read the answer is false.
bool is_mount_point(const fs::path& p) {
    const std::string want = listed_form(p).string();
    std::ifstream in("/proc/self/mountinfo");
    std::string line;
    while (std::getline(in, line)) {
        // id parent major:minor root MOUNTPOINT ...
        std::istringstream fields(line);
        std::string id, parent, dev, root, point;
        if (!(fields >> id >> parent >> dev >> root >> point)) continue;
        if (unescape_mountinfo(point) == want) return true;
    }
    return false;
}

RefusingMount::RefusingMount(fs::path mountpoint, fs::path backing)
    : mountpoint_(std::move(mountpoint)), backing_(std::move(backing)) {}

std::expected<std::unique_ptr<RefusingMount>, std::string> RefusingMount::mount(fs::path mountpoint, fs::path backing,
                                                                                RefusingOptions options) {
    // Opening for reading and writing tests both that the device exists and that this user may use
    // it.
    const int probe = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (probe == -1)
        return std::unexpected(
            fmt::format("cannot mount a FUSE file system here: /dev/fuse: {}", std::strerror(errno)));
    ::close(probe);
    // The mount is made through fusermount3 so that it goes away on its own when the daemon dies.
    const std::string tool = fusermount();
    if (tool.empty())
        return std::unexpected(std::string("cannot mount a FUSE file system here: no fusermount3 (package fuse3)"));

    std::error_code ec;
    fs::create_directories(backing, ec);
    if (ec) return std::unexpected(fmt::format("cannot create {}: {}", backing.string(), ec.message()));
    // A mount left by a crashed test answers ENOTCONN; take it away before looking at the folder.
    for (int i = 0; i < 8 && is_mount_point(mountpoint); ++i) unmount_at(listed_form(mountpoint), true);
    fs::create_directories(mountpoint, ec);
    if (ec) return std::unexpected(fmt::format("cannot create {}: {}", mountpoint.string(), ec.message()));

    // From here on an early return destroys m, which undoes what was done so far. The constructor
    // is private, so make_unique cannot be used.
    std::unique_ptr<RefusingMount> m(
        new RefusingMount(fs::absolute(mountpoint).lexically_normal(), fs::absolute(backing).lexically_normal()));
    // Must come before the spawn: the refusals and the budget are not on the command line, and the
    // daemon reads the control file before it serves its first call.
    m->set_options(options);
    const fs::path control = m->private_dir_ / "control";
    const fs::path log = m->private_dir_ / "daemon.log";

    int life[2];
    // Close-on-exec keeps the write end out of the daemon and other spawned programs. A copy held
    // there would keep the pipe open, and the daemon would never see its end.
    if (::pipe2(life, O_CLOEXEC) == -1) return std::unexpected(fmt::format("pipe: {}", std::strerror(errno)));
    constexpr int kLifeFd = 3;
    const std::string opts =
        fmt::format("backing={},control={},life_fd={},auto_unmount,fsname=refusing_fs,subtype=refusing",
                    opt_value(m->backing_), opt_value(control), kLifeFd);
    std::vector<std::string> argv{VELMOR_REFUSING_FS_PATH, m->mountpoint_.string(), "-f", "-o", opts};
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // The copy made by dup2 does not carry close-on-exec, so the daemon finds the read end under
    // the number named in its options.
    posix_spawn_file_actions_adddup2(&actions, life[0], kLifeFd);
    const int rc = ::posix_spawn(&m->daemon_, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(life[0]);
    m->life_fd_ = life[1];
    // posix_spawn returns the error number itself, so rc and not errno goes into the text.
    if (rc != 0) {
        m->daemon_ = -1;
        return std::unexpected(fmt::format("cannot start {}: {}", VELMOR_REFUSING_FS_PATH, std::strerror(rc)));
    }

    const auto until = std::chrono::steady_clock::now() + kMountPatience;
    while (!is_mount_point(m->mountpoint_)) {
        int status = 0;
        // The daemon ended before the mount appeared. It has been reaped here, so daemon_ is reset
        // to keep the destructor from waiting for it again. The log is read while m still holds
        // its private folder.
        if (::waitpid(m->daemon_, &status, WNOHANG) == m->daemon_) {
            m->daemon_ = -1;
            return std::unexpected(
                fmt::format("cannot mount the refusing file system at {}: {}", m->mountpoint_.string(), read_log(log)));
        }
        if (std::chrono::steady_clock::now() > until)
            return std::unexpected(fmt::format("the refusing file system did not mount at {}: {}",
                                               m->mountpoint_.string(), read_log(log)));
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    struct stat st {};
    // Being listed does not yet mean being served; this call has to be answered by the daemon.
    if (::stat(m->mountpoint_.c_str(), &st) != 0)
        return std::unexpected(fmt::format("the refusing file system at {} does not answer: {}",
                                           m->mountpoint_.string(), std::strerror(errno)));
    return m;
}

void RefusingMount::set_options(const RefusingOptions& options) {
    // Written beside and renamed into place: the daemon sees a new file and reads it whole.
    const fs::path control = private_dir_ / "control";
    // In the same folder as the control file, so the rename stays within one file system and
    // replaces the old file in one step.
    const fs::path next = private_dir_ / "control.next";
    write_file(next, control_text(options, ++generation_));
    fs::rename(next, control);
}

bool RefusingMount::mounted() const { return is_mount_point(mountpoint_); }

void RefusingMount::unmount() {
    // Makes a second call harmless, and covers a daemon that never started or was already reaped.
    if (daemon_ == -1) return;
    // Busy when a test still holds a file or a directory in it: then detached, and the daemon's end
    // below cuts the remaining users off.
    if (mounted() && !unmount_at(mountpoint_, false)) unmount_at(mountpoint_, true);
    // The daemon's watching thread reads the end of the pipe and exits the process. This must come
    // before waitpid, which could otherwise wait forever after a lazy unmount that still has
    // users.
    if (life_fd_ != -1) ::close(life_fd_);
    life_fd_ = -1;
    int status = 0;
    while (::waitpid(daemon_, &status, 0) == -1 && errno == EINTR) {
    }
    daemon_ = -1;
}

RefusingMount::~RefusingMount() {
    unmount();
    // Needed when unmount() returned early because no daemon was left: the pipe's write end may
    // still be open then. The private folder is removed after this body, once the daemon has
    // ended.
    if (life_fd_ != -1) ::close(life_fd_);
}

}  // namespace test_support
