/*
 * Puts an update package in place of the program file or, in the recording variant, only notes the
 * request and answers with a preset result. ProgramFileInstaller::install verifies the signature,
 * compares the version inside the package with the offered one and then replaces the file; a
 * failing check ends it before the file is touched.
 */
#include "velmor_daveziz_lib/updater/installer.hpp"

#include <fmt/format.h>

#include "proxy_core/fsutil/replace_file.hpp"
#include "velmor_daveziz_lib/config/program_version.hpp"
#include "velmor_daveziz_lib/updater/minisign.hpp"

namespace velmor_daveziz_lib::updater {

ProgramFileInstaller::ProgramFileInstaller(std::filesystem::path program_file, std::string update_key)
    : program_file_(std::move(program_file)), update_key_(std::move(update_key)) {}

std::expected<void, std::string> check_package_version(std::string_view version, std::string_view package) {
    const auto own = config::version_in_program_file(package);
    if (!own) return std::unexpected(std::string("Das Update-Paket nennt keine eindeutige Programmversion"));
    // Compared as text, so build metadata counts too: a package naming itself 1.0.0 but offered as
    // 1.0.0+2 is refused.
    if (*own != version) {
        return std::unexpected(fmt::format("Das Update-Paket ist Version {}, angeboten als {}", *own, version));
    }
    return {};
}

std::expected<void, std::string> ProgramFileInstaller::check_package(std::string_view version,
                                                                     std::string_view package) const {
    return check_package_version(version, package);
}

std::expected<void, std::string> ProgramFileInstaller::install(const InstallRequest& request) {
    // The signature comes first: the version is looked for only in bytes that the configured key
    // has signed.
    if (auto ok = minisign::verify_package(update_key_, request.signature, request.package); !ok) {
        return std::unexpected(ok.error().display());
    }
    if (auto ok = check_package(request.version, request.package); !ok) return ok;
    const std::string temp_name = program_file_.filename().string() + ".update-tmp";
    // Mode 0755 lets the replaced program file be started again.
    if (auto r = proxy_core::fsutil::replace_file(program_file_, temp_name, request.package, 0755); !r) {
        return std::unexpected(fmt::format("Programmdatei konnte nicht ersetzt werden: {}", r.error().display()));
    }
    return {};
}

std::expected<void, std::string> RecordingInstaller::install(const InstallRequest& request) {
    std::lock_guard lock(mutex_);
    // Recorded before the preset failure is returned, so refused requests show up in calls() as
    // well. The texts are copied because the buffers of the request belong to the caller.
    calls_.push_back({std::string(request.version), std::string(request.package), std::string(request.signature)});
    if (failure_) return std::unexpected(*failure_);
    return {};
}

void RecordingInstaller::fail_with(std::optional<std::string> text) {
    std::lock_guard lock(mutex_);
    failure_ = std::move(text);
}

std::vector<RecordingInstaller::Call> RecordingInstaller::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

}  // namespace velmor_daveziz_lib::updater
