// The installer hand-off of Windows (see installer.hpp).
#include <fmt/format.h>

#include "proxy_core/fsutil/replace_file.hpp"
#include "proxy_core/util/path_text.hpp"
#include "velmor_daveziz_lib/platform/platform.hpp"
#include "velmor_daveziz_lib/updater/installer.hpp"
#include "velmor_daveziz_lib/updater/minisign.hpp"

namespace velmor_daveziz_lib::updater {

InstallerHandOff::InstallerHandOff(std::filesystem::path folder, std::filesystem::path program_file,
                                   std::string update_key, std::function<void()> end)
    : folder_(std::move(folder)),
      program_file_(std::move(program_file)),
      update_key_(std::move(update_key)),
      end_(std::move(end)) {}

// Compares the version the package states with the offered one and does not look at the signature;
// install does both.
std::expected<void, std::string> InstallerHandOff::check_package(std::string_view version,
                                                                 std::string_view package) const {
    return check_package_version(version, package);
}

std::filesystem::path InstallerHandOff::installer_path(std::string_view version) const {
    // The version passed check_package_version: only the characters of a semantic version.
    return folder_ / proxy_core::util::path_from_utf8(fmt::format("velmor-daveziz-{}-setup.exe", version));
}

// No path returns success: the last statement wraps whatever start_then_end gives back as an
// error, so a caller that gets a result has a failed hand-off.
std::expected<void, std::string> InstallerHandOff::install(const InstallRequest& request) {
    // The signature comes first, over the same bytes in memory that are written below, so a
    // package that fails it leaves no file behind.
    if (auto ok = minisign::verify_package(update_key_, request.signature, request.package); !ok) {
        return std::unexpected(ok.error().display());
    }
    // Has to run before installer_path, which puts this text into a file name: "1.2.0" becomes
    // velmor-daveziz-1.2.0-setup.exe.
    if (auto ok = check_package_version(request.version, request.package); !ok) return ok;
    const std::filesystem::path installer = installer_path(request.version);
    const std::string temp_name = installer.filename().string() + ".tmp";
    if (auto r = proxy_core::fsutil::replace_file(installer, temp_name, request.package, 0700); !r) {
        return std::unexpected(
            fmt::format("Installationsprogramm konnte nicht geschrieben werden: {}", r.error().display()));
    }
    // The first entry is the installer's own path, as argv[0] by convention; the program file's
    // path comes last, after --start. Both are passed as UTF-8.
    const std::vector<std::string> argv{proxy_core::util::path_to_utf8(installer), "--update", "--start",
                                        proxy_core::util::path_to_utf8(program_file_)};
    return std::unexpected(
        platform::start_then_end(installer, argv, platform::PlatformError::Installer, end_).display());
}

}  // namespace velmor_daveziz_lib::updater
