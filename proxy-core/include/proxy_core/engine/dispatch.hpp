// The way of a new job to its device: may the account have it (admission), and where does it go
// (an exam order to the device it names through that device's connector; a ready-made GDT file to
// the account's lab-request target through the GDT file writer; an invalid payload nowhere).
//
// Contract:
// - Every operation runs in the main loop; the device writes run on the blocking pool and are
//   awaited, so the loop takes no other input meanwhile.
// - A busy device is not a failure: the job stays `received` and a retry is scheduled (retry.hpp).
//   Every other failure sets the job `failed` with the German text the user sees in its error.
// - Success stores two status changes, each reported to the cloud: `sent_to_device` and then
//   `awaiting_result` (exam order) or `result_processed` (GDT file, which expects no result).
// - The account identity is the company uuid of the binding's record. With one account every job is
//   admitted (the cloud may not have told the identity yet; noted once per engine run), unless its
//   identity is known and the device's sharing list names only other practices; with several
//   (an account waiting for a new activation counts), a binding without identity or a device not
//   shared with its identity refuses the job.
// - The admission is not stored apart from the write: it is asked again at every attempt to write a
//   job (intake, busy retry, the start-up retry), in this process, before anything is written. So a
//   job whose refusal never reached the database (a kill between its `received` and its `failed`, a
//   disk that refused the `failed`) and a job whose device's sharing was withdrawn while it waited
//   are refused at their next attempt, never written to another practice's device. A stored intent
//   is a fact before any admission: its request lies at the device already, so such a job is
//   finished as below and not asked again (its result is its own account's or set aside).
// - Success stores both changes as one step with their reports (bookkeeping.hpp).
// - A request reaches its device exactly once, also across kills (connectors::DispatchSteps, and
//   "A job's request, exactly once" in connectors/gdt/submit.cpp): it is written whole under a
//   hidden name that names the job, then its intent is stored (when that is refused the hidden
//   request goes and the job is retried like a busy one), then it is moved onto its name, then
//   `sent_to_device` is booked, which removes the intent. A name found taken at the move drops the
//   intent, then the hidden request (Busy).
// - A write that failed for another reason than a taken name may leave the request under its hidden
//   name (its move failed while its intent named it): once the job's `failed` is stored (the intent
//   goes with it) the hidden request is removed too; a `failed` kept for later leaves it to the
//   next start, as the intent still names it.
// - retry_job writes a job again only while its status is still `received`, a kept change counted,
//   and its account does not wait for a new activation (such a job waits, without a timer, for the
//   start that follows the activation). A job with an intent was on its way when the program ended:
//   at the device its intent names (for a lab request, whatever its account's target is now) its
//   hidden request, when still there, is moved into place; without one the device had it already;
//   either way nothing is written anew and the job is booked delivered. An intent that cannot be
//   read makes the job wait like a busy one. A message of kind Cancel tries a waiting cancel again
//   (cancel_open_job), as long as it still waits.
// - clear_request_temps, once the start's retries have decided, removes the hidden requests of jobs
//   that no longer wait for their device (or are unknown) from every GDT export folder.
#pragma once

#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "proxy_core/engine/main_loop.hpp"
#include "proxy_core/records/job.hpp"

namespace proxy_core::engine {

inline constexpr std::string_view kErrorNoLabTarget = "Kein Gerät ist als Ziel für Laboranfragen markiert";
inline constexpr std::string_view kErrorUnknownDevice = "Unbekanntes Gerät";
inline constexpr std::string_view kErrorNoConnector = "Kein Davezizor";
inline constexpr std::string_view kErrorIdentityUnknown = "Account dieser Bindung ist noch unbekannt";
inline constexpr std::string_view kErrorNotShared = "Gerät ist für diesen Account nicht freigegeben";

// The device that takes this account's laboratory requests, as a copy; none when it has none.
std::optional<records::DeviceConfig> lab_request_target(const MainLoopContext& ctx, std::string_view tenant_id);

// Whether the job may go to its device; a refused job is already `failed`, with its activity.
asio::awaitable<bool> admit_job(MainLoopContext& ctx, std::string tenant_id, std::string device_id, util::Uuid job_id);

// Hands the job to its device (see the contract).
asio::awaitable<void> write_lab_request(MainLoopContext& ctx, util::Uuid job_id, std::string tenant_id,
                                        std::string payload_json, records::JobPayload payload);

// Writes a job that is still `received` again, from the payload text that came with the retry.
asio::awaitable<void> retry_job(MainLoopContext& ctx, RetryMessage message);

// Removes the hidden requests left of decided jobs (see the contract).
asio::awaitable<void> clear_request_temps(MainLoopContext& ctx);

}  // namespace proxy_core::engine
