#include "proxy_core/util/write_refusal.hpp"

#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

#include "proxy_core/util/system_error.hpp"
#include "util/path_compare.hpp"

namespace proxy_core::util {

namespace fs = std::filesystem;

struct RefusalWatch::Entry {
    fs::path folder;
    fs::path canonical;  // empty when it could not be made
    std::function<void()> listener;
};

namespace {

// One lock for the list and the calls: a watch that ends waits for a call under way.
struct Watches {
    std::mutex mutex;
    std::vector<RefusalWatch::Entry*> entries;
};

Watches& watches() {
    // Never destroyed: writers may report while the process ends.
    static auto* all = new Watches;
    return *all;
}

// Whether `path` is `folder` or lies beneath it; both lexically normal.
bool holds(const fs::path& folder, const fs::path& path) {
    if (folder.empty()) return false;
    auto f = folder.begin();
    auto p = path.begin();
    for (; f != folder.end(); ++f, ++p) {
        // A trailing separator of the folder is an empty last component.
        if (f->empty() && std::next(f) == folder.end()) return true;
        if (p == path.end() || !detail::same_path_name(*f, *p)) return false;
    }
    return true;
}

}  // namespace

bool is_write_refusal(const std::error_code& code) {
    switch (kind_of(code)) {
        case SystemErrorKind::NoSpace:
        case SystemErrorKind::ReadOnly:
        case SystemErrorKind::AccessDenied:
        case SystemErrorKind::NotPermitted: return true;
        default: return false;
    }
}

void report_refused_write(const fs::path& path) {
    const fs::path normal = path.lexically_normal();
    Watches& all = watches();
    std::lock_guard lock(all.mutex);
    for (RefusalWatch::Entry* entry : all.entries) {
        if (holds(entry->folder, normal) || holds(entry->canonical, normal)) entry->listener();
    }
}

RefusalWatch::RefusalWatch(fs::path folder, std::function<void()> listener) : entry_(std::make_unique<Entry>()) {
    std::error_code ec;
    fs::path canonical = fs::weakly_canonical(folder, ec);
    entry_->folder = folder.lexically_normal();
    if (!ec) entry_->canonical = canonical.lexically_normal();
    entry_->listener = std::move(listener);
    Watches& all = watches();
    std::lock_guard lock(all.mutex);
    all.entries.push_back(entry_.get());
}

RefusalWatch::~RefusalWatch() {
    Watches& all = watches();
    std::lock_guard lock(all.mutex);
    std::erase(all.entries, entry_.get());
}

}  // namespace proxy_core::util
