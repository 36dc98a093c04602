// The main loop's handlers of the road of a job: what each link event does, where a device result
// goes, and the two ticks (time-out check and retention).
//
// Contract:
// - All run inside the main loop, one at a time; storage failures are logged as warnings and never
//   stop the engine or the remaining steps.
// - OpenList: refreshes the last contact, cancels every local open job the list no longer holds
//   (withdrawing its request from the device where the connector can), then takes in each listed
//   job: stored `received` once (a known id is left alone, so a job reaches its device at most once
//   this way), admitted and handed to its device. A cancel whose device's folder cannot be reached
//   (the connector's Busy) is not booked: the job stays open, and its cancel is tried again at the
//   device's busy delay (RetryMessage::Kind::Cancel) until the request is known to be gone, the job
//   ends otherwise (its time-out, its result) or a later list holds it again; a list meanwhile does
//   not start a second cancel.
// - Revoked tears the account down with its data (jobs, results, configuration record, tokens);
//   ReonboardingRequired only its tokens and its link, keeping its record, jobs and buffered
//   results: the record is marked as waiting for a new activation in memory and in the
//   configuration file first (without the mark stored the tokens stay, and the next start meets the
//   refusal again), so that every later start keeps the account.
// - A device result may belong to the accounts whose link runs and to those waiting for a new
//   activation: an open job of a waiting account takes its patient's result, and a device shared
//   with a waiting account is shared with two. The open jobs of every such account are matched, also
//   of those the device is no longer shared with: a result of such a job (its request reached the
//   device before the sharing was withdrawn) is set aside as unclaimed with the activity
//   `result_unassignable_sharing_withdrawn` for the job's account, never given to another account.
//   Before matching, the kept steps are written where the database takes them, and a job's kept
//   status is its status: a job whose delivery is kept is open, one whose end is kept is not. The result and its job's `result_processed` are stored in
//   one transaction (never kept: its file goes once it is stored).
// - A device result is answered to its connector: stored when it was kept for an account, unclaimed
//   when no account can take it (its file is set aside as failed), discarded only when it is empty
//   and the job it answers is done, not stored when storing failed (its file stays for a later try).
//   Before all that, a result whose source file (device and `source_digest`) already has a stored
//   result, uploaded or not, is answered already-stored and not routed again: the file outlived the
//   storing of its result (the program ended before the file was deleted, or the connector gave up
//   waiting for the answer) and is read again after a restart. Without the answer to that question
//   (a queue error) it is not stored, and its file stays.
// - Time-out tick: open jobs of the bound accounts past their device's time-out become `timeout`.
//   Retention tick: finished jobs past karenz_stunden are deleted (request files archived), the
//   payloads of failed, timed-out and cancelled jobs past it blanked, uploaded results past
//   ergebnis_tage deleted with their files; the settings are read afresh on each tick.
#pragma once

#include <asio/awaitable.hpp>

#include "proxy_core/engine/main_loop.hpp"

namespace proxy_core::engine {

asio::awaitable<void> handle_link_event(MainLoopContext& ctx, cloud::LinkEvent event);
asio::awaitable<void> reconcile_open_jobs(MainLoopContext& ctx, const std::string& tenant_id,
                                          const std::vector<cloud::OpenJob>& jobs);
asio::awaitable<void> cancel_open_job(MainLoopContext& ctx, util::Uuid job_id);
// A cancel that waited for its device, tried again: only while it still waits and its job is open.
asio::awaitable<void> retry_cancel(MainLoopContext& ctx, util::Uuid job_id);
asio::awaitable<void> intake_job(MainLoopContext& ctx, const std::string& tenant_id, const cloud::OpenJob& job);

enum class TearDown { Revoked, ReonboardingRequired };
asio::awaitable<void> tear_down_binding(MainLoopContext& ctx, std::string tenant_id, TearDown kind);

asio::awaitable<void> route_device_result(MainLoopContext& ctx, connectors::DeviceResult result);

asio::awaitable<void> timeout_tick(MainLoopContext& ctx);
asio::awaitable<void> retention_tick(MainLoopContext& ctx);

}  // namespace proxy_core::engine
