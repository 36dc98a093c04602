// Updates: the update status, the guarded check with download and staging, the decision on a
// staged update at start, and the update-now command.
//
// The application state owns what this module shares with the rest of the program (the activity
// log, the status slot, the check flag); a Context refers to them and adds the update settings, the
// installer and the program restart. All operations block (files, HTTP): they run on the start-up
// task's thread or a command's worker, never on the event loop.
//
// Contract:
//   * Activities carry no account. The status changes only through the operations here.
//   * run_check: at most one runs in the process: it takes `check_running` with one exchange and a
//     caller that finds it taken gets Busy at once (no request, activity or status change). The flag
//     is released on every path, exceptions included. A failed check records `update_check_failed`
//     with the check's text and leaves the status alone; no offer refreshes the status from the
//     staged files; an offer without download sets `available` unless something is staged; with
//     download, a staged record of exactly the offered version marked install_failed is not
//     fetched again, anything else is downloaded, verified and staged.
//   * apply_staged_update runs once at start without the flag: it keeps only a staged update newer
//     than the running version, asks the staged record's channel (start time-out), and keeps,
//     discards or installs it. The package is verified against the update key right before the
//     installer gets it; a package that is unreadable or fails verification is never installed.
//     After a successful installation the staged files go and the program restarts.
#pragma once

#include <atomic>
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "proxy_core/defaults/defaults.hpp"
#include "proxy_core/event_log/event_log.hpp"
#include "proxy_core/util/clock.hpp"
#include "velmor_daveziz_lib/updater/check.hpp"
#include "velmor_daveziz_lib/updater/installer.hpp"
#include "velmor_daveziz_lib/updater/staged.hpp"
#include "velmor_daveziz_lib/views/command_results.hpp"

namespace velmor_daveziz_lib::updater {

using views::UpdateState;
using views::UpdateStatus;

// The update-signature public key built into the program: the Base64 of a minisign public-key file.
inline constexpr std::string_view kBuiltInUpdateKey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgNjhBNUNEMTZDNDZFQ0U4QgpSV1NMem03RUZzMmxhTnFwdDYvYzRaVW9h"
    "cU1udnJBcDdhNkMrMnhiaG1LSFozY24vekIzMk9VNwo=";

inline constexpr std::chrono::milliseconds kCheckTimeout{15'000};
inline constexpr std::chrono::milliseconds kStartCheckTimeout{10'000};

// The update status the front end shows, behind a lock held only while it is copied.
class StatusSlot {
public:
    UpdateStatus get() const;
    void set(UpdateStatus status);

private:
    mutable std::mutex mutex_;
    UpdateStatus status_;
};

struct Settings {
    std::string endpoint_base = proxy_core::defaults::update_endpoint();
    std::string update_key{kBuiltInUpdateKey};
    std::chrono::milliseconds check_timeout = kCheckTimeout;
    std::chrono::milliseconds start_check_timeout = kStartCheckTimeout;
    DownloadLimits download;
};

struct Context {
    std::filesystem::path data_dir;
    std::string app_version;
    proxy_core::event_log::EventLog& activities;
    StatusSlot& status;
    std::atomic<bool>& check_running;
    Installer& installer;
    // Ends this process and starts the program anew; in tests it only records.
    std::function<void()> restart;
    Settings settings = {};
    const proxy_core::util::Clock& clock = proxy_core::util::system_clock();
};

// The two settings the checks read anew each time; each answers the configuration store's text
// when it cannot be read.
struct UpdatePreferences {
    std::function<std::expected<bool, std::string>()> auto_update;
    std::function<std::expected<std::string, std::string>()> update_channel;
};

// ---- status ----
void set_update_status(const Context& ctx, UpdateState state, std::optional<std::string> version);
void set_update_failed(const Context& ctx, std::optional<std::string> version, std::string message);
void refresh_status_from_staged(const Context& ctx, const std::optional<std::string>& offered_version);

// The staged update when it is newer than the running version; else removes it (recording
// `update_staged_discarded`) and gives none.
std::optional<StagedUpdate> staged_update_if_newer(const Context& ctx);

// ---- checks ----
struct CheckOutcome {
    enum Kind { Busy, Done, Failed };
    Kind kind = Done;
    std::string error;  // for Failed
};

CheckOutcome run_check(const Context& ctx, std::string_view endpoint_url, std::string_view channel, bool download);
void download_and_stage(const Context& ctx, const OfferedUpdate& offer, std::string_view channel);
// One periodic check: reads both preferences (a failure ends it silently) and runs the guarded
// check, downloading when automatic updates are on.
void scheduled_check(const Context& ctx, const UpdatePreferences& preferences);

// ---- start ----
enum class ApplyOutcome {
    NothingStaged,   // nothing staged, or discarded as not newer
    Kept,            // the endpoint gave no answer about it
    Discarded,       // another version is on offer
    Unreadable,      // the package could not be read or did not verify
    InstallFailed,   // marked install_failed
    Restarting,      // installed; the program restarts, nothing else may run
};
ApplyOutcome apply_staged_update(const Context& ctx);

// ---- the update-now command ----
// The status after the check; none when another check was running; the settings' or the check's
// error text otherwise.
std::expected<std::optional<UpdateStatus>, std::string> check_for_update_now(const Context& ctx,
                                                                             const UpdatePreferences& preferences,
                                                                             bool download);

}  // namespace velmor_daveziz_lib::updater
