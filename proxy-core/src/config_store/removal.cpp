// Local clean-ups built on the configuration store: forgetting one account, forgetting its tokens,
// removing one result attachment, and wiping all local data.
#include <system_error>

#include "proxy_core/token_store/token_store.hpp"
#include "proxy_core/util/system_error.hpp"
#include "proxy_core/config_store/removal.hpp"

#include <optional>
#include <vector>

#include "proxy_core/fsutil/entry.hpp"
#include "proxy_core/fsutil/opened.hpp"
#include "proxy_core/fsutil/remove_beneath.hpp"
#include "proxy_core/util/utf8.hpp"
#include "proxy_core/queue/queue.hpp"
#include "proxy_core/util/uuid.hpp"
#include "proxy_core/util/path_text.hpp"

namespace proxy_core::config_store {

namespace fs = std::filesystem;

namespace {

// True when `path` exists (a link counts as itself); an error when that cannot be told. Only a
// path that does not exist is absent: a failure to look must not let a wipe report success.
// Through fsutil, whose Windows form tells a name beneath a file ("not a directory") from a missing
// one, as the POSIX form does; std::filesystem on Windows answers both as not found.
std::expected<bool, std::error_code> exists_here(const fs::path& path) {
    auto type = fsutil::entry_type(path);
    if (!type) return std::unexpected(type.error().code());
    return *type != fsutil::EntryType::Absent;
}

std::expected<void, ResetError> remove_file_if_present(const fs::path& path) {
    auto present = exists_here(path);
    if (!present) return std::unexpected(ResetError::io(path, present.error()));
    if (!*present) return {};
    std::error_code ec;
    fs::remove(path, ec);
    if (ec) return std::unexpected(ResetError::io(path, ec));
    return {};
}

std::expected<void, ResetError> remove_tree_if_present(const fs::path& dir) {
    auto present = exists_here(dir);
    if (!present) return std::unexpected(ResetError::io(dir, present.error()));
    if (!*present) return {};
    std::error_code ec;
    // remove_all removes a symbolic link itself and never descends through one.
    fs::remove_all(dir, ec);
    if (ec) return std::unexpected(ResetError::io(dir, ec));
    return {};
}

}  // namespace

std::expected<void, ResetError> remove_tenant(queue::Queue& queue, const ConfigStore& store,
                                              token_store::BindingStore& tokens, std::string_view tenant_id) {
    const TenantPurge purge = [&queue](std::string_view id) -> std::expected<std::vector<fs::path>, std::string> {
        auto paths = queue.purge_tenant(id);
        if (!paths) return std::unexpected(paths.error().display());
        return std::move(*paths);
    };
    return remove_tenant(purge, store, tokens, tenant_id);
}

std::expected<void, ResetError> remove_tenant(const TenantPurge& purge, const ConfigStore& store,
                                              token_store::BindingStore& tokens, std::string_view tenant_id) {
    auto paths = purge(tenant_id);
    if (!paths) return std::unexpected(ResetError::queue(std::move(paths.error())));
    const fs::path spool_dir = spool_dir_of(store);
    for (const auto& p : *paths) remove_result_path(p, spool_dir);

    {
        std::lock_guard lock(store.write_lock());
        auto config = read_file(store);
        if (!config) return std::unexpected(ResetError::config(config.error().display()));
        std::erase_if(config->tenants, [&](const TenantRecord& t) { return t.tenant_id == tenant_id; });
        if (auto ok = write_file(store, *config); !ok) return std::unexpected(ResetError::config(ok.error().display()));
    }

    if (auto ok = tokens.remove_binding(tenant_id); !ok)
        return std::unexpected(ResetError::token(std::move(ok.error())));
    return {};
}

std::expected<void, ResetError> purge_tokens_only(token_store::BindingStore& tokens, std::string_view tenant_id) {
    if (auto ok = tokens.remove_binding(tenant_id); !ok)
        return std::unexpected(ResetError::token(std::move(ok.error())));
    return {};
}

namespace {

// `attachment` as a path beneath the real spool folder, when a folder that holds it really lies
// there: decided on the final path of the nearest such folder as the platform gives it (letter
// case, short names, a mapped drive or a share's other spelling are the same folder on Windows),
// never on the stored spelling. What follows that folder is kept as stored, so a link on the way
// down (a result's folder entry that leads elsewhere) is the link, never what lies behind it, and a
// step back up ("..") leaves the spool and removes nothing.
std::optional<fs::path> relative_inside(const fs::path& attachment, const fs::path& real_spool) {
    // The stored path's own steps below the folder being looked at, nearest first.
    std::vector<fs::path> rest{attachment.filename()};
    for (fs::path folder = attachment.parent_path(); folder.has_relative_path(); folder = folder.parent_path()) {
        if (const auto real_folder = fsutil::real_path(folder)) {
            if (auto below = util::path_below(*real_folder, real_spool)) {
                fs::path rel = std::move(*below);
                for (auto it = rest.rbegin(); it != rest.rend(); ++it) {
                    if (*it == ".." || *it == "." || it->empty()) return std::nullopt;
                    rel /= *it;
                }
                if (rel.empty()) return std::nullopt;
                return rel;
            }
        }
        // Gone, not to be resolved, or elsewhere: the folder above may still be the spool.
        rest.push_back(folder.filename());
    }
    return std::nullopt;
}

}  // namespace

void remove_result_path(const fs::path& attachment, const fs::path& spool_dir) {
    // The stored text decides nothing by itself: the folder holding the path must really lie inside
    // the spool directory, and everything on the way down is opened beneath the real spool
    // directory without following a link. A folder elsewhere that is merely called "spool", a link
    // pointing elsewhere or a path leaving the spool removes nothing.
    // The real location as the platform gives it: the standard library's canonical() fails for a
    // data folder on a share (a redirected roaming profile), and the files would stay behind.
    const auto real_spool_path = fsutil::real_path(spool_dir);
    if (!real_spool_path) return;
    const fs::path& real_spool = *real_spool_path;
    const std::optional<fs::path> rel = relative_inside(attachment, real_spool);
    if (!rel) return;

    const std::vector<fs::path> parts(rel->begin(), rel->end());
    if (parts.size() == 2) {
        const std::string name = util::path_to_utf8(parts.front());
        // A result's spool folder goes as a whole, a link in its place only as the link.
        if (util::is_valid_utf8(name) && util::Uuid::parse(name)) {
            (void)fsutil::remove_beneath(real_spool, parts.front(), fsutil::RemoveMode::Tree);
            return;
        }
    }
    // Only the file itself (or a link in its place); a directory here is not an attachment.
    (void)fsutil::remove_beneath(real_spool, *rel, fsutil::RemoveMode::Entry);
}

fs::path spool_dir_of(const ConfigStore& store) { return store.path().parent_path() / kSpoolDirName; }

std::expected<void, ResetError> reset_local_data(const fs::path& queue_path, const ConfigStore& store,
                                                 token_store::BindingStore& tokens, const fs::path& spool_dir,
                                                 const fs::path& archive_dir) {
    fs::path wal = queue_path;
    wal += "-wal";
    fs::path shm = queue_path;
    shm += "-shm";
    for (const fs::path& p : {queue_path, wal, shm}) {
        if (auto ok = remove_file_if_present(p); !ok) return ok;
    }

    {
        auto present = exists_here(store.path());
        if (!present) return std::unexpected(ResetError::config(ConfigStoreError::io(present.error()).display()));
        if (*present) {
            std::error_code ec;
            fs::remove(store.path(), ec);
            if (ec) return std::unexpected(ResetError::config(ConfigStoreError::io(ec).display()));
        }
    }

    if (auto ok = tokens.clear(); !ok) return std::unexpected(ResetError::token(std::move(ok.error())));

    if (auto ok = remove_tree_if_present(spool_dir); !ok) return ok;
    {
        std::error_code ec;
        fs::create_directories(spool_dir, ec);
        if (ec) return std::unexpected(ResetError::io(spool_dir, ec));
    }

    return remove_tree_if_present(archive_dir);
}

}  // namespace proxy_core::config_store
