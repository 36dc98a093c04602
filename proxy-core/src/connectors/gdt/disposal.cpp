#include "proxy_core/connectors/gdt/disposal.hpp"
#include "proxy_core/util/system_error.hpp"

#include "connectors/gdt/within.hpp"
#include "proxy_core/connectors/gdt/hidden_work.hpp"
#include "proxy_core/fsutil/beneath.hpp"
#include "proxy_core/fsutil/move.hpp"
#include "proxy_core/fsutil/opened.hpp"
#include "proxy_core/fsutil/unique_path.hpp"
#include "proxy_core/log/log.hpp"
#include "proxy_core/util/path_text.hpp"

#include <fmt/format.h>

#include <optional>
#include <string>
#include <system_error>

namespace proxy_core::connectors::gdt {

namespace fs = std::filesystem;

namespace {

using fsutil::Opened;

void warn(const std::string& message) { VELMOR_LOG_WARN(kLogTarget, message); }

// A path in a form that compares by components: absolute, normalised. Only typed paths are compared
// this way, with each other, to learn whether the caller names a file inside the import directory.
fs::path plain(const fs::path& p) {
    std::error_code ec;
    return fs::absolute(p, ec).lexically_normal();
}

// Whether what a move took from its old name is `expected`: across file systems the file at the
// new name is a copy, so the comparison is with the file that left, as the move saw it.
bool moved_same_file(const fsutil::FileStamp& moved, const FileIdentity& expected) {
    return moved.regular && FileIdentity{moved.device, moved.inode, moved.size, moved.modified_ns} == expected;
}

// Puts a file taken away from `original` back: under its name or, if a newer file took that
// meanwhile, under a free variant of that name beside it, never replacing anything.
std::expected<void, fsutil::FsutilError> put_back(const fs::path& claimed, const fs::path& original,
                                                  const fsutil::FreeNameOptions& free_names) {
    auto back = fsutil::rename_no_replace(claimed, original, free_names.ops);
    const fs::path folder = original.has_parent_path() ? original.parent_path() : fs::path(".");
    // A clash can only repeat while other writers keep taking the chosen names.
    for (int attempt = 0; attempt < 100 && !back && util::is_exists(back.error().code()); ++attempt) {
        const fs::path target = fsutil::unique_path(folder, original.filename(), *free_names.clock);
        if (free_names.before_claim) free_names.before_claim(target);
        back = fsutil::rename_no_replace(claimed, target, free_names.ops);
    }
    return back;
}

// The file was taken away from `original` (to `moved.path`) to be disposed of. Keeps it there when
// it is the file that was read; otherwise puts it back, so that the next import finds it.
Disposal keep_if_same(const fsutil::MovedFile& moved, const fs::path& original, const fs::path& shown_as,
                      const std::optional<FileIdentity>& expected, const fsutil::FreeNameOptions& free_names) {
    if (!expected || moved_same_file(moved.source, *expected)) return Disposal::Done;
    auto back = put_back(moved.path, original, free_names);
    if (!back) {
        warn(fmt::format("Geänderte Datei konnte nicht zurückgelegt werden: {}: {}",
                         fsutil::quoted_path(shown_as.filename()), back.error().display()));
        return Disposal::Failed;
    }
    warn(fmt::format("Datei wurde seit dem Einlesen geändert und bleibt liegen: {}",
                     fsutil::quoted_path(shown_as.filename())));
    return Disposal::Changed;
}

// The hidden name a file is taken away to before it is deleted:
// ".velmor-dispose-{name}~{inode}.{size}.{modified_ns}" (hexadecimal; the time's bits as unsigned).
// It ends in a hex digit, so it never matches the import's "*.gdt", and it carries what a start
// needs to finish the disposal after a crash: the name to put the file back under, and the identity
// of the file that was meant to go. The device is left out: the name is only ever compared with the
// file it names, in the same folder, and a remount may change the device number.
constexpr std::string_view kDisposePrefix = ".velmor-dispose-";
constexpr std::size_t kMaxNameBytes = 255;

std::string disposal_name(std::string_view name, const FileIdentity& identity) {
    const std::string mark =
        fmt::format("~{:x}.{:x}.{:x}", identity.inode, identity.size, static_cast<std::uint64_t>(identity.modified_ns));
    // A name too long to carry whole is cut at a character boundary; only a put-back after a crash
    // would show the shorter name.
    const std::size_t room = kMaxNameBytes - kDisposePrefix.size() - mark.size();
    if (name.size() > room) {
        std::size_t cut = room;
        while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
        name = name.substr(0, cut);
    }
    return fmt::format("{}{}{}", kDisposePrefix, name, mark);
}

struct DisposalMark {
    std::string name;
    std::uint64_t inode = 0;
    std::uint64_t size = 0;
    std::uint64_t modified = 0;
};

std::optional<std::uint64_t> parse_hex(std::string_view text) {
    if (text.empty() || text.size() > 16) return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : text) {
        int digit = 0;
        if (c >= '0' && c <= '9') {
            digit = c - '0';
        } else if (c >= 'a' && c <= 'f') {
            digit = c - 'a' + 10;
        } else {
            return std::nullopt;
        }
        value = value * 16 + static_cast<std::uint64_t>(digit);
    }
    return value;
}

std::optional<DisposalMark> parse_disposal_name(std::string_view entry) {
    if (!entry.starts_with(kDisposePrefix)) return std::nullopt;
    entry.remove_prefix(kDisposePrefix.size());
    const std::size_t tilde = entry.rfind('~');
    if (tilde == std::string_view::npos || tilde == 0) return std::nullopt;
    std::string_view mark = entry.substr(tilde + 1);
    std::uint64_t parts[3] = {};
    for (int i = 0; i < 3; ++i) {
        const std::size_t dot = i < 2 ? mark.find('.') : mark.size();
        if (dot == std::string_view::npos) return std::nullopt;
        auto value = parse_hex(mark.substr(0, dot));
        if (!value) return std::nullopt;
        parts[i] = *value;
        mark.remove_prefix(i < 2 ? dot + 1 : dot);
    }
    // The name is put back under the import folder: one that names the folder itself or its parent
    // is no file's (the program never writes such a mark), so the entry is left as it is.
    const std::string_view name = entry.substr(0, tilde);
    if (name == "." || name == "..") return std::nullopt;
    return DisposalMark{std::string(name), parts[0], parts[1], parts[2]};
}

// Whether a name is one the import takes up (the run loop's "*.gdt", case ignored).
bool is_result_file_name(std::string_view name) {
    if (name.size() < 4) return false;
    std::string_view ext = name.substr(name.size() - 4);
    return ext[0] == '.' && (ext[1] | 0x20) == 'g' && (ext[2] | 0x20) == 'd' && (ext[3] | 0x20) == 't';
}

// Puts the file at `entry` of `folder` back under `name`, or under a free variant of it beside
// when a newer file took that meanwhile, never replacing anything.
std::expected<void, fsutil::FsutilError> put_back_in(const fsutil::Folder& folder, const std::string& entry,
                                                     const std::string& name,
                                                     const fsutil::FreeNameOptions& free_names) {
    auto back = folder.rename_no_replace(entry, name, free_names.ops);
    // A clash can only repeat while other writers keep taking the chosen names.
    for (int attempt = 0; attempt < 100 && !back && util::is_exists(back.error().code()); ++attempt) {
        const fs::path target = fsutil::unique_path(folder.path(), util::path_from_utf8(name), *free_names.clock);
        if (free_names.before_claim) free_names.before_claim(target);
        back = folder.rename_no_replace(entry, util::path_to_utf8(target.filename()), free_names.ops);
    }
    return back;
}

// How deep below the import directory the clean-up looks for sub-folders that attachment
// references name; deeper ones are no device's layout.
constexpr int kMaxDisposalDepth = 16;

// The clean-up of one folder (`depth` 0: the import directory itself), then of its sub-folders,
// which are opened without following a link, so the walk never leaves the import directory.
void clear_disposals_in(const fsutil::Folder& folder, int depth, const fsutil::FreeNameOptions& free_names,
                        ClearedDisposals& cleared) {
    auto names = folder.names();
    if (!names) return;
    for (const std::string& entry : *names) {
        auto info = folder.entry(entry);
        if (!info || !*info) continue;  // gone since the listing, or not to be looked at
        if ((*info)->type == fsutil::EntryInfo::Directory) {
            // The archive and the failure folder hold only what the program moved there under free
            // names; no disposal takes a file away inside them.
            if (depth == 0 && (entry == kArchiveDirName || entry == kFailedDirName)) continue;
            if (depth + 1 > kMaxDisposalDepth) continue;
            const std::string components[] = {entry};
            if (auto sub = folder.open_beneath(components)) clear_disposals_in(*sub, depth + 1, free_names, cleared);
            continue;
        }
        auto mark = parse_disposal_name(entry);
        if (!mark || process_hidden_work().in_progress(entry)) continue;
        // Only a regular file can be the one that was taken away.
        const bool regular = (*info)->type == fsutil::EntryInfo::Regular;
        const bool same = regular && (*info)->id.inode == mark->inode && (*info)->size == mark->size &&
                          static_cast<std::uint64_t>((*info)->modified_ns) == mark->modified;
        // A result file goes back under its own name while that is free: the import then knows it
        // by its stored result and disposes of it together with the attachments it names, which
        // the interrupted disposal had not reached yet. Only the import directory's own files are
        // result files; below it lie attachments.
        if (same && depth == 0 && is_result_file_name(mark->name)) {
            if (auto back = folder.rename_no_replace(entry, mark->name, free_names.ops); back) {
                ++cleared.put_back;
                continue;
            }
        }
        // An empty file that is not the one meant holds nothing to put back: earlier versions of
        // the program claimed the hidden name with an empty file first on folders without hard
        // links, and a crash could leave that claim (the file still under its name).
        const bool empty = regular && (*info)->size == 0;
        if (same || empty) {
            // The file whose result was delivered: the delete is all that was left to do.
            if (auto removed = folder.remove(entry); removed) {
                ++cleared.deleted;
            } else if (!util::is_not_found(removed.error().code())) {
                warn(fmt::format("Quelldatei konnte nicht gelöscht werden: {}", removed.error().display()));
            }
            continue;
        }
        // Another file than the one read (or one that cannot be looked at): it goes back for the
        // import, which recognises a result file whose result is stored already.
        if (auto back = put_back_in(folder, entry, mark->name, free_names); back) {
            ++cleared.put_back;
        } else if (!util::is_not_found(back.error().code())) {
            warn(fmt::format("Geänderte Datei konnte nicht zurückgelegt werden: {}: {}",
                             fsutil::quoted_path(util::path_from_utf8(mark->name)), back.error().display()));
        }
    }
}

}  // namespace

