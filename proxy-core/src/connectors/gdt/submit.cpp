#include "proxy_core/connectors/gdt/submit.hpp"

#include <cerrno>
#include <system_error>

#include <fcntl.h>
#include <fmt/format.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fsutil/posix.hpp"
#include "gdt/request.hpp"
#include "proxy_core/connectors/gdt/gdt_file.hpp"
#include "proxy_core/fsutil/error.hpp"
#include "proxy_core/fsutil/move.hpp"

namespace proxy_core::connectors::gdt {

namespace {

using fsutil::posix::errno_code;
using fsutil::posix::Fd;
using records::DavezizorError;

std::array<unsigned char, 32> digest_of(std::string_view bytes) {
    std::array<unsigned char, 32> out{};
    crypto_generichash(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                       nullptr, 0);
    return out;
}

// 0 or the errno of the first failing write; a write that takes nothing counts as a full disk.
int write_all(const FileOps& ops, int fd, std::string_view bytes) {
    const char* p = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        const ssize_t n = ops.write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (n == 0) return ENOSPC;
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    return 0;
}

// The stamp of the file now at `path` (not following a link), or none when it cannot be read.
std::optional<RequestStamp> stamp_of(const std::filesystem::path& path) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd.valid()) return std::nullopt;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    crypto_generichash_state state;
    crypto_generichash_init(&state, nullptr, 0, 32);
    std::array<unsigned char, 64 * 1024> buffer{};
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (n == 0) break;
        crypto_generichash_update(&state, buffer.data(), static_cast<unsigned long long>(n));
    }
    RequestStamp stamp;
    stamp.device = st.st_dev;
    stamp.inode = st.st_ino;
    crypto_generichash_final(&state, stamp.digest.data(), stamp.digest.size());
    return stamp;
}

// No such path can exist; handed to a system call it would name its prefix before the NUL.
bool has_nul(const std::filesystem::path& path) { return path.native().find('\0') != std::string::npos; }

std::expected<void, DavezizorError> check_name(std::string_view name) {
    if (auto ok = check_request_name(name); !ok) return std::unexpected(DavezizorError::config(std::move(ok.error())));
    return {};
}

}  // namespace

FileOps system_file_ops() {
    return FileOps{
        [](int fd, const void* data, std::size_t size) { return ::write(fd, data, size); },
        [](int fd) { return ::fsync(fd); },
    };
}

