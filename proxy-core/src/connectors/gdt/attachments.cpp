#include "proxy_core/connectors/gdt/attachments.hpp"
#include "proxy_core/fsutil/private_tree.hpp"
#include "proxy_core/util/system_error.hpp"

#include "connectors/gdt/within.hpp"
#include "proxy_core/fsutil/beneath.hpp"
#include "proxy_core/fsutil/exclusive_file.hpp"
#include "proxy_core/fsutil/move.hpp"
#include "proxy_core/fsutil/opened.hpp"
#include "proxy_core/fsutil/read_file.hpp"
#include "proxy_core/fsutil/sync.hpp"
#include "proxy_core/fsutil/unique_path.hpp"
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

std::error_code errno_code(int err) { return util::errno_code(err); }

AttachmentRefusal refusal(AttachmentRefusal::Kind kind) { return AttachmentRefusal{kind, 0, {}}; }
AttachmentRefusal spool_failure(const fsutil::FsutilError& error) {
    return AttachmentRefusal{AttachmentRefusal::Kind::SpoolFailed, 0, error.display(),
                             fsutil::is_out_of_room(error.code()), fsutil::is_held(error.code())};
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

namespace {

// The place the reference really names, links followed, and the import folder's: both as the
// platform gives them, so that a share, a mapped drive or a folder typed in another letter case
// compares as the same folder. A place that cannot be reached (a share gone for the moment) is no
// missing file.
struct RealPlaces {
    fs::path file;
    fs::path import_dir;
};
std::expected<RealPlaces, AttachmentRefusal> real_places(const fs::path& import_dir, const fs::path& joined) {
    const auto unreachable = [&](const std::error_code& err) {
        switch (util::kind_of(err)) {
            case util::SystemErrorKind::NetworkPathGone:
            case util::SystemErrorKind::TimedOut:
            case util::SystemErrorKind::DeviceIo:
            case util::SystemErrorKind::InUse:  // another program holds it: there, but not yet to be had
                return spool_failure(fsutil::FsutilError::spool_copy(err, joined));
            default: return refusal(AttachmentRefusal::Kind::NotFound);
        }
    };
    auto real_import = fsutil::real_path(import_dir);
    if (!real_import) return std::unexpected(unreachable(real_import.error()));
    auto real_path = fsutil::real_path(joined);
    if (!real_path) return std::unexpected(unreachable(real_path.error()));
    return RealPlaces{std::move(*real_path), std::move(*real_import)};
}

// The file opened at its real place and still inside the import folder, as the kernel sees where
// the opened file is; whether the kernel could tell (`located`).
struct OpenedSource {
    Opened file;
    bool located;
};
std::expected<OpenedSource, AttachmentRefusal> open_inside(const RealPlaces& places, const fs::path& joined) {
    // No link at the last step (the real path has none), no wait on a FIFO.
    auto file = Opened::file(places.file);
    if (!file) {
        const std::error_code err = file.error();
        if (util::kind_of(err) == util::SystemErrorKind::LinkLoop) {
            return std::unexpected(refusal(AttachmentRefusal::Kind::OutsideImportDir));
        }
        if (util::is_not_found(err)) return std::unexpected(refusal(AttachmentRefusal::Kind::NotFound));
        return std::unexpected(spool_failure(fsutil::FsutilError::spool_copy(err, joined)));
    }
    // A directory on the way may have been swapped for a link since the check: ask the kernel
    // where the opened file really is.
    const std::optional<fs::path> opened = file->location();
    if (opened && !within(*opened, places.import_dir)) {
        return std::unexpected(refusal(AttachmentRefusal::Kind::OutsideImportDir));
    }
    return OpenedSource{std::move(*file), opened.has_value()};
}

// A copy of `source` under a free name in the result's spool folder, the user's alone, its name
// flushed.
std::expected<fs::path, AttachmentRefusal> copy_to_spool(const fs::path& source, const fs::path& spool_dir,
                                                         std::string_view result_id, const fs::path& name,
                                                         const fsutil::FreeNameOptions& free_names) {
    const fs::path folder = spool_dir / util::path_from_utf8(result_id);
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return std::unexpected(spool_failure(fsutil::FsutilError::spool_directory(ec, folder)));
    // Copies of patient files: the spool and its folders are the user's alone.
    (void)fsutil::make_private(spool_dir);
    (void)fsutil::make_private(folder);

    auto copied = fsutil::copy_to_free_name(source, folder, name, free_names);
    if (!copied)
        return std::unexpected(spool_failure(fsutil::FsutilError::spool_copy(copied.error().code(), folder / name)));
    // The copy took the source's mode; it keeps the user's rights only.
    (void)fsutil::make_private(*copied);

    // The source is deleted once the result is delivered; the copy's name must survive a crash first.
    // Best effort: the copy itself is already on disk.
    (void)fsutil::sync_directory(folder);
    return std::move(*copied);
}

}  // namespace

std::expected<SpooledAttachment, AttachmentRefusal> spool_reference(const fs::path& import_dir,
                                                                    std::string_view reference,
                                                                    const fs::path& spool_dir,
                                                                    std::string_view result_id,
                                                                    const SpoolOptions& options) {
    std::string relative(reference);
    std::replace(relative.begin(), relative.end(), '\\', '/');
    const fs::path joined = import_dir / util::path_from_utf8(relative);

    // The text passed the guard; now the place it really names, links followed, must be inside too.
    const auto places = real_places(import_dir, joined);
    if (!places) return std::unexpected(places.error());
    if (!within(places->file, places->import_dir)) {
        return std::unexpected(refusal(AttachmentRefusal::Kind::OutsideImportDir));
    }

    if (options.before_open) options.before_open(places->file);

    auto source = open_inside(*places, joined);
    if (!source) return std::unexpected(source.error());
    const Opened& file = source->file;
    if (file.type() == fsutil::EntryType::Directory) {
        return std::unexpected(spool_failure(fsutil::FsutilError::spool_copy(errno_code(EISDIR), joined)));
    }
    if (file.type() != fsutil::EntryType::Regular) {
        return std::unexpected(spool_failure(fsutil::FsutilError::spool_copy(errno_code(EINVAL), joined)));
    }
    const std::uint64_t size = file.identity().size;
    if (size > options.max_bytes)
        return std::unexpected(AttachmentRefusal{AttachmentRefusal::Kind::TooLarge, size, {}});

    const fs::path name = util::path_from_utf8(relative).filename();
    if (name.empty() || name == "." || name == "..") {
        return std::unexpected(spool_failure(fsutil::FsutilError::spool_copy(errno_code(EISDIR), joined)));
    }

    // Copy the very file that was checked, through its descriptor, not whatever the name means now.
    auto copied = copy_to_spool(source->located ? file.self_path() : places->file, spool_dir, result_id, name,
                                options.free_names);
    if (!copied) return std::unexpected(copied.error());

    VELMOR_LOG_DEBUG(kFsutilLogTarget, fmt::format("Datei in Spool gespeichert: {}", fsutil::quoted_path(*copied)),
                     {"result_uuid", log::plain(result_id)});
    return SpooledAttachment{*copied, joined, file.identity()};
}

}  // namespace proxy_core::connectors::gdt
