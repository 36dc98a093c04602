// fsutil's operations on single files and folders, Windows form.
//
// Where Windows differs from the POSIX form, and what the contracts mean here:
//   * Folders have no flush of their own: the names written by a create or a rename are made
//     durable by NTFS' journal, and sync_directory() checks only that the folder is there. Renames
//     and moves are asked for with MOVEFILE_WRITE_THROUGH, which returns once the move is on disk.
//   * Permission bits (0600, 0644, the source's bits of a copy) are not Windows': new files take
//     the access rules their folder passes on.
//   * A FIFO cannot hang an open here; handles that are no disk file count as "other" (EINVAL).
#include <array>
#include <cerrno>
#include <string>

#include "fsutil/names.hpp"
#include "fsutil/win/win.hpp"
#include "proxy_core/fsutil/dir_check.hpp"
#include "proxy_core/fsutil/entry.hpp"
#include "proxy_core/fsutil/exclusive_file.hpp"
#include "proxy_core/fsutil/opened.hpp"
#include "proxy_core/fsutil/read_file.hpp"
#include "proxy_core/fsutil/replace_file.hpp"
#include "proxy_core/fsutil/spool.hpp"
#include "proxy_core/fsutil/sync.hpp"
#include "proxy_core/fsutil/unique_path.hpp"
#include "proxy_core/util/utf8.hpp"
#include "proxy_core/util/path_text.hpp"
#include "proxy_core/util/uuid.hpp"

#include <fmt/format.h>

