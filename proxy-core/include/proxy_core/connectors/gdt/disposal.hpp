// What becomes of a result's files once it is delivered or refused: archiving or deleting the
// source files, moving an unusable result file into "fehlgeschlagen", and finishing at start-up the
// deletes that the program's end interrupted.
//
// Contract:
// - `archive_or_delete(file, import_dir, debug_archive)`: with debug_archive the file moves into
//   import_dir/"archiv" under its name or a free variant, never replacing a file; without it the file
//   is deleted. A file named inside the import directory (as the import's files are) must still
//   really lie there: a folder swapped for a link to elsewhere since the file was taken would make
//   the delete or move act on a file outside, so such a file is left alone with the warning. The
//   folder is held open while the file is deleted or moved, so a swap in between cannot redirect
//   it either. A file named elsewhere is taken as named.
//   `move_to_failed(file)` moves the file into "fehlgeschlagen" beside it (inside "." for a bare
//   name) the same way. Failures are logged as warnings and leave the file in place; nothing is
//   retried.
// - Given the `FileIdentity` a file had when it was read or copied, both disposals act only on that
//   very file: a device that reuses its file names may have put a new file there meanwhile (renamed
//   into place, or rewritten), and that one is the next result, not this one. So the name is first
//   taken away atomically (renamed into the archive or failure folder, or for a delete to a hidden
//   name beside it that the import never takes up and that names the file meant to go, see
//   clear_disposals), the file now under the new name is opened and compared (device, inode, size,
//   last-write time), and only a match is kept there or deleted. Any other file is put back under
//   its name (a free variant if the name was taken again meanwhile), stays for the next import,
//   and gives the warning "Datei wurde seit dem Einlesen geändert und bleibt liegen: {}" (the name
//   quoted). The result tells which happened.
// - Log lines go to the process-wide logger under kLogTarget and carry no file contents.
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
