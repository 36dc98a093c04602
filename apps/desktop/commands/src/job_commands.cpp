// The jobs view: recent jobs, the device file of a job, the archive folder, clearing finished jobs.
#include "proxy_core/fsutil/opened.hpp"
#include "proxy_core/json/writer.hpp"
#include "proxy_core/util/system_error.hpp"
#include "velmor_daveziz_lib/app_core/jobs.hpp"
#include "velmor_daveziz_lib/commands/commands.hpp"

namespace velmor_daveziz_lib::commands {

namespace json = proxy_core::json;

namespace {

// Turns a platform call's outcome into a command answer: JSON null on success, the error's display
// text on failure.
Outcome shown(const platform::Result<void>& result) {
    if (!result) return std::unexpected(result.error().display());
    return std::string("null");
}

// The folder comes from the core and may itself fail; in that case the opener is not called.
Outcome open_archive_folder(const Context& c, const Args&) {
    auto folder = app_core::archive_folder(c.state->core());
    if (!folder) return std::unexpected(folder.error());
    return shown(platform::open_path(c.shell.opener, *folder));
}

// Works in a fixed order: write the job's file, resolve its full path, then show it. Each step
// needs the one before it, and the first failure ends the call with its text.
Outcome reveal_job_file(const Context& c, const Args& a) {
    const std::string job_id = a.text("jobId");
    // Both the runtime directory from the environment and the program's data directory are
    // offered; job_files_dir settles the base from them.
    const auto base = app_core::job_files_dir(platform::process_environment()("XDG_RUNTIME_DIR"), c.state->data_dir);
    auto written = app_core::reveal_job_file(c.state->core(), job_id, base);
    if (!written) return std::unexpected(written.error());
    // The platform's own full path: the standard library's canonical() fails on a share.
    const auto real = proxy_core::fsutil::real_path(*written);
    // A path that cannot be resolved is reported as a Reveal error, the same kind as a missing
    // opener, with the system's text inside.
    if (!real)
        return std::unexpected(
            platform::PlatformError(platform::PlatformError::Reveal, proxy_core::util::system_text(real.error()))
                .display());
    // The shell's opener may be null, and the last line calls through it, so this test has to
    // stand before it.
    if (c.shell.opener == nullptr) {
        return std::unexpected(platform::PlatformError(platform::PlatformError::Reveal, "kein Dateimanager").display());
    }
    return shown(c.shell.opener->reveal(*real));
}

Outcome recent_jobs(const Context& c, const Args& a) {
    // The narrowing loses nothing, since the table declares limit as U32 and refuses anything
    // above 4294967295.
    auto jobs = app_core::recent_jobs(c.state->core(), static_cast<std::uint32_t>(a.number("limit")));
    if (!jobs) return std::unexpected(jobs.error());
    return json::to_text(*jobs);
}

Outcome clear_finished_jobs(const Context& c, const Args& a) {
    // A tenantId that is absent or null is passed on as an empty optional.
    auto cleared = app_core::clear_finished_jobs(c.state->core(), a.opt_text("tenantId"));
    if (!cleared) return std::unexpected(cleared.error());
    return json::to_text(*cleared);
}

}  // namespace

void add_job_commands(std::vector<Command>& table) {
    // Here the third slot is filled and the fourth left empty, so these commands run inside
    // dispatch() and hold its caller until they are done. A body moved to the other slot would
    // need the coroutine signature.
    table.push_back({"open_archive_folder", {}, open_archive_folder, {}});
    table.push_back({"reveal_job_file", {{"jobId", ArgType::Text}}, reveal_job_file, {}});
    table.push_back({"recent_jobs", {{"limit", ArgType::U32}}, recent_jobs, {}});
    table.push_back({"clear_finished_jobs", {{"tenantId", ArgType::OptText}}, clear_finished_jobs, {}});
}

}  // namespace velmor_daveziz_lib::commands
