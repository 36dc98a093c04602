// The watcher's change notifications through inotify, with an eventfd to end the thread, and a
// file's metadata through stat().
#include "watcher/change_watch.hpp"

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include <fmt/format.h>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include "proxy_core/fsutil/error.hpp"
#include "proxy_core/log/log.hpp"

namespace proxy_core::watcher::detail {

namespace {

std::string shown(const std::filesystem::path& path) { return fsutil::quoted_path(path); }

}  // namespace

ThreadStop::ThreadStop() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), error_(fd_ < 0 ? errno : 0) {}

ThreadStop::~ThreadStop() {
    if (fd_ >= 0) ::close(fd_);
}

// Written once: the thread's poll() sees the eventfd readable from then on.
void ThreadStop::signal() const {
    if (fd_ < 0) return;
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(fd_, &one, sizeof one);
}

// Entries created or modified, renames (either end) counting as modifications, as do metadata
// changes such as a new last-write time. Access (also closing after writing) and removal are of no
// interest: they cannot make a file ready.
constexpr std::uint32_t kChangeMask = IN_CREATE | IN_MODIFY | IN_MOVED_TO | IN_MOVED_FROM | IN_ATTRIB;

std::optional<ArmedWatch> arm_change_watch(const Context& ctx) {
    const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0) {
        const int err = errno;
        VELMOR_LOG_WARN(kLogTarget,
                        fmt::format("Änderungsüberwachung konnte nicht gestartet werden: {}", std::strerror(err)));
        return std::nullopt;
    }
    const int wd = ::inotify_add_watch(fd, ctx.dir.c_str(), kChangeMask | IN_ONLYDIR | IN_EXCL_UNLINK);
    if (wd < 0) {
        const int err = errno;
        ::close(fd);
        VELMOR_LOG_WARN(kLogTarget, fmt::format("Überwachung des Verzeichnisses fehlgeschlagen: {}: {}", shown(ctx.dir),
                                                std::strerror(err)));
        return std::nullopt;
    }
    return ArmedWatch{fd, wd};
}

void disarm(const ArmedWatch& watch) { ::close(watch.fd); }

void notification_thread(std::shared_ptr<const Context> ctx, async::Sender<Poke> pokes,
                         std::shared_ptr<const ThreadStop> stop, async::Event done, ArmedWatch watch) {
    // `done` is what joining waits for: everything that can reach the caller's hooks (the context
    // holds them) is let go first.
    struct Done {
        std::shared_ptr<const Context>& ctx;
        async::Sender<Poke>& pokes;
        async::Event& event;
        ~Done() {
            pokes.reset();
            ctx.reset();
            event.set();
        }
    } done_guard{ctx, pokes, done};

    const int fd = watch.fd;
    const int wd = watch.wd;

    alignas(inotify_event) std::array<char, 4096> buffer{};
    std::array<pollfd, 2> fds{pollfd{fd, POLLIN, 0}, pollfd{stop->fd(), POLLIN, 0}};
    for (;;) {
        fds[0].revents = 0;
        fds[1].revents = 0;
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            const int err = errno;
            if (err == EINTR) continue;
            VELMOR_LOG_WARN(kLogTarget, fmt::format("Änderungsüberwachung abgebrochen: {}", std::strerror(err)));
            break;
        }
        if (fds[1].revents != 0) break;
        if ((fds[0].revents & POLLIN) == 0) continue;
        bool changed = false;
        for (;;) {
            const ssize_t n = ::read(fd, buffer.data(), buffer.size());
            if (n <= 0) break;  // EAGAIN: drained
            for (ssize_t off = 0; off < n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer.data() + off);
                // An overflow (IN_Q_OVERFLOW) is an error report and ignored: the timed poll
                // covers whatever was lost.
                if ((event->mask & IN_Q_OVERFLOW) == 0 && (event->mask & kChangeMask) != 0) changed = true;
                off += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
        // One signal per batch is as good as one per notification: the loop polls the whole
        // directory anyway. A full or closed mailbox drops it; never wait here.
        if (changed) (void)pokes.try_send(Poke{});
    }
    VELMOR_LOG_DEBUG(kLogTarget, "Änderungsüberwachung beendet");
    ::inotify_rm_watch(fd, wd);
    ::close(fd);
}

FileMeta read_meta(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return {};
    FileMeta meta;
    meta.size = static_cast<std::uintmax_t>(st.st_size);
    meta.modified = std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
    meta.id = FileId{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
    return meta;
}

bool metadata_readable(const std::filesystem::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

}  // namespace proxy_core::watcher::detail