namespace proxy_core::fsutil {

namespace {

using win::Handle;

FsutilError fail(int err, const std::filesystem::path& path) { return FsutilError::io(win::errno_code(err), path); }

// The switch has no default label, so a compiler can warn when a new Kind is left out; the return
// after it covers a value that is no enumerator.
EntryType entry_type_of(win::Kind kind) {
    switch (kind) {
        case win::Kind::Regular: return EntryType::Regular;
        case win::Kind::Directory: return EntryType::Directory;
        case win::Kind::Link: return EntryType::Symlink;
        case win::Kind::Other: return EntryType::Other;
    }
    return EntryType::Other;
}

// A new file, created exclusively: an entry of any kind at the name (a dangling link too) fails
// with EEXIST.
Handle create_new(const std::filesystem::path& path) {
    // Sharing only reading means that nobody else can write, rename or delete the file while this
    // handle is open. That includes a deletion by path from this process, so callers close the
    // handle first.
    return Handle(::CreateFileW(win::api_path(path).c_str(), GENERIC_WRITE | DELETE, FILE_SHARE_READ, nullptr,
                                CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
}

// Writes and flushes a file this call created; a failure removes it again. 0 or errno.
int fill_and_close(Handle& h, const std::filesystem::path& path, std::string_view bytes) {
    // The flush runs only after a complete write, and its error is fetched before the handle is
    // closed, since later system calls may overwrite the thread's last error.
    int err = win::write_all(h.get(), bytes);
    if (err == 0 && !win::flush_file(h.get())) err = win::last_errno();
    h.reset();
    if (err != 0) ::DeleteFileW(win::api_path(path).c_str());
    return err;
}

// Bounds how often create_at_free_name() picks another name after losing the chosen one to
// somebody else.
constexpr int kMaxClaimAttempts = 100;

}  // namespace

std::expected<EntryType, FsutilError> entry_type(const std::filesystem::path& path) {
    win::Status st;
    if (const int err = win::status_no_follow(path, st)) {
        // Absence is an answer here, not an error. The lookup does not follow links, so a dangling
        // link is reported as Symlink and not as Absent.
        if (err == ENOENT) return EntryType::Absent;
        return std::unexpected(fail(err, path));
    }
    return entry_type_of(st.kind);
}

std::expected<void, FsutilError> check_dir_writable(std::string_view setting_key, const std::filesystem::path& dir) {
    // A NUL inside the path would end the string early for the system call, and a different,
    // shorter path would be checked.
    if (win::has_nul(dir)) {
        return std::unexpected(FsutilError::directory_missing(std::string(setting_key), dir, win::errno_code(EINVAL)));
    }
    const DWORD attributes = ::GetFileAttributesW(win::api_path(dir).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        return std::unexpected(
            FsutilError::directory_missing(std::string(setting_key), dir, win::errno_code(win::last_errno())));
    }
    // A probe beneath a file would answer "path not found", as if the folder were missing; the
    // POSIX form's create answers "not a directory", and so does this one.
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        return std::unexpected(
            FsutilError::directory_not_writable(std::string(setting_key), dir, win::errno_code(ENOTDIR)));
    }
    // Whether a file can be made is found out by making one. The random UUID in the name keeps
    // checks that run at the same time from meeting each other's probe.
    const std::filesystem::path probe =
        dir / util::path_from_utf8(std::string(kWriteProbePrefix) + util::Uuid::new_v4().to_string());
    Handle h = create_new(probe);
    if (!h.valid()) {
        return std::unexpected(
            FsutilError::directory_not_writable(std::string(setting_key), dir, win::errno_code(win::last_errno())));
    }
    // The probe's handle shares no deletion, so it has to be closed before the file can be deleted
    // by its path.
    h.reset();
    ::DeleteFileW(win::api_path(probe).c_str());
    return {};
}

std::expected<void, FsutilError> sync_directory(const std::filesystem::path& dir) {
    // The last argument is false, so links are followed: a link that leads to a folder passes the
    // check below.
    Handle h = win::open(dir, FILE_READ_ATTRIBUTES, win::kShareAll, OPEN_EXISTING, false);
    if (!h.valid()) return std::unexpected(fail(win::last_errno(), dir));
    win::Status st;
    if (const int err = win::status_of(h.get(), st)) return std::unexpected(fail(err, dir));
    if (st.kind != win::Kind::Directory) return std::unexpected(fail(ENOTDIR, dir));
    return {};
}

// A missing file gives an empty optional, so a caller can tell "not there" from a lookup that
// failed. For a link the identity is that of the link itself.
std::expected<std::optional<FileIdentity>, FsutilError> file_identity(const std::filesystem::path& path) {
    win::Status st;
    if (const int err = win::status_no_follow(path, st)) {
        if (err == ENOENT) return std::optional<FileIdentity>{};
        return std::unexpected(fail(err, path));
    }
    return std::optional<FileIdentity>{st.identity};
}

// Goes through read_identified_file() and drops the identity, so the same refusals and the same
// limit apply.
std::expected<std::string, FsutilError> read_regular_file(const std::filesystem::path& path, std::uint64_t max_bytes) {
    auto read = read_identified_file(path, max_bytes);
    if (!read) return std::unexpected(std::move(read.error()));
    return std::move(read->bytes);
}

std::expected<IdentifiedContents, FsutilError> read_identified_file(const std::filesystem::path& path,
                                                                    std::uint64_t max_bytes) {
    if (win::has_nul(path)) return std::unexpected(fail(EINVAL, path));
    // Opened without following a link, so that a link can be recognised and refused below. The
    // status comes from this handle and not from the path: an entry swapped in at the name after
    // the open is neither checked nor read.
    Handle h = win::open(path, GENERIC_READ, win::kShareAll, OPEN_EXISTING, true);
    if (!h.valid()) return std::unexpected(fail(win::last_errno(), path));
    win::Status st;
    if (const int err = win::status_of(h.get(), st)) return std::unexpected(fail(err, path));
    // ELOOP is also what the POSIX form's O_NOFOLLOW open answers for a link, so callers see one
    // code on both systems.
    if (st.kind == win::Kind::Link) return std::unexpected(fail(ELOOP, path));
    if (st.kind == win::Kind::Directory) return std::unexpected(fail(EISDIR, path));
    if (st.kind != win::Kind::Regular) return std::unexpected(fail(EINVAL, path));
    // Checked before the buffer is allocated, so an oversized file costs no memory.
    if (st.identity.size > max_bytes) return std::unexpected(fail(EFBIG, path));

    constexpr std::uint64_t kStep = 64 * 1024;
    std::string bytes(static_cast<std::size_t>(st.identity.size), '\0');
    std::size_t filled = 0;
    for (;;) {
        // A full buffer does not prove the end of the file, so there must be room for one more
        // read. This also covers an empty file, whose buffer starts at size 0: a read of 0 bytes
        // would look like the end.
        if (filled == bytes.size()) {
            if (bytes.size() > max_bytes) return std::unexpected(fail(EFBIG, path));
            const std::uint64_t left = max_bytes - bytes.size();
            // With a limit of 200000 and a file that was 1000 bytes at the open and keeps growing,
            // the buffer goes to 66536, 132072 and 197608 bytes. Then left is 2392 and room 2393,
            // which makes 200001; if that fills too, the check above answers EFBIG. Adding 1 only
            // when left is below kStep also avoids an overflow for the largest possible limit.
            const std::uint64_t room = left >= kStep ? kStep : left + 1;
            bytes.resize(bytes.size() + static_cast<std::size_t>(room));
        }
        const std::size_t want = bytes.size() - filled;
        DWORD n = 0;
        // ReadFile takes a 32-bit count, so one call asks for 1 GiB at the most. A plain cast
        // would turn a want of exactly 4 GiB into 0, and the loop would take the empty read for
        // the end of the file.
        if (!::ReadFile(h.get(), bytes.data() + filled, want > (1u << 30) ? (1u << 30) : static_cast<DWORD>(want), &n,
                        nullptr)) {
            return std::unexpected(fail(win::last_errno(), path));
        }
        if (n == 0) break;
        filled += n;
    }
    // Cuts off the zero bytes that no read has filled.
    bytes.resize(filled);
    return IdentifiedContents{std::move(bytes), st.identity};
}

// -- Opened: the handle is held without delete sharing, so the object cannot be renamed, replaced
// or removed while it is held; self_path() is therefore its location.

std::expected<Opened, std::error_code> Opened::open_with(const std::filesystem::path& path, int flags) {
    // Any nonzero flags value asks for a folder. Folder mode follows links and needs only
    // attribute access; file mode asks for read access and opens a link itself, which is then
    // refused with ELOOP.
    const bool folder = flags != 0;
    if (win::has_nul(path)) return std::unexpected(win::errno_code(EINVAL));
    Handle h = folder ? win::open(path, FILE_READ_ATTRIBUTES | SYNCHRONIZE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                  OPEN_EXISTING, false)
                      : win::open(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING, true);
    if (!h.valid()) return std::unexpected(win::errno_code(win::last_errno()));
    win::Status st;
    if (const int err = win::status_of(h.get(), st)) return std::unexpected(win::errno_code(err));
    if (st.kind == win::Kind::Link) return std::unexpected(win::errno_code(ELOOP));
    // Only folder mode insists on a type. In file mode a folder or another object that could be
    // opened is returned with its type, so the caller has to look at the type before reading.
    if (folder && st.kind != win::Kind::Directory) return std::unexpected(win::errno_code(ENOTDIR));
    // release() hands the handle over to the Opened, which closes it from now on. On the error
    // returns above, Handle still owns it and closes it.
    return Opened(win::to_int(h.release()),
                  st.kind == win::Kind::Directory ? EntryType::Directory
                  : st.kind == win::Kind::Regular ? EntryType::Regular
                                                  : EntryType::Other,
                  st.identity);
}

std::expected<Opened, std::error_code> Opened::file(const std::filesystem::path& path) { return open_with(path, 0); }

std::expected<Opened, std::error_code> Opened::folder(const std::filesystem::path& path) { return open_with(path, 1); }

// The source is left with -1, the mark for "holds nothing", so its destructor does not close the
// handle a second time.
Opened::Opened(Opened&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), type_(other.type_), identity_(other.identity_) {}

Opened& Opened::operator=(Opened&& other) noexcept {
    // Without this test, assigning an object to itself would close the handle and then keep its
    // stale number.
    if (this != &other) {
        if (fd_ != -1) ::CloseHandle(win::from_int(fd_));
        fd_ = std::exchange(other.fd_, -1);
        type_ = other.type_;
        identity_ = other.identity_;
    }
    return *this;
}

Opened::~Opened() {
    if (fd_ != -1) ::CloseHandle(win::from_int(fd_));
}

// May deliver fewer bytes than asked for, and never more than 1 GiB in one call. Each call goes on
// where the last one stopped, so callers repeat it until it returns 0.
std::expected<std::size_t, std::error_code> Opened::read(char* data, std::size_t size) {
    DWORD n = 0;
    const DWORD want = size > (1u << 30) ? (1u << 30) : static_cast<DWORD>(size);
    if (!::ReadFile(win::from_int(fd_), data, want, &n, nullptr)) {
        // An end of file reported as an error becomes the same 0 as an ordinary read at the end.
        if (::GetLastError() == ERROR_HANDLE_EOF) return 0;
        return std::unexpected(win::errno_code(win::last_errno()));
    }
    return n;
}

std::optional<std::filesystem::path> Opened::location() const {
    std::filesystem::path where = win::final_path(win::from_int(fd_));
    if (where.empty()) return std::nullopt;
    return where;
}

// When the location cannot be found out the result is an empty path, so a caller has to test for
// that before building on it.
std::filesystem::path Opened::self_path() const { return location().value_or(std::filesystem::path()); }

std::expected<std::filesystem::path, std::error_code> real_path(const std::filesystem::path& path) {
    if (win::has_nul(path)) return std::unexpected(win::errno_code(EINVAL));
    // Links are followed by the open itself, and the system is then asked where the handle ended
    // up, so the path has to exist. Attribute access with full sharing keeps this from getting in
    // the way of other users of the file.
    Handle h = win::open(path, FILE_READ_ATTRIBUTES, win::kShareAll, OPEN_EXISTING, false);
    if (!h.valid()) return std::unexpected(win::errno_code(win::last_errno()));
    std::filesystem::path where = win::final_path(h.get());
    if (where.empty()) return std::unexpected(win::errno_code(win::last_errno()));
    return where;
}

// A file that is not there is an error here: the ENOENT that replace_file() ignores for its
// temporary file is passed on to the caller.
std::expected<void, FsutilError> remove_file(const std::filesystem::path& path) {
    if (const int err = win::remove_entry(path)) return std::unexpected(fail(err, path));
    return {};
}

// -- whole-file replacement: MoveFileExW with MOVEFILE_REPLACE_EXISTING renames over the target in
// one step (a reader sees the old file or the new one); a link at the target is replaced itself.

std::expected<void, FsutilError> replace_file(const std::filesystem::path& target, std::string_view temp_name,
                                              std::string_view bytes, std::uint32_t /*mode*/) {
    const std::filesystem::path target_name = target.filename();
    const std::filesystem::path temp = util::path_from_utf8(temp_name);
    // Both must be plain names so that the temporary file lies in the target's own folder and the
    // final step is a rename there. Equal names are refused because the removal of an old
    // temporary file would then delete the target before the new content is written.
    if (!names::is_plain_file_name(target_name) || !names::is_plain_file_name(temp) || temp == target_name) {
        return std::unexpected(fail(EINVAL, target));
    }
    std::filesystem::path dir = target.parent_path();
    // A bare name such as "a.txt" has an empty parent path; "." gives the status check below a
    // folder to look at.
    if (dir.empty()) dir = ".";
    const std::filesystem::path temp_path = dir / temp;
    win::Status dir_st;
    // Looked up first so that a missing folder is reported under its own path and not under that
    // of the temporary file.
    if (const int err = win::status_no_follow(dir, dir_st)) return std::unexpected(fail(err, dir));

    // A temporary file left by an earlier failed write is removed, not written through.
    if (const int err = win::remove_entry(temp_path); err != 0 && err != ENOENT) {
        return std::unexpected(fail(err, temp_path));
    }
    // Still an exclusive create: an entry that turns up at the name after the removal gives EEXIST
    // and is not overwritten.
    Handle h = create_new(temp_path);
    if (!h.valid()) return std::unexpected(fail(win::last_errno(), temp_path));
    // The content is flushed before the rename, so the target's name does not come to stand for
    // data that is not yet on disk. The handle is closed by then too, which the rename needs
    // because it shares no deletion.
    if (const int err = fill_and_close(h, temp_path, bytes)) return std::unexpected(fail(err, temp_path));
    // A reader that has the target open (even sharing deletion) makes the rename over it fail with
    // "access denied" until it closes; readers hold the file only while they read it, so the rename
    // is tried again for a while before the write counts as failed.
    constexpr int kAttempts = 200;
    // At most 200 tries with 199 pauses of 5 ms between them, so a target that stays blocked holds
    // up the caller for about a second or somewhat longer.
    for (int attempt = 1;; ++attempt) {
        if (win::move_file(temp_path, target, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
            return {};
        }
        // Kept in a variable because deleting the temporary file may change the thread's last
        // error. Errors other than the two named below end the loop at the first try.
        const DWORD error = ::GetLastError();
        if ((error != ERROR_ACCESS_DENIED && error != ERROR_SHARING_VIOLATION) || attempt == kAttempts) {
            const int err = win::errno_of(error);
            ::DeleteFileW(win::api_path(temp_path).c_str());
            return std::unexpected(fail(err, target));
        }
        ::Sleep(5);
    }
}

// -- free names

std::uint64_t unix_millis(const util::Clock& clock) {
    const auto since = clock.wall().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    // A clock set before 1970 gives a negative count; cast to unsigned, -1 would become
    // 18446744073709551615, so it is held at 0.
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// Only finds a name that is free at this moment and reserves nothing. Callers have to claim it
// with an operation that fails on an existing entry, and choose again when it does.
std::filesystem::path unique_path(const std::filesystem::path& dir, const std::filesystem::path& name,
                                  const util::Clock& clock) {
    const auto exists = [](const std::filesystem::path& p) {
        win::Status st;
        // Links are not followed, so a dangling link counts as taken. A lookup that fails for
        // whatever reason counts as free, which ends the search; the caller's create then meets
        // the actual error.
        return win::status_no_follow(p, st) == 0;
    };
    std::filesystem::path first = dir / name;
    if (!exists(first)) return first;

    const std::string text = util::to_valid_utf8(util::path_to_utf8(name));
    // Split at the last dot: at 1700000000000 ms "report.pdf" becomes "report_1700000000000_0.pdf"
    // and "a.tar.gz" becomes "a.tar_1700000000000_0.gz". A name without a dot gets the suffix at
    // its end.
    const auto dot = text.rfind('.');
    const std::string stem = dot == std::string::npos ? text : text.substr(0, dot);
    const std::string extension = dot == std::string::npos ? std::string() : text.substr(dot);
    // Read once, so the candidates of one call differ only in n.
    const std::uint64_t ms = unix_millis(clock);
    for (std::uint64_t n = 0;; ++n) {
        std::filesystem::path candidate = dir / util::path_from_utf8(fmt::format("{}_{}_{}{}", stem, ms, n, extension));
        if (!exists(candidate)) return candidate;
    }
}

namespace {

// Claims a free name in dir and has fill write the content. fill gets the open handle and returns
// 0 or an errno value; it must not close the handle, as the flush afterwards still needs it.
template <typename Fill>
std::expected<std::filesystem::path, FsutilError> create_at_free_name(const std::filesystem::path& dir,
                                                                      const std::filesystem::path& name,
                                                                      const FreeNameOptions& options, Fill&& fill) {
    // A name with a folder part could lead out of dir, so only a plain file name is accepted.
    if (!names::is_plain_file_name(name)) return std::unexpected(fail(EINVAL, dir / name));
    for (int attempt = 0; attempt < kMaxClaimAttempts; ++attempt) {
        // options.clock is dereferenced without a test, so callers must set it. The name is chosen
        // afresh on each attempt, because the last one may have been taken in the meantime.
        std::filesystem::path target = unique_path(dir, name, *options.clock);
        // Runs between the check and the create. If the name is taken during this call, the create
        // below fails with EEXIST and the loop goes on to another name.
        if (options.before_claim) options.before_claim(target);
        Handle h = create_new(target);
        if (!h.valid()) {
            const int err = win::last_errno();
            if (err == EEXIST) continue;  // taken after the check: choose again
            return std::unexpected(fail(err, target));
        }
        int err = fill(h.get());
        if (err == 0 && !win::flush_file(h.get())) err = win::last_errno();
        // Closed before the deletion, which would otherwise be refused. The deletion keeps a
        // partly filled file from staying behind under a name that looks finished.
        h.reset();
        if (err != 0) {
            ::DeleteFileW(win::api_path(target).c_str());
            return std::unexpected(fail(err, target));
        }
        return target;
    }
    return std::unexpected(fail(EEXIST, dir / name));
}

}  // namespace

std::expected<std::filesystem::path, FsutilError> copy_to_free_name(const std::filesystem::path& source,
                                                                    const std::filesystem::path& dir,
                                                                    const std::filesystem::path& name,
                                                                    const FreeNameOptions& options) {
    if (win::has_nul(source)) return std::unexpected(fail(EINVAL, source));
    // The source is opened and checked before a name is claimed, so an unreadable source leaves
    // nothing in dir. Links are followed, unlike in read_identified_file(): the content behind the
    // link is copied.
    Handle in = win::open(source, GENERIC_READ, win::kShareAll, OPEN_EXISTING, false);
    if (!in.valid()) return std::unexpected(fail(win::last_errno(), source));
    win::Status st;
    if (const int err = win::status_of(in.get(), st)) return std::unexpected(fail(err, source));
    if (st.kind == win::Kind::Directory) return std::unexpected(fail(EISDIR, source));
    return create_at_free_name(dir, name, options, [&](HANDLE out) {
        // Copied in pieces of 64 KiB, so memory use does not depend on the size of the source. A
        // read or write error returned here makes create_at_free_name() delete the partial copy.
        std::array<char, 64 * 1024> buffer{};
        for (;;) {
            DWORD n = 0;
            if (!::ReadFile(in.get(), buffer.data(), buffer.size(), &n, nullptr)) return win::last_errno();
            if (n == 0) return 0;
            if (const int err = win::write_all(out, std::string_view(buffer.data(), n))) return err;
        }
    });
}

std::expected<std::filesystem::path, FsutilError> write_to_free_name(const std::filesystem::path& dir,
                                                                     const std::filesystem::path& name,
                                                                     std::string_view bytes,
                                                                     const FreeNameOptions& options) {
    return create_at_free_name(dir, name, options, [&](HANDLE out) { return win::write_all(out, bytes); });
}

std::expected<std::filesystem::path, FsutilError> spool_attachment(const std::filesystem::path& spool_dir,
                                                                   std::string_view result_id,
                                                                   const std::filesystem::path& source,
                                                                   const FreeNameOptions& options) {
    const std::filesystem::path id = util::path_from_utf8(result_id);
    // The id becomes a folder name, so it has to be a single plain component; that keeps the
    // folder directly beneath spool_dir.
    if (!names::is_plain_file_name(id)) {
        return std::unexpected(FsutilError::spool_directory(win::errno_code(EINVAL), spool_dir / id));
    }
    const std::filesystem::path folder = spool_dir / id;
    std::error_code ec;
    // A folder that exists already is no error, so several attachments can be spooled under one
    // result_id. Files of the same name are kept apart by the free name chosen in the copy.
    std::filesystem::create_directories(folder, ec);
    if (ec) return std::unexpected(FsutilError::spool_directory(ec, folder));

    const std::filesystem::path name = source.filename();
    // A source path that ends in a separator has an empty filename and names a folder, which fits
    // the EISDIR given here.
    if (!names::is_plain_file_name(name)) {
        return std::unexpected(FsutilError::spool_copy(win::errno_code(EISDIR), folder));
    }
    auto copied = copy_to_free_name(source, folder, name, options);
    // Keeps the code and path of the failed step, which may be the source or the target, and
    // changes only the kind of error.
    if (!copied) return std::unexpected(FsutilError::spool_copy(copied.error().code(), copied.error().path()));
    return *copied;
}

}  // namespace proxy_core::fsutil
