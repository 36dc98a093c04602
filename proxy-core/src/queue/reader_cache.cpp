// The kept reader: one read-only connection kept across the polls of the pages.
#include "proxy_core/queue/reader.hpp"

#include <fmt/format.h>

#include "proxy_core/fsutil/read_file.hpp"
#include "proxy_core/queue/queue.hpp"

#include "queue/reader_impl.hpp"

namespace proxy_core::queue {

namespace {

bool same_file(const fsutil::FileIdentity& a, const fsutil::FileIdentity& b) {
    return a.device == b.device && a.inode == b.inode;
}

// The identity of what is under the name now; none when nothing is.
std::expected<std::optional<fsutil::FileIdentity>, QueueError> identity_under(const std::filesystem::path& path) {
    auto identity = fsutil::file_identity(path);
    if (!identity) {
        return std::unexpected(QueueError::sqlite(
            SQLITE_CANTOPEN, fmt::format("unable to open database file: {}", identity.error().system_text())));
    }
    return *identity;
}

}  // namespace

struct ReaderCache::State {
    std::filesystem::path path;
    // The kept reader (one without a file after nothing was found) and the file it reads.
    std::optional<QueueReader> reader;
    fsutil::FileIdentity identity;
};

ReaderCache::ReaderCache(std::filesystem::path path) : state_(std::make_unique<State>()) {
    state_->path = std::move(path);
}

ReaderCache::~ReaderCache() = default;

ReaderCache::Lease::Lease(std::unique_lock<std::mutex> lock, ReaderCache* cache)
    : lock_(std::move(lock)), cache_(cache), reader_(&*cache->state_->reader) {}

ReaderCache::Lease::~Lease() {
    if (!lock_.owns_lock()) return;
    if (reader_->impl_->broken) cache_->state_->reader.reset();
}

void ReaderCache::release() {
    std::lock_guard lock(mutex_);
    state_->reader.reset();
}

std::expected<ReaderCache::Lease, QueueError> ReaderCache::lease() {
    std::unique_lock lock(mutex_);
    State& st = *state_;
    auto now = identity_under(st.path);
    if (!now) {
        st.reader.reset();
        return std::unexpected(std::move(now.error()));
    }
    if (st.reader && st.reader->has_file() && *now && same_file(st.identity, **now)) {
        auto cookie = st.reader->impl_->schema_cookie();
        if (cookie && *cookie == st.reader->impl_->cookie) return Lease(std::move(lock), this);
    }
    st.reader.reset();  // the old file's connection goes before a new one is opened
    bool brought_up = false;
    for (int attempt = 0; attempt < 4; ++attempt) {
        auto before = identity_under(st.path);
        if (!before) return std::unexpected(std::move(before.error()));
        auto reader = QueueReader::open(st.path);
        if (!reader) return std::unexpected(std::move(reader.error()));
        auto after = identity_under(st.path);
        if (!after) return std::unexpected(std::move(after.error()));
        if (!reader->has_file() || !*before || !*after) {
            // Nothing there (or gone meanwhile): "no file" until one appears.
            if (!*after) {
                st.reader = QueueReader(std::make_unique<QueueReader::Impl>());
                return Lease(std::move(lock), this);
            }
            continue;
        }
        // Replaced between the two looks: which of the two files the connection reads is unknown.
        if (!same_file(**before, **after)) continue;
        auto version = reader->schema_version();
        if (!version) return std::unexpected(std::move(version.error()));
        const bool current = *version >= kCurrentSchemaVersion;
        if (!brought_up && (!current || !reader->keeps_counts() || !reader->keeps_hours())) {
            brought_up = true;
            auto opened = Queue::open(st.path);
            if (opened) continue;  // read it anew, now with the counts
            // A file of the current schema is still read, its counts from the rows.
            if (!current) return std::unexpected(std::move(opened.error()));
        }
        st.reader = std::move(*reader);
        st.identity = **after;
        return Lease(std::move(lock), this);
    }
    return std::unexpected(QueueError::sqlite(SQLITE_BUSY, "the database file kept being replaced while opened"));
}

}  // namespace proxy_core::queue
