// The hand-off of a verified package to whatever puts it in place of the running program.
//
// Contract:
//   * install() gets the staged version, the package bytes and its signature file. Success means
//     the package is in place and the caller restarts the program to run it; an installer that
//     ends the process itself does not return. A failure is a German text.
//   * check_package() says whether a package is the program of the version it is offered as. A
//     package that is another version would, once installed, find the offer newer than itself
//     again and be installed at every start; it is refused before it is staged, and install()
//     refuses it too.
//   * ProgramFileInstaller, the Linux form: the package is the program file itself, and its own
//     version is the version record it carries (config/program_version.hpp), which must equal the
//     offered version byte for byte. install() verifies the package against the update key once
//     more and checks its version (the installer trusts no caller with either), then replaces the
//     program file through a temporary file in its directory, fsync and rename, executable for
//     everyone and writable for the owner, so that a crash leaves the old program or the new one,
//     never a torn one.
//   * InstallerHandOff, the Windows form: the package is an installer program that carries the
//     version record of the version it installs (checked as above). install() verifies the
//     package and its version just as the Linux form, writes it whole (temporary file, fsync,
//     rename) as "velmor-daveziz-{version}-setup.exe" into its folder (the updates folder, the
//     user's own), starts it with the arguments "--update" "--start" and the running program's
//     file (replace the program quietly, then start it again), and then ends the program with exit
//     code 0 after the exit handling it was given (platform::start_then_end): on success it does
//     not return. A package refused, a file not written or an installer that does not start is a
//     German text, and the program runs on.
//   * RecordingInstaller, the double for tests: takes every package, records every call and
//     answers as told.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmor_daveziz_lib::updater {

struct InstallRequest {
    std::string_view version;
    std::string_view package;
    std::string_view signature;
};

class Installer {
public:
    virtual ~Installer() = default;
    virtual std::expected<void, std::string> check_package(std::string_view version,
                                                           std::string_view package) const = 0;
    virtual std::expected<void, std::string> install(const InstallRequest& request) = 0;
};

class ProgramFileInstaller final : public Installer {
public:
    ProgramFileInstaller(std::filesystem::path program_file, std::string update_key);
    std::expected<void, std::string> check_package(std::string_view version, std::string_view package) const override;
    std::expected<void, std::string> install(const InstallRequest& request) override;

private:
    std::filesystem::path program_file_;
    std::string update_key_;
};

// Whether `package` carries the version record of `version` and no other (both forms' check).
std::expected<void, std::string> check_package_version(std::string_view version, std::string_view package);

#ifdef _WIN32
class InstallerHandOff final : public Installer {
public:
    // `folder` receives the installer program; `program_file` is the program it replaces and
    // starts again; `end` is the program's exit handling, run once the installer has started.
    InstallerHandOff(std::filesystem::path folder, std::filesystem::path program_file, std::string update_key,
                     std::function<void()> end = {});
    std::expected<void, std::string> check_package(std::string_view version, std::string_view package) const override;
    std::expected<void, std::string> install(const InstallRequest& request) override;

    // The file the installer program of `version` is written to.
    std::filesystem::path installer_path(std::string_view version) const;

private:
    std::filesystem::path folder_;
    std::filesystem::path program_file_;
    std::string update_key_;
    std::function<void()> end_;
};
#endif

class RecordingInstaller final : public Installer {
public:
    struct Call {
        std::string version;
        std::string package;
        std::string signature;
    };

    std::expected<void, std::string> check_package(std::string_view, std::string_view) const override { return {}; }
    std::expected<void, std::string> install(const InstallRequest& request) override;

    // Every later call fails with this text; none: succeeds.
    void fail_with(std::optional<std::string> text);
    std::vector<Call> calls() const;

private:
    mutable std::mutex mutex_;
    std::vector<Call> calls_;
    std::optional<std::string> failure_;
};

}  // namespace velmor_daveziz_lib::updater