Disposal archive_or_delete(const fs::path& file, const fs::path& import_dir, bool debug_archive,
                           const fsutil::FreeNameOptions& free_names, const std::optional<FileIdentity>& expected,
                           const std::function<void(const fs::path& claimed)>& after_claim) {
    const char* const failed_prefix = debug_archive ? "Datei konnte nicht nach archiv/ verschoben werden: "
                                                    : "Quelldatei konnte nicht gelöscht werden: ";

    // A file named inside the import directory must still really lie there: hold its folder open
    // and act through it, so that a folder on the way swapped for a link (before or after this
    // check) cannot send the delete or move elsewhere. A file the caller names elsewhere is taken
    // as named.
    const fs::path parent = file.has_parent_path() ? file.parent_path() : fs::path(".");
    std::optional<Opened> folder;
    if (within(plain(parent), plain(import_dir))) {
        if (auto held = Opened::folder(parent)) folder.emplace(std::move(*held));
    }
    fs::path target = file;
    if (folder) {
        // Where both really are, as the platform tells it: the typed spelling of the import
        // directory (its letter case, a mapped drive, a share) is not the disk's.
        const auto real_import = fsutil::real_path(import_dir);
        const std::optional<fs::path> real_folder = folder->location();
        if (real_import && real_folder) {
            if (!within(*real_folder, *real_import)) {
                warn(std::string(failed_prefix) + "liegt nicht im Import-Verzeichnis");
                return Disposal::Failed;
            }
            target = folder->self_path() / file.filename();
        }
    }
    // Otherwise (the folder is gone, or the kernel cannot say where it is) the plain path is used
    // and the operation below reports the system's error.

    if (debug_archive) {
        const fs::path archive = import_dir / kArchiveDirName;
        std::error_code ec;
        fs::create_directories(archive, ec);
        if (ec) {
            warn(fmt::format("archiv/-Verzeichnis konnte nicht angelegt werden: {}", ec.message()));
            return Disposal::Failed;
        }
        auto moved = fsutil::move_file_to_free_name(target, archive, free_names);
        if (!moved) {
            warn(failed_prefix + moved.error().display());
            return Disposal::Failed;
        }
        return keep_if_same(*moved, target, file, expected, free_names);
    }
    if (!expected) {
        if (auto removed = fsutil::remove_file(target); !removed) {
            warn(failed_prefix + removed.error().code().message());
            return Disposal::Failed;
        }
        return Disposal::Done;
    }
    // Take the name away first (to a hidden name beside it), so that the file compared is the file
    // deleted: a delete by name could hit a new file renamed into place after the comparison. The
    // hidden name is one the import never takes up; should the program end before the delete,
    // clear_disposals finishes the work at the next start.
    const fs::path beside = target.has_parent_path() ? target.parent_path() : fs::path(".");
    const std::string hidden = disposal_name(util::path_to_utf8(target.filename()), *expected);
    const HiddenWork::Claim claim = process_hidden_work().claim(hidden);
    const fs::path claimed = beside / util::path_from_utf8(hidden);
    auto taken = fsutil::rename_file_no_replace(target, claimed, free_names.ops);
    if (!taken) {
        warn(failed_prefix + taken.error().display());
        return Disposal::Failed;
    }
    if (after_claim) after_claim(claimed);
    const Disposal kept = keep_if_same(fsutil::MovedFile{claimed, *taken}, target, file, expected, free_names);
    if (kept != Disposal::Done) return kept;
    if (auto removed = fsutil::remove_file(claimed); !removed) {
        warn(failed_prefix + removed.error().code().message());
        return Disposal::Failed;
    }
    return Disposal::Done;
}

ClearedDisposals clear_disposals(const fs::path& import_dir, const fsutil::FreeNameOptions& free_names) {
    ClearedDisposals cleared;
    auto folder = fsutil::Folder::open(import_dir);
    if (!folder) return cleared;  // the run's watcher reports a folder it cannot read
    clear_disposals_in(*folder, 0, free_names, cleared);
    return cleared;
}

Disposal move_to_failed(const fs::path& file, const fsutil::FreeNameOptions& free_names,
                        const std::optional<FileIdentity>& expected) {
    const fs::path parent = file.has_parent_path() ? file.parent_path() : fs::path(".");
    const fs::path failed = parent / kFailedDirName;
    std::error_code ec;
    fs::create_directories(failed, ec);  // a failure shows in the move below
    auto moved = fsutil::move_file_to_free_name(file, failed, free_names);
    if (!moved) {
        warn(fmt::format("Datei konnte nicht nach fehlgeschlagen/ verschoben werden: {}", moved.error().display()));
        return Disposal::Failed;
    }
    return keep_if_same(*moved, file, file, expected, free_names);
}

}  // namespace proxy_core::connectors::gdt
