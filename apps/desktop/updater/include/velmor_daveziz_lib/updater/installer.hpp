// The hand-off of a verified package to whatever puts it in place of the running program.
//
// Contract:
//   * install() gets the staged version, the package bytes and its signature file. Success means
//     the package is in place and the caller restarts the program to run it; an installer that
//     ends the process itself does not return. A failure is a German text.
//   * ProgramFileInstaller, the Linux form: the package is the program file itself. It verifies
//     the package against the update key once more (the installer trusts no caller with that),
//     then replaces the program file through a temporary file in its directory, fsync and rename,
//     executable for everyone and writable for the owner, so that a crash leaves the old program or
//     the new one, never a torn one.
//   * RecordingInstaller, the double for tests: records every call and answers as told.
#pragma once

#include <expected>
#include <filesystem>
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
    virtual std::expected<void, std::string> install(const InstallRequest& request) = 0;
};

class ProgramFileInstaller final : public Installer {
public:
    ProgramFileInstaller(std::filesystem::path program_file, std::string update_key);
    std::expected<void, std::string> install(const InstallRequest& request) override;

private:
    std::filesystem::path program_file_;
    std::string update_key_;
};

class RecordingInstaller final : public Installer {
public:
    struct Call {
        std::string version;
        std::string package;
        std::string signature;
    };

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