std::expected<RequestStamp, DavezizorError> create_request_file(const std::filesystem::path& target,
                                                                std::string_view bytes, const FileOps& ops) {
    // The system call would stop at the NUL and create a file somewhere else.
    if (has_nul(target)) return std::unexpected(DavezizorError::io(errno_code(EINVAL)));
    // 0666 less the umask: an ordinary new file, which the device software must be able to remove.
    Fd fd(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (!fd.valid()) {
        const int err = errno;
        if (err == EEXIST || err == EISDIR) {
            std::error_code ec;
            if (err == EISDIR || std::filesystem::is_directory(target, ec)) {
                return std::unexpected(
                    DavezizorError::config(fmt::format("Auftragsdatei ist ein Verzeichnis: {}", fsutil::quoted_path(target))));
            }
            return std::unexpected(DavezizorError::busy());
        }
        return std::unexpected(DavezizorError::io(errno_code(err)));
    }
    struct stat st {};
    int err = ::fstat(fd.get(), &st) == 0 ? 0 : errno;
    if (err == 0) err = write_all(ops, fd.get(), bytes);
    if (err == 0 && ops.fsync(fd.get()) != 0) err = errno;
    const int close_err = fd.close();
    if (err == 0) err = close_err;
    if (err != 0) {
        // Nothing but this connector writes the name, and it does so from one task at a time, so
        // the file at the name is still the one created above.
        ::unlink(target.c_str());
        return std::unexpected(DavezizorError::io(errno_code(err)));
    }
    return RequestStamp{st.st_dev, st.st_ino, digest_of(bytes)};
}

std::expected<std::string, DavezizorError> build_exam_request(const records::ExamOrder& order,
                                                              const GdtSettings& settings) {
    ::gdt::parser::GdtRequest request;
    request.patient_number = order.patient.nummer;
    request.surname = order.patient.name;
    request.first_name = order.patient.vorname;
    request.birth_date = order.patient.geburtsdatum;
    request.sex = order.patient.geschlecht;
    request.exam_code = order.untersuchungsart;
    request.receiver_id = settings.gdt_id_geraet;
    request.sender_id = settings.gdt_id_edv;
    request.gdt_version = std::string(::gdt::parser::kGdtVersion);
    request.charset = settings.charset;
    auto bytes = ::gdt::parser::write_request(request);
    if (!bytes) {
        return std::unexpected(
            DavezizorError::config(fmt::format("6302 konnte nicht erzeugt werden: {}", bytes.error().display())));
    }
    return std::move(*bytes);
}

void RequestLedger::record(const std::filesystem::path& target, const util::Uuid& job_id, const RequestStamp& stamp) {
    std::lock_guard lock(mutex_);
    entries_.insert_or_assign(target, Entry{job_id, stamp});
}

std::optional<RequestStamp> RequestLedger::written_by(const std::filesystem::path& target,
                                                      const util::Uuid& job_id) const {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(target);
    if (it == entries_.end() || it->second.job_id != job_id) return std::nullopt;
    return it->second.stamp;
}

void RequestLedger::forget(const std::filesystem::path& target, const util::Uuid& job_id) {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(target);
    if (it != entries_.end() && it->second.job_id == job_id) entries_.erase(it);
}

RequestLedger& process_request_ledger() {
    static RequestLedger ledger;
    return ledger;
}

std::expected<std::filesystem::path, DavezizorError> submit_exam_order(const util::Uuid& job_id,
                                                                       const records::ExamOrder& order,
                                                                       const records::DeviceConfig& device,
                                                                       RequestLedger& ledger, const FileOps& ops) {
    auto settings = parse_settings(device.values);
    if (!settings) return std::unexpected(DavezizorError::config(std::move(settings.error())));
    auto bytes = build_exam_request(order, *settings);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    if (auto ok = check_name(settings->dateiname); !ok) return std::unexpected(std::move(ok.error()));
    std::filesystem::path target = settings->export_dir / settings->dateiname;
    auto stamp = create_request_file(target, *bytes, ops);
    if (!stamp) return std::unexpected(std::move(stamp.error()));
    ledger.record(target, job_id, *stamp);
    return target;
}

std::expected<void, DavezizorError> write_gdt_file(const records::DeviceConfig& device, const records::GdtFile& file) {
    return write_gdt_file(device, file, system_file_ops());
}

std::expected<void, DavezizorError> write_gdt_file(const records::DeviceConfig& device, const records::GdtFile& file,
                                                   const FileOps& ops) {
    auto export_dir = device.values.find("export_dir");
    if (export_dir == device.values.end() || !export_dir->second.is_string()) {
        return std::unexpected(DavezizorError::config("export_dir fehlt"));
    }
    std::string default_name(kDefaultRequestFileName);
    if (auto it = device.values.find("dateiname"); it != device.values.end() && it->second.is_string()) {
        default_name = it->second.get<std::string>();
    }
    auto decoded = decode_gdt_file(file, default_name);
    if (!decoded) return std::unexpected(DavezizorError::config(std::move(decoded.error())));
    if (auto ok = check_name(decoded->name); !ok) return std::unexpected(std::move(ok.error()));
    const std::filesystem::path target = std::filesystem::path(export_dir->second.get<std::string>()) / decoded->name;
    auto stamp = create_request_file(target, decoded->bytes, ops);
    if (!stamp) return std::unexpected(std::move(stamp.error()));
    return {};
}

std::expected<CancelOutcome, DavezizorError> cancel_request_file(const std::filesystem::path& target,
                                                                 const util::Uuid& job_id, RequestLedger& ledger) {
    struct stat st {};
    if (has_nul(target) || ::lstat(target.c_str(), &st) != 0) {
        ledger.forget(target, job_id);
        return CancelOutcome::Absent;
    }
    const std::optional<RequestStamp> written = ledger.written_by(target, job_id);
    if (!written) return CancelOutcome::NotOurs;

    // Compared under a name no one else uses, so what is deleted is what was compared.
    const std::filesystem::path aside =
        target.parent_path() / (".velmor-cancel-" + util::Uuid::new_v4().to_string());
    if (auto moved = fsutil::rename_no_replace(target, aside); !moved) {
        if (moved.error().code() == std::errc::no_such_file_or_directory) {
            ledger.forget(target, job_id);
            return CancelOutcome::Absent;
        }
        return std::unexpected(DavezizorError::io(moved.error().code()));
    }
    ledger.forget(target, job_id);
    if (stamp_of(aside) == written) {
        if (::unlink(aside.c_str()) == 0) return CancelOutcome::Deleted;
        const std::error_code err = errno_code(errno);
        (void)fsutil::rename_no_replace(aside, target);
        return std::unexpected(DavezizorError::io(err));
    }
    if (auto back = fsutil::rename_no_replace(aside, target); !back) {
        // Another request took the name meanwhile; this one stays under the hidden name rather
        // than replace it.
        return std::unexpected(DavezizorError::io(back.error().code()));
    }
    return CancelOutcome::NotOurs;
}

}  // namespace proxy_core::connectors::gdt
