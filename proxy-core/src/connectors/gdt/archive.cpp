/*
 * Writes the request file carried in a job's JSON payload to a per-day folder under the archive
 * directory. The payload is parsed, narrowed to a GDT file order and decoded before the disk is
 * touched, so one that fails there leaves no folder behind. The result is true once the file is
 * written, false when the payload yields no such file, and an error text when creating the folder
 * or writing fails.
 */
#include "proxy_core/connectors/gdt/archive.hpp"
#include "proxy_core/fsutil/private_tree.hpp"
#include "proxy_core/util/system_error.hpp"

#include <chrono>
#include <system_error>
#include <variant>

#include <fmt/format.h>

#include "proxy_core/connectors/gdt/gdt_file.hpp"
#include "proxy_core/connectors/gdt/settings.hpp"
#include "proxy_core/fsutil/exclusive_file.hpp"
#include "proxy_core/records/job.hpp"
#include "proxy_core/util/path_text.hpp"

namespace proxy_core::connectors::gdt {

std::string archive_date_folder(std::int64_t unix_seconds) {
    using namespace std::chrono;
    // The day is counted in UTC, and floor rounds towards the past: 86399 gives 1970-01-01, 86400
    // gives 1970-01-02, and -1 gives 1969-12-31, where plain truncation would give 1970-01-01.
    const auto day = floor<days>(sys_seconds{seconds{unix_seconds}});
    const year_month_day ymd{day};
    return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                       static_cast<unsigned>(ymd.day()));
}

ArchiveOutcome archive_request_file(std::string_view payload_json, const std::filesystem::path& archive_dir,
                                    std::int64_t created_at) {
    return archive_request_file_with(payload_json, archive_dir, created_at, fsutil::FreeNameOptions{});
}

ArchiveOutcome archive_request_file_with(std::string_view payload_json, const std::filesystem::path& archive_dir,
                                         std::int64_t created_at, const fsutil::FreeNameOptions& options) {
    auto payload = records::parse_job_payload(payload_json);
    if (!payload) return false;
    const auto* order = std::get_if<records::GdtFileOrder>(&*payload);
    if (!order) return false;
    auto decoded = decode_gdt_file(order->file, kDefaultRequestFileName);
    if (!decoded) return false;

    std::string_view name = last_name_component(decoded->name);
    if (name.empty()) name = kDefaultRequestFileName;
    const std::filesystem::path folder = archive_dir / util::path_from_utf8(archive_date_folder(created_at));
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return std::unexpected(util::system_text(ec));
    // Archived requests name patients: the archive is the user's alone.
    (void)fsutil::make_private(archive_dir);
    (void)fsutil::make_private(folder);
    // The name may already be taken in that day's folder, so the path really written comes back in
    // `written`, and later steps must use it rather than folder / name.
    auto written = fsutil::write_to_free_name(folder, util::path_from_utf8(name), decoded->bytes, options);
    if (!written) return std::unexpected(written.error().display());
    (void)fsutil::make_private(*written);
    return true;
}

}  // namespace proxy_core::connectors::gdt
