#include "proxy_core/fsutil/spool.hpp"
#include "proxy_core/fsutil/private_tree.hpp"

#include <cerrno>
#include <string>
#include <system_error>

#include <fcntl.h>

#include "fsutil/names.hpp"
#include "fsutil/posix/posix.hpp"
#include "proxy_core/fsutil/exclusive_file.hpp"

namespace proxy_core::fsutil {

std::expected<std::filesystem::path, FsutilError> spool_attachment(const std::filesystem::path& spool_dir,
                                                                   std::string_view result_id,
                                                                   const std::filesystem::path& source,
                                                                   const FreeNameOptions& options) {
    // The id names one folder directly inside the spool; anything else would write elsewhere.
    const std::filesystem::path id{std::string(result_id)};
    if (!names::is_plain_file_name(id)) {
        return std::unexpected(FsutilError::spool_directory(posix::errno_code(EINVAL), spool_dir / id));
    }
    const std::filesystem::path folder = spool_dir / id;
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return std::unexpected(FsutilError::spool_directory(ec, folder));
    // Copies of patient files: the spool and its folders are the user's alone.
    (void)make_private(spool_dir);
    (void)make_private(folder);

    const std::filesystem::path name = source.filename();
    if (!names::is_plain_file_name(name)) {
        // No file name: the target would be the result folder itself.
        return std::unexpected(FsutilError::spool_copy(posix::errno_code(EISDIR), folder));
    }
    auto copied = copy_to_free_name(source, folder, name, options);
    if (!copied) return std::unexpected(FsutilError::spool_copy(copied.error().code(), copied.error().path()));
    (void)make_private(*copied);  // the copy took the source's mode

    // The source may be deleted once the result is delivered; make the new name durable first.
    // Best effort: the copy itself is already on disk.
    posix::Fd dir_fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir_fd.valid()) (void)posix::sync_directory(dir_fd.get());
    return *copied;
}

}  // namespace proxy_core::fsutil
