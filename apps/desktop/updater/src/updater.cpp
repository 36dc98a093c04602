/*
 * Runs the update cycle: checks on schedule or on request, downloads and stages a newer version,
 * and installs it at a later start. Both check entry points go through run_check, which lets one
 * check run at a time and reports through the shared status slot and the activity log.
 * apply_staged_update picks up what a check has staged, asks the endpoint again whether that
 * version is still offered, and then verifies, installs and restarts. The staged record carries
 * state from one start to the next, including a failed install.
 */
#include "velmor_daveziz_lib/updater/updater.hpp"

#include <fmt/format.h>

#include "proxy_core/log/log.hpp"
#include "velmor_daveziz_lib/updater/minisign.hpp"
#include "velmor_daveziz_lib/updater/version.hpp"

namespace velmor_daveziz_lib::updater {

namespace {

using proxy_core::event_log::EventLevel;

constexpr std::string_view kLogTarget = "velmor_daveziz_lib::updater";

// Releases the check flag however the guarded check ends.
class CheckFlag {
public:
    explicit CheckFlag(std::atomic<bool>& flag) : flag_(flag), taken_(!flag.exchange(true)) {}
    ~CheckFlag() {
        // Only the holder clears the flag; a refused caller doing so would let a third check start
        // beside the one still running.
        if (taken_) flag_.store(false);
    }
    CheckFlag(const CheckFlag&) = delete;
    CheckFlag& operator=(const CheckFlag&) = delete;
    bool taken() const { return taken_; }

private:
    std::atomic<bool>& flag_;
    bool taken_;
};

void remove_staged_quietly(const Context& ctx) {
    // What stays is read and decided again at the next start.
    if (auto r = remove_staged(ctx.data_dir); !r) {
        VELMOR_LOG_WARN(kLogTarget, "Abgelegtes Update konnte nicht gelöscht werden", {"error", r.error().display()});
    }
}

std::string not_reloaded_message(std::string_view version) {
    return fmt::format("Update {} konnte nicht eingespielt werden und wird nicht erneut geladen", version);
}

}  // namespace

UpdateStatus StatusSlot::get() const {
    std::lock_guard lock(mutex_);
    return status_;
}

void StatusSlot::set(UpdateStatus status) {
    std::lock_guard lock(mutex_);
    status_ = std::move(status);
}

void set_update_status(const Context& ctx, UpdateState state, std::optional<std::string> version) {
    ctx.status.set(UpdateStatus{state, std::move(version), std::nullopt});
}

void set_update_failed(const Context& ctx, std::optional<std::string> version, std::string message) {
    ctx.status.set(UpdateStatus{UpdateState::Failed, std::move(version), std::move(message)});
}

// What lies on disk outranks the offer: with 1.2.0 staged and 1.3.0 offered the status names
// 1.2.0, as Ready or, after a failed install, as Failed. offered_version counts only when nothing
// is staged.
void refresh_status_from_staged(const Context& ctx, const std::optional<std::string>& offered_version) {
    if (const auto staged = read_staged(ctx.data_dir)) {
        if (staged->install_failed) {
            set_update_failed(ctx, staged->version, not_reloaded_message(staged->version));
        } else {
            set_update_status(ctx, UpdateState::Ready, staged->version);
        }
    } else if (offered_version) {
        set_update_status(ctx, UpdateState::Available, *offered_version);
    } else {
        set_update_status(ctx, UpdateState::Idle, std::nullopt);
    }
}

std::optional<StagedUpdate> staged_update_if_newer(const Context& ctx) {
    auto staged = read_staged(ctx.data_dir);
    if (!staged) return std::nullopt;
    if (is_newer(staged->version, ctx.app_version)) return staged;
    // Equal counts as not newer, so a staged package of the version now running is cleared away
    // here as well. The same happens when either text is not a semantic version, because is_newer
    // then answers false.
    remove_staged_quietly(ctx);
    ctx.activities.push(
        EventLevel::Info, "update_staged_discarded",
        fmt::format("Abgelegtes Update {} wird verworfen: Version {} läuft bereits", staged->version, ctx.app_version));
    return std::nullopt;
}

void download_and_stage(const Context& ctx, const OfferedUpdate& offer, std::string_view channel) {
    auto package = download(offer, ctx.settings.update_key, ctx.settings.download);
    if (package) {
        // A package that fails this check is turned into the same error value as a failed
        // download, so one branch below reports both and nothing is staged.
        if (auto taken = ctx.installer.check_package(offer.version, package->bytes); !taken) {
            package = std::unexpected(std::move(taken.error()));
        }
    }
    if (!package) {
        auto message = fmt::format("Update {} konnte nicht geladen werden: {}", offer.version, package.error());
        ctx.activities.push(EventLevel::Warn, "update_download_failed", std::string(message));
        set_update_failed(ctx, offer.version, std::move(message));
        return;
    }
    // A clock set before 1970 gives a negative number, which the cast would turn into a huge one,
    // so it is clamped to 0.
    const StagedUpdate record{offer.version, std::string(channel),
                              static_cast<std::uint64_t>(std::max<std::int64_t>(0, ctx.clock.unix_seconds())), false};
    if (auto staged = stage_update(ctx.data_dir, record, package->bytes, package->signature_file); !staged) {
        auto message =
            fmt::format("Update {} konnte nicht abgelegt werden: {}", offer.version, staged.error().display());
        ctx.activities.push(EventLevel::Warn, "update_stage_failed", std::string(message));
        set_update_failed(ctx, offer.version, std::move(message));
        return;
    }
    set_update_status(ctx, UpdateState::Ready, offer.version);
    ctx.activities.push(EventLevel::Info, "update_staged",
                        fmt::format("Update {} liegt bereit und wird beim nächsten Start eingespielt", offer.version));
}

CheckOutcome run_check(const Context& ctx, std::string_view endpoint_url, std::string_view channel, bool download) {
    // Held until run_check returns, so it covers the download and the staging too, not just the
    // request.
    const CheckFlag flag(ctx.check_running);
    if (!flag.taken()) return {CheckOutcome::Busy, {}};
    auto offer = check(endpoint_url, ctx.app_version, ctx.settings.check_timeout);
    if (!offer) {
        ctx.activities.push(EventLevel::Warn, "update_check_failed", std::string(offer.error()));
        return {CheckOutcome::Failed, std::move(offer.error())};
    }
    if (!*offer) {
        refresh_status_from_staged(ctx, std::nullopt);
    } else if (!download) {
        refresh_status_from_staged(ctx, (*offer)->version);
    } else if (const auto staged = read_staged(ctx.data_dir);
               staged && staged->install_failed && staged->version == (*offer)->version) {
        // This version has already failed to install here, so it is not downloaded again, and the
        // status becomes Failed from the record. Another offered version takes the branch below
        // and replaces the staged files.
        refresh_status_from_staged(ctx, (*offer)->version);
    } else {
        download_and_stage(ctx, **offer, channel);
    }
    // Done means that the endpoint gave a usable answer. A failed download or staging also ends
    // here and shows in the status as Failed.
    return {CheckOutcome::Done, {}};
}

void scheduled_check(const Context& ctx, const UpdatePreferences& preferences) {
    const auto auto_update = preferences.auto_update();
    const auto channel = preferences.update_channel();
    // Tests whether both preferences could be read, not what they say: with automatic updates off,
    // *auto_update is false and run_check still announces a newer version without downloading it.
    if (!auto_update || !channel) return;
    run_check(ctx, update_endpoint_url(ctx.settings.endpoint_base, *channel), *channel, *auto_update);
}

ApplyOutcome apply_staged_update(const Context& ctx) {
    auto staged = staged_update_if_newer(ctx);
    if (!staged) return ApplyOutcome::NothingStaged;
    refresh_status_from_staged(ctx, std::nullopt);

    const auto offer = check(update_endpoint_url(ctx.settings.endpoint_base, staged->channel), ctx.app_version,
                             ctx.settings.start_check_timeout);
    // An error and an empty answer both keep the files for a later start; nothing is installed
    // unless the endpoint confirms the version now.
    if (!offer || !*offer) {
        ctx.activities.push(
            EventLevel::Warn, "update_apply_skipped",
            fmt::format("Abgelegtes Update {} bleibt liegen: der Endpunkt gibt keine Auskunft", staged->version));
        return ApplyOutcome::Kept;
    }
    // A different offer drops the staged package, even when it ranks lower: with 1.1.0 running,
    // 1.2.0 staged and 1.1.5 offered, 1.2.0 is removed and 1.1.5 is shown as Available.
    if ((*offer)->version != staged->version) {
        remove_staged_quietly(ctx);
        ctx.activities.push(EventLevel::Info, "update_staged_discarded",
                            fmt::format("Abgelegtes Update {} wird nicht mehr angeboten", staged->version));
        set_update_status(ctx, UpdateState::Available, (*offer)->version);
        return ApplyOutcome::Discarded;
    }

    // Read and verify right before the hand-off: what lies on disk now is what gets installed.
    auto package = read_whole_file(staged_bin_path(ctx.data_dir));
    auto signature = package ? read_whole_file(staged_signature_path(ctx.data_dir)) : package;
    std::optional<std::string> unreadable;
    if (!package) {
        unreadable = package.error().display();
    } else if (!signature) {
        unreadable = signature.error().display();
    } else if (auto ok = minisign::verify_package(ctx.settings.update_key, *signature, *package); !ok) {
        unreadable = ok.error().display();
    }
    // install_failed stays false in this case, so a later check with download may fetch the same
    // version again and replace the files.
    if (unreadable) {
        auto message = fmt::format("Abgelegtes Update {} ist nicht lesbar: {}", staged->version, *unreadable);
        ctx.activities.push(EventLevel::Warn, "update_install_failed", std::string(message));
        set_update_failed(ctx, staged->version, std::move(message));
        return ApplyOutcome::Unreadable;
    }

    if (auto installed = ctx.installer.install({staged->version, *package, *signature}); !installed) {
        auto message = fmt::format("Update {} konnte nicht eingespielt werden: {}", staged->version, installed.error());
        // Remembered on disk so that run_check does not download this version again. The files
        // stay, and as this function does not consult install_failed, the next start tries the
        // install again if the version is still offered.
        staged->install_failed = true;
        if (auto r = write_staged_json(ctx.data_dir, *staged); !r) {
            VELMOR_LOG_WARN(kLogTarget, "Fehlschlag des Updates konnte nicht vermerkt werden",
                            {"error", r.error().display()});
        }
        ctx.activities.push(EventLevel::Warn, "update_install_failed", std::string(message));
        set_update_failed(ctx, staged->version, std::move(message));
        return ApplyOutcome::InstallFailed;
    }
    // Removed before the restart; otherwise the new program would find its own version staged and
    // log it as discarded.
    remove_staged_quietly(ctx);
    proxy_core::log::flush();
    if (ctx.restart) ctx.restart();
    return ApplyOutcome::Restarting;
}

std::expected<std::optional<UpdateStatus>, std::string> check_for_update_now(const Context& ctx,
                                                                             const UpdatePreferences& preferences,
                                                                             bool download) {
    const auto channel = preferences.update_channel();
    if (!channel) return std::unexpected(channel.error());
    const auto auto_update = preferences.auto_update();
    if (!auto_update) return std::unexpected(auto_update.error());
    const auto outcome =
        run_check(ctx, update_endpoint_url(ctx.settings.endpoint_base, *channel), *channel, download || *auto_update);
    // The caller can tell three results apart: an empty optional when another check is running, an
    // error text when the check failed, and otherwise the status as it stands after the check.
    switch (outcome.kind) {
        case CheckOutcome::Busy: return std::optional<UpdateStatus>{};
        case CheckOutcome::Failed: return std::unexpected(outcome.error);
        case CheckOutcome::Done: break;
    }
    return std::optional<UpdateStatus>(ctx.status.get());
}

}  // namespace velmor_daveziz_lib::updater
