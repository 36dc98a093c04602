#include "proxy_core/watcher/probe.hpp"
#include "proxy_core/util/system_error.hpp"

#include <cerrno>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace proxy_core::watcher {

namespace {

std::string system_text(int err) { return util::system_text(util::errno_code(err)); }

}  // namespace

ProbeHandle& ProbeHandle::operator=(ProbeHandle&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

ProbeHandle::~ProbeHandle() {
    if (fd_ >= 0) ::close(fd_);  // closing drops the flock too
}

std::expected<ProbeHandle, ProbeRefusal> probe_exclusive(const std::filesystem::path& path) {
    const auto refused = [](int err) {
        // Busy: a file system that refuses the open while another program has the file.
        return std::unexpected(ProbeRefusal{system_text(err), util::is_in_use(util::errno_code(err))});
    };
    const auto held = [](std::string text) { return std::unexpected(ProbeRefusal{std::move(text), true}); };
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return refused(errno);
    ProbeHandle handle(fd);

    struct stat st {};
    if (::fstat(fd, &st) != 0) return refused(errno);
    if (!S_ISREG(st.st_mode)) return std::unexpected(ProbeRefusal{"Keine reguläre Datei"});

    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int err = errno;
        if (err == EWOULDBLOCK) return held("Datei ist von einem anderen Prozess gesperrt");
        // File systems without flock support (some network mounts) leave only the other checks.
        if (err != ENOLCK && err != EOPNOTSUPP && err != EINVAL) return refused(err);
    }

    struct flock query {};
    query.l_type = F_RDLCK;  // conflicts with any write lock held by someone else
    query.l_whence = SEEK_SET;
    query.l_start = 0;
    query.l_len = 0;  // the whole file
    if (::fcntl(fd, F_OFD_GETLK, &query) == 0) {
        if (query.l_type != F_UNLCK) return held("Datei ist von einem anderen Prozess zum Schreiben gesperrt");
    }
    // A failing F_OFD_GETLK (old kernel, file system without locks) says nothing either way.
    return handle;
}

}  // namespace proxy_core::watcher
