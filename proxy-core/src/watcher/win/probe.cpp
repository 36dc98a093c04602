// The exclusive-open probe on Windows: the file is opened for reading with no sharing at all, which
// fails while any other process has it open, for reading or writing.
//
// The handle the watcher then holds until the file is offered shares reading: the owner takes the
// offer from the channel and opens the file at once, possibly before the watcher has closed its
// handle, and a handle that shares nothing would refuse that open ("access denied", and the import
// would set a whole result aside as unreadable). Writers and deleters stay refused while it is held.
#include "proxy_core/watcher/probe.hpp"

#include <string>
#include <system_error>

#include "fsutil/win/win.hpp"

namespace proxy_core::watcher {

ProbeHandle& ProbeHandle::operator=(ProbeHandle&& other) noexcept {
    if (this != &other) {
        if (fd_ != -1) ::CloseHandle(fsutil::win::from_int(fd_));
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

ProbeHandle::~ProbeHandle() {
    if (fd_ != -1) ::CloseHandle(fsutil::win::from_int(fd_));
}

namespace {

std::unexpected<ProbeRefusal> refused_by(DWORD err) {
    // Held: another process has it open without sharing, or a range of it locked. That passes.
    if (err == ERROR_SHARING_VIOLATION || err == ERROR_LOCK_VIOLATION) {
        return std::unexpected(ProbeRefusal{"Datei ist von einem anderen Prozess gesperrt", true});
    }
    return std::unexpected(ProbeRefusal{std::error_code(static_cast<int>(err), std::system_category()).message()});
}

}  // namespace

std::expected<ProbeHandle, ProbeRefusal> probe_exclusive(const std::filesystem::path& path) {
    fsutil::win::Handle h = fsutil::win::open(path, GENERIC_READ, 0, OPEN_EXISTING, true);
    if (!h.valid()) return refused_by(::GetLastError());
    fsutil::win::Status st;
    if (const int err = fsutil::win::status_of(h.get(), st)) {
        return std::unexpected(ProbeRefusal{std::error_code(err, std::generic_category()).message()});
    }
    if (st.kind != fsutil::win::Kind::Regular) return std::unexpected(ProbeRefusal{"Keine reguläre Datei"});
    h.reset();
    fsutil::win::Handle held = fsutil::win::open(path, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, true);
    // Another process opened it in the moment between the two opens.
    if (!held.valid()) return refused_by(::GetLastError());
    return ProbeHandle(fsutil::win::to_int(held.release()));
}

}  // namespace proxy_core::watcher
