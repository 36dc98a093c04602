// What becomes of a result's files once it is delivered or refused: archived or deleted, moved into
// "fehlgeschlagen", and at start-up the deletes the program's end interrupted finished.
//
// - `archive_or_delete` moves the file into import_dir/"archiv" (debug_archive) or deletes it;
//   `move_to_failed` moves it into "fehlgeschlagen" beside it. Moves take a free name, never
//   replacing. A file named inside the import directory is acted on through its held-open folder and
//   left alone (with a warning) when that folder no longer really lies there; one named elsewhere is
//   taken as named.
// - With the `FileIdentity` the file had when read, only that very file goes: the name is first
//   taken away (to the target folder, or for a delete to a hidden name beside it), the file there is
//   compared, and any other file is put back under its name or a free variant, with the warning
//   "Datei wurde seit dem Einlesen geändert und bleibt liegen: {}" (`Disposal::Changed`).
// - Failures are warnings (target kLogTarget, no file contents) and leave the file in place; nothing
//   is retried.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "proxy_core/connectors/gdt/attachments.hpp"
#include "proxy_core/fsutil/unique_path.hpp"

namespace proxy_core::connectors::gdt {

inline constexpr std::string_view kArchiveDirName = "archiv";
inline constexpr std::string_view kFailedDirName = "fehlgeschlagen";

enum class Disposal {
    Done,     // archived, deleted or moved aside
    Changed,  // another file than the one read now bears the name: it stays
    Failed,   // the operation failed (warned); the file stays
};

// Without `expected` the file is taken as named. `after_claim` is a test seam: called with the
// hidden path once a file to be deleted has been taken away, before it is compared and deleted.
Disposal archive_or_delete(const std::filesystem::path& file, const std::filesystem::path& import_dir,
                           bool debug_archive, const fsutil::FreeNameOptions& free_names = {},
                           const std::optional<FileIdentity>& expected = std::nullopt,
                           const std::function<void(const std::filesystem::path& claimed)>& after_claim = {});

// Finishes, at the start of a device's run, the deletes that the program's end interrupted. Every
// hidden disposal name in the import directory and in its sub-folders (where attachment references
// lead; opened without following a link, at most 16 levels deep, not inside the top-level "archiv"
// and "fehlgeschlagen", which hold only files the program moved there) that no step of this
// process still claims holds either the file that was to go or, when a device replaced the file
// just before it was taken away, another one:
// - the file that was to go, a result file ("*.gdt") of the import directory itself, whose name is
//   free: it goes back under its name, where the import recognises it by its stored result and
//   disposes of it with the attachments it names;
// - the file that was to go otherwise (an attachment, or a result file whose name is taken by a
//   newer file): deleted;
// - another file: put back under its name, or a free variant of it, for the import.
// Failures are warnings; the files stay.
struct ClearedDisposals {
    std::size_t deleted = 0;
    std::size_t put_back = 0;
};
ClearedDisposals clear_disposals(const std::filesystem::path& import_dir,
                                 const fsutil::FreeNameOptions& free_names = {});

Disposal move_to_failed(const std::filesystem::path& file, const fsutil::FreeNameOptions& free_names = {},
                        const std::optional<FileIdentity>& expected = std::nullopt);

}  // namespace proxy_core::connectors::gdt
