// The exclusive-open probe: may the watcher take this file now, or does another process still
// have it?
//
// On Windows the file is opened for reading with no sharing at all, which fails while any other
// process has it open. Linux has no mandatory share modes, so the stand-in is a combination of
// what the kernel can tell without signals or special rights:
//   1. open read-only, without following a link and without blocking (O_NONBLOCK keeps a FIFO or a
//      device from stalling the loop); it must be a regular file;
//   2. take a non-blocking exclusive flock(): it fails while any other open file description holds a
//      flock on it (writers and copy tools that lock, Samba with kernel locks);
//   3. ask (F_OFD_GETLK) whether any other process or description holds a POSIX or OFD byte-range
//      write lock anywhere in the file (Wine and other Windows-style writers lock that way).
// A writer that neither locks nor pauses is caught by the size stability that the candidate state
// machine demands before the probe (two settling periods without a size change). File leases
// (F_SETLEASE) would tell "open by anyone" exactly, but a lease break is delivered as SIGIO, whose
// default action ends the process, and they need file ownership; so they are not used.
//
// The returned handle keeps the file open (and the flock held) until it is destroyed, so the file
// cannot be locked by a writer while the watcher hands it over.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <utility>

namespace proxy_core::watcher {

class ProbeHandle {
public:
    ProbeHandle() = default;
    explicit ProbeHandle(int fd) : fd_(fd) {}
    ProbeHandle(ProbeHandle&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    ProbeHandle& operator=(ProbeHandle&& other) noexcept;
    ProbeHandle(const ProbeHandle&) = delete;
    ProbeHandle& operator=(const ProbeHandle&) = delete;
    ~ProbeHandle();

private:
    int fd_ = -1;
};

// Why the file cannot be taken: the German text, and whether another program merely holds it for
// now (open, locked, or refused as busy), which passes, as opposed to a file that cannot be opened.
struct ProbeRefusal {
    std::string text;
    bool held = false;
};

std::expected<ProbeHandle, ProbeRefusal> probe_exclusive(const std::filesystem::path& path);

// The handle, or the German text of why the file cannot be taken.
inline std::expected<ProbeHandle, std::string> open_exclusive(const std::filesystem::path& path) {
    auto probed = probe_exclusive(path);
    if (!probed) return std::unexpected(std::move(probed.error().text));
    return std::move(*probed);
}

}  // namespace proxy_core::watcher
