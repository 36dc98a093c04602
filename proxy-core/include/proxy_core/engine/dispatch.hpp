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
// - The account identity is the company uuid of the binding's record. With one bound account every
//   job is admitted (the cloud may not have told the identity yet; noted once per engine run); with
//   several, a binding without identity or a device not shared with its identity refuses the job.
// - Success stores both changes as one step with their reports (bookkeeping.hpp).
// - A request is written at most once: its intent is stored before the write (when that is refused
//   nothing is written and the job is retried like a busy one) and goes with the job's next status
//   change; a busy device drops it. A job still `received` with an intent was being written when
//   the program ended: retry_job does not write it again but books it delivered (the device may
//   have the request or have taken it already; if it never had it, the job times out).
// - retry_job writes a job again only while its status is still `received`, a kept change counted.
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
asio::awaitable<bool> admit_job(MainLoopContext& ctx, std::string tenant_id, std::string device_id,
                                util::Uuid job_id);

// Hands the job to its device (see the contract).
asio::awaitable<void> write_lab_request(MainLoopContext& ctx, util::Uuid job_id, std::string tenant_id,
                                        std::string payload_json, records::JobPayload payload);

// Writes a job that is still `received` again, from the payload text that came with the retry.
asio::awaitable<void> retry_job(MainLoopContext& ctx, RetryMessage message);

}  // namespace proxy_core::engine
