// The watcher's change notifications through ReadDirectoryChangesW, with an event to end the
// thread, and a file's metadata through its handle.
//
// The rules are those of the inotify form: names added, renamed (either end) or modified (size,
// last-write time, attributes) poke the loop; removals do not. A buffer that overflowed (Windows
// answers with no entries) pokes as well: the loop lists the whole folder anyway. A watch that
// fails (a share that drops) is set up again after a pause, with a line in the log each way.
#include "watcher/change_watch.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "fsutil/win/win.hpp"
#include "proxy_core/fsutil/error.hpp"
#include "proxy_core/log/log.hpp"

namespace proxy_core::watcher::detail {

namespace {

std::string shown(const std::filesystem::path& path) { return fsutil::quoted_path(path); }

std::string system_text(DWORD error) {
    return std::error_code(static_cast<int>(error), std::system_category()).message();
}

constexpr DWORD kFilter = FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_SIZE | FILE_NOTIFY_CHANGE_LAST_WRITE |
                          FILE_NOTIFY_CHANGE_ATTRIBUTES | FILE_NOTIFY_CHANGE_CREATION;

// Windows records a folder's changes only from the first request on, so `arm_change_watch` makes
// that request itself; its buffer and overlapped state wait here, by the folder's handle, for the
// thread (or `disarm`) to take them over.
struct Request {
    OVERLAPPED overlapped{};
    alignas(DWORD) std::array<unsigned char, 64 * 1024> buffer{};
};
std::mutex requests_mutex;
std::map<int, std::unique_ptr<Request>> requests;

bool issue(HANDLE dir, HANDLE event, Request& request) {
    request.overlapped = OVERLAPPED{};
    request.overlapped.hEvent = event;
    ::ResetEvent(event);
    return ::ReadDirectoryChangesW(dir, request.buffer.data(), static_cast<DWORD>(request.buffer.size()), FALSE,
                                   kFilter, nullptr, &request.overlapped, nullptr);
}

std::unique_ptr<Request> take_request(int fd) {
    std::lock_guard lock(requests_mutex);
    auto it = requests.find(fd);
    if (it == requests.end()) return nullptr;
    auto request = std::move(it->second);
    requests.erase(it);
    return request;
}

void cancel(HANDLE dir, Request& request) {
    ::CancelIoEx(dir, &request.overlapped);
    DWORD ignored = 0;
    ::GetOverlappedResult(dir, &request.overlapped, &ignored, TRUE);
}

HANDLE open_watched(const std::filesystem::path& dir) {
    return ::CreateFileW(fsutil::win::api_path(dir).c_str(), FILE_LIST_DIRECTORY, fsutil::win::kShareAll, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, nullptr);
}

// How long a broken watch waits before it is set up again: from one second, doubled up to a
// minute. The loop's timed poll goes on meanwhile, so nothing waits longer than a poll.
constexpr DWORD kFirstRearmPause = 1000;
constexpr DWORD kLongestRearmPause = 60'000;

}  // namespace

ThreadStop::ThreadStop() : fd_(-1), error_(0) {
    HANDLE event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (event == nullptr) {
        error_ = fsutil::win::last_errno();
    } else {
        fd_ = fsutil::win::to_int(event);
    }
}

ThreadStop::~ThreadStop() {
    if (fd_ >= 0) ::CloseHandle(fsutil::win::from_int(fd_));
}

// A manual-reset event: once set, the thread's wait sees it from then on.
void ThreadStop::signal() const {
    if (fd_ >= 0) ::SetEvent(fsutil::win::from_int(fd_));
}

std::optional<ArmedWatch> arm_change_watch(const Context& ctx) {
    HANDLE dir = open_watched(ctx.dir);
    if (dir == INVALID_HANDLE_VALUE) {
        VELMOR_LOG_WARN(kLogTarget, fmt::format("Überwachung des Verzeichnisses fehlgeschlagen: {}: {}", shown(ctx.dir),
                                                system_text(::GetLastError())));
        return std::nullopt;
    }
    HANDLE event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    auto request = std::make_unique<Request>();
    if (event == nullptr || !issue(dir, event, *request)) {
        const DWORD err = ::GetLastError();
        if (event != nullptr) ::CloseHandle(event);
        ::CloseHandle(dir);
        VELMOR_LOG_WARN(kLogTarget,
                        fmt::format("Änderungsüberwachung konnte nicht gestartet werden: {}", system_text(err)));
        return std::nullopt;
    }
    const ArmedWatch watch{fsutil::win::to_int(dir), fsutil::win::to_int(event)};
    std::lock_guard lock(requests_mutex);
    requests[watch.fd] = std::move(request);
    return watch;
}

void disarm(const ArmedWatch& watch) {
    HANDLE dir = fsutil::win::from_int(watch.fd);
    if (auto request = take_request(watch.fd)) cancel(dir, *request);
    ::CloseHandle(dir);
    ::CloseHandle(fsutil::win::from_int(watch.wd));
}

void notification_thread(std::shared_ptr<const Context> ctx, async::Sender<Poke> pokes,
                         std::shared_ptr<const ThreadStop> stop, async::Event done, ArmedWatch watch) {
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

    HANDLE dir = fsutil::win::from_int(watch.fd);
    HANDLE ready = fsutil::win::from_int(watch.wd);
    const HANDLE stopped = fsutil::win::from_int(stop->fd());
    std::unique_ptr<Request> request = take_request(watch.fd);
    // A watch that broke (a share that dropped and came back, a folder that was away for a moment)
    // is set up again, never left ended for the rest of the run.
    const auto broke = [&](DWORD error) {
        VELMOR_LOG_WARN(kLogTarget, fmt::format("Änderungsüberwachung unterbrochen, wird neu eingerichtet: {}: {}",
                                                shown(ctx->dir), system_text(error)));
        request.reset();
    };
    if (!request) {
        request = std::make_unique<Request>();
        if (!issue(dir, ready, *request)) broke(::GetLastError());
    }
    DWORD pause = kFirstRearmPause;
    for (;;) {
        if (!request) {
            if (::WaitForSingleObject(stopped, pause) != WAIT_TIMEOUT) break;
            pause = std::min(pause * 2, kLongestRearmPause);
            HANDLE reopened = open_watched(ctx->dir);
            if (reopened == INVALID_HANDLE_VALUE) continue;
            auto fresh = std::make_unique<Request>();
            if (!issue(reopened, ready, *fresh)) {
                ::CloseHandle(reopened);
                continue;
            }
            if (dir != INVALID_HANDLE_VALUE) ::CloseHandle(dir);
            dir = reopened;
            request = std::move(fresh);
            pause = kFirstRearmPause;
            VELMOR_LOG_INFO(kLogTarget, fmt::format("Änderungsüberwachung wieder aktiv: {}", shown(ctx->dir)));
            // Changes while the watch was away were not seen: the loop looks once.
            (void)pokes.try_send(Poke{});
            continue;
        }
        const HANDLE waits[2] = {ready, stopped};
        const DWORD woke = ::WaitForMultipleObjects(2, waits, FALSE, INFINITE);
        if (woke != WAIT_OBJECT_0) {
            cancel(dir, *request);
            break;
        }
        DWORD bytes = 0;
        if (!::GetOverlappedResult(dir, &request->overlapped, &bytes, FALSE)) {
            broke(::GetLastError());
            continue;
        }
        bool changed = bytes == 0;  // the system's buffer overflowed: something changed
        for (DWORD off = 0; !changed && off < bytes;) {
            const auto* info = reinterpret_cast<const FILE_NOTIFY_INFORMATION*>(request->buffer.data() + off);
            if (info->Action != FILE_ACTION_REMOVED) changed = true;
            if (info->NextEntryOffset == 0) break;
            off += info->NextEntryOffset;
        }
        // One signal per batch, as with inotify; a full or closed mailbox drops it.
        if (changed) (void)pokes.try_send(Poke{});
        if (!issue(dir, ready, *request)) broke(::GetLastError());
    }
    VELMOR_LOG_DEBUG(kLogTarget, "Änderungsüberwachung beendet");
    if (dir != INVALID_HANDLE_VALUE) ::CloseHandle(dir);
    ::CloseHandle(ready);
}

FileMeta read_meta(const std::filesystem::path& path) {
    fsutil::win::Handle h = fsutil::win::open(path, FILE_READ_ATTRIBUTES, fsutil::win::kShareAll, OPEN_EXISTING, false);
    if (!h.valid()) return {};
    fsutil::win::Status st;
    if (fsutil::win::status_of(h.get(), st) != 0) return {};
    FileMeta meta;
    meta.size = st.identity.size;
    meta.modified = std::chrono::nanoseconds(st.identity.modified_ns);
    meta.id = FileId{st.identity.device, st.identity.inode};
    return meta;
}

bool metadata_readable(const std::filesystem::path& path) {
    return ::GetFileAttributesW(fsutil::win::api_path(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

}  // namespace proxy_core::watcher::detail
