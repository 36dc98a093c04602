// Removing local data: one account (its queue rows, result files, record and tokens), one result's
// attachment, or everything the program keeps on this computer.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "proxy_core/config_store/config_store.hpp"
#include "proxy_core/config_store/reset_error.hpp"

namespace proxy_core::token_store {
class BindingStore;
}
namespace proxy_core::queue {
class Queue;
}

namespace proxy_core::config_store {

// The account purge of the queue: answers the attachment paths of the account's deleted results,
// or the queue error's display text.
using TenantPurge = std::function<std::expected<std::vector<std::filesystem::path>, std::string>(std::string_view)>;

// Forgets one account, in this order: its queue rows (failure: Queue, nothing else changed), its
// result attachment files inside the spool directory beside config.bin (spool_dir_of), every
// TenantRecord with its id (read-modify-write; failure: Config, the tokens stay), its tokens
// (failure: Token).
std::expected<void, ResetError> remove_tenant(queue::Queue& queue, const ConfigStore& store,
                                              token_store::BindingStore& tokens, std::string_view tenant_id);
std::expected<void, ResetError> remove_tenant(const TenantPurge& purge, const ConfigStore& store,
                                              token_store::BindingStore& tokens, std::string_view tenant_id);

// Forgets only the account's tokens; its TenantRecord, queue rows and files stay.
std::expected<void, ResetError> purge_tokens_only(token_store::BindingStore& tokens, std::string_view tenant_id);

// The name of the spool directory inside the application data directory.
inline constexpr std::string_view kSpoolDirName = "spool";

// The spool directory of the data directory that holds the store's config.bin.
std::filesystem::path spool_dir_of(const ConfigStore& store);

// Removes one result attachment, but only what lies inside the spool directory `spool_dir`: the
// attachment path must name something inside it (as given or as its real location), and nothing on
// the way down from the real spool directory may be a symbolic link. Paths elsewhere (also in a
// folder that is merely called "spool") remove nothing. Inside: when the file's parent directory is
// a direct child of the spool directory named by a UUID (32 hex digits, with or without hyphens, in
// braces, or behind "urn:uuid:"), that whole directory goes: it is the result's spool folder (a
// link in its place goes as the link, nothing behind it is touched). Otherwise only the file itself
// (or a link in its place), never a directory. Links inside are removed, never followed. Failures
// are dropped.
void remove_result_path(const std::filesystem::path& attachment, const std::filesystem::path& spool_dir);

// Wipes the local data, in this order, stopping at the first failure: queue.sqlite with its -wal
// and -shm files, config.bin, the stored tokens, the spool (created again, empty) and the archive.
// A file or directory counts as absent only when it does not exist; any other failure to look at
// it is reported. The key entry stays.
std::expected<void, ResetError> reset_local_data(const std::filesystem::path& queue_path, const ConfigStore& store,
                                                 token_store::BindingStore& tokens,
                                                 const std::filesystem::path& spool_dir,
                                                 const std::filesystem::path& archive_dir);

}  // namespace proxy_core::config_store
