#include "proxy_core/connectors/gdt/attachments.hpp"

#include "proxy_core/fsutil/exclusive_file.hpp"
#include "proxy_core/fsutil/move.hpp"
#include "proxy_core/fsutil/sync.hpp"
#include "proxy_core/log/log.hpp"
#include "proxy_core/util/path_text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

namespace proxy_core::connectors::gdt {

namespace fs = std::filesystem;

namespace {

using fsutil::Opened;

std::error_code errno_code(int err) { return {err, std::system_category()}; }

void warn(const std::string& message) { VELMOR_LOG_WARN(kLogTarget, message); }

// Whether `path` is `base` or lies below it; both are canonical.
bool within(const fs::path& path, const fs::path& base) {
    auto [b, p] = std::mismatch(base.begin(), base.end(), path.begin(), path.end());
    (void)p;
    return b == base.end();
}

// A path in a form that compares by components: absolute, normalised, no trailing separator.
fs::path plain(const fs::path& p) {
    std::error_code ec;
    fs::path out = fs::absolute(p, ec).lexically_normal();
    if (!out.has_filename() && out != out.root_path()) out = out.parent_path();
    return out;
}

// Whether what a move took from its old name is `expected`: across file systems the file at the
// new name is a copy, so the comparison is with the file that left, as the move saw it.
bool moved_same_file(const fsutil::FileStamp& moved, const FileIdentity& expected) {
    return moved.regular && FileIdentity{moved.device, moved.inode, moved.size, moved.modified_ns} == expected;
}

// The file was taken away from `original` (to `claimed.path`) to be disposed of. Keeps it there
// when it is the file that was read; otherwise puts it back, under its name or, if a newer file
// took that meanwhile, under a free variant beside it, so that the next import finds it.
Disposal keep_if_same(const fsutil::MovedFile& moved, const fs::path& original, const fs::path& shown_as,
                      const std::optional<FileIdentity>& expected,
                      const fsutil::FreeNameOptions& free_names) {
    if (!expected || moved_same_file(moved.source, *expected)) return Disposal::Done;
    const fs::path& claimed = moved.path;
    auto back = fsutil::rename_no_replace(claimed, original, free_names.ops);
    if (!back && back.error().code() == std::errc::file_exists) {
        const fs::path folder = original.has_parent_path() ? original.parent_path() : fs::path(".");
        if (auto beside = fsutil::move_to_free_name(claimed, folder, free_names)) {
            back = std::expected<void, fsutil::Error>{};
        } else {
            back = std::unexpected(beside.error());
        }
    }
    if (!back) {
        warn(fmt::format("Geänderte Datei konnte nicht zurückgelegt werden: {}: {}",
                              fsutil::quoted_path(shown_as.filename()), back.error().display()));
        return Disposal::Failed;
    }
    warn(fmt::format("Datei wurde seit dem Einlesen geändert und bleibt liegen: {}",
                          fsutil::quoted_path(shown_as.filename())));
    return Disposal::Changed;
}

AttachmentRefusal refusal(AttachmentRefusal::Kind kind) { return AttachmentRefusal{kind, 0, {}}; }
AttachmentRefusal spool_failure(const fsutil::Error& error) {
    return AttachmentRefusal{AttachmentRefusal::Kind::SpoolFailed, 0, error.display()};
}

}  // namespace

std::string describe_size_limit(std::uint64_t bytes) {
    constexpr std::uint64_t mib = 1024 * 1024;
    if (bytes >= mib && bytes % mib == 0) return fmt::format("{} MiB", bytes / mib);
    return fmt::format("{} Bytes", bytes);
}

bool check_reference(std::string_view reference) {
    if (reference.empty()) return false;
    if (reference.find('\0') != std::string_view::npos) return false;
    // A leading separator is the root ("\x") or, doubled, a network share ("\\server\x").
    if (reference.front() == '\\' || reference.front() == '/') return false;
    std::size_t start = 0;
    while (start <= reference.size()) {
        std::size_t end = reference.find_first_of("\\/", start);
        if (end == std::string_view::npos) end = reference.size();
        const std::string_view component = reference.substr(start, end - start);
        // "C:" is a drive; a colon anywhere else names a stream or a device on Windows.
        if (component == ".." || component.find(':') != std::string_view::npos) return false;
        start = end + 1;
    }
    return true;
}

std::expected<SpooledAttachment, AttachmentRefusal> spool_reference(const fs::path& import_dir,
                                                                    std::string_view reference,
                                                                    const fs::path& spool_dir,
                                                                    std::string_view result_id,
                                                                    const SpoolOptions& options) {
    std::string relative(reference);
    std::replace(relative.begin(), relative.end(), '\\', '/');
    const fs::path joined = import_dir / util::path_from_utf8(relative);

    std::error_code ec;
    if (!fs::exists(fs::status(joined, ec))) return std::unexpected(refusal(AttachmentRefusal::Kind::NotFound));

    // The text passed the guard; now the place it really names, links followed, must be inside too.
    const fs::path real_import = fs::canonical(import_dir, ec);
    if (ec) return std::unexpected(refusal(AttachmentRefusal::Kind::NotFound));
    const fs::path real = fs::canonical(joined, ec);
    if (ec) return std::unexpected(refusal(AttachmentRefusal::Kind::NotFound));
    if (!within(real, real_import)) return std::unexpected(refusal(AttachmentRefusal::Kind::OutsideImportDir));

    if (options.before_open) options.before_open(real);

    // No link at the last step (the canonical path has none), no wait on a FIFO.
    auto file = Opened::file(real);
    if (!file) {
        const std::error_code err = file.error();
        if (err == std::errc::too_many_symbolic_link_levels) {
            return std::unexpected(refusal(AttachmentRefusal::Kind::OutsideImportDir));
        }
        if (err == std::errc::no_such_file_or_directory) return std::unexpected(refusal(AttachmentRefusal::Kind::NotFound));
        return std::unexpected(spool_failure(fsutil::Error::spool_copy(err, joined)));
    }
    // A directory on the way may have been swapped for a link since the check: ask the kernel
    // where the opened file really is.
    const std::optional<fs::path> opened = file->location();
    if (opened && !within(*opened, real_import)) {
        return std::unexpected(refusal(AttachmentRefusal::Kind::OutsideImportDir));
    }

    if (file->type() == fsutil::EntryType::Directory) {
        return std::unexpected(spool_failure(fsutil::Error::spool_copy(errno_code(EISDIR), joined)));
    }
    if (file->type() != fsutil::EntryType::Regular) {
        return std::unexpected(spool_failure(fsutil::Error::spool_copy(errno_code(EINVAL), joined)));
    }
    const std::uint64_t size = file->identity().size;
    if (size > options.max_bytes) return std::unexpected(AttachmentRefusal{AttachmentRefusal::Kind::TooLarge, size, {}});

    const fs::path name = util::path_from_utf8(relative).filename();
    if (name.empty() || name == "." || name == "..") {
        return std::unexpected(spool_failure(fsutil::Error::spool_copy(errno_code(EISDIR), joined)));
    }

    const fs::path folder = spool_dir / std::string(result_id);
    fs::create_directories(folder, ec);
    if (ec) return std::unexpected(spool_failure(fsutil::Error::spool_directory(ec, folder)));

    // Copy the very file that was checked, through its descriptor, not whatever the name means now.
    const fs::path source = opened ? file->self_path() : real;
    auto copied = fsutil::copy_to_free_name(source, folder, name, options.free_names);
    if (!copied) return std::unexpected(spool_failure(fsutil::Error::spool_copy(copied.error().code(), folder / name)));

    // The source is deleted once the result is delivered; the copy's name must survive a crash first.
    // Best effort: the copy itself is already on disk.
    (void)fsutil::sync_directory(folder);

    VELMOR_LOG_DEBUG(kFsutilLogTarget, fmt::format("Datei in Spool gespeichert: {}", fsutil::quoted_path(*copied)),
                     {"result_uuid", log::plain(result_id)});
    return SpooledAttachment{*copied, joined, file->identity()};
}

Disposal archive_or_delete(const fs::path& file, const fs::path& import_dir, bool debug_archive,
                           const fsutil::FreeNameOptions& free_names, const std::optional<FileIdentity>& expected) {
    const char* const failed_prefix =
        debug_archive ? "Datei konnte nicht nach archiv/ verschoben werden: " : "Quelldatei konnte nicht gelöscht werden: ";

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
        std::error_code ec;
        const fs::path real_import = fs::canonical(import_dir, ec);
        const std::optional<fs::path> real_folder = folder->location();
        if (!ec && real_folder) {
            if (!within(*real_folder, real_import)) {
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
    // Take the name away first (to a free variant beside it), so that the file compared is the file
    // deleted: a delete by name could hit a new file renamed into place after the comparison.
    const fs::path beside = target.has_parent_path() ? target.parent_path() : fs::path(".");
    auto claimed = fsutil::move_file_to_free_name(target, beside, free_names);
    if (!claimed) {
        warn(failed_prefix + claimed.error().display());
        return Disposal::Failed;
    }
    const Disposal kept = keep_if_same(*claimed, target, file, expected, free_names);
    if (kept != Disposal::Done) return kept;
    if (auto removed = fsutil::remove_file(claimed->path); !removed) {
        warn(failed_prefix + removed.error().code().message());
        return Disposal::Failed;
    }
    return Disposal::Done;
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
