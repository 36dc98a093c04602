// How long a busy device is left alone before its job is written again, and when an open job has
// waited too long for its device.
//
// Contract:
// - Device values count only as JSON numbers holding a non-negative integer. The hidden test keys
//   (_test_retry_ms, _test_timeout_ms) are passed over when they hold anything else; the settings
//   (retry_intervall_sekunden, timeout_minuten) then fall back to their fixed defaults directly.
// - Busy delay: a device that is not configured takes the engine's default; one without values
//   30 s; else _test_retry_ms, else retry_intervall_sekunden, else 30 s.
// - Job time-out: 30 min for an unknown device or one without values; else _test_timeout_ms, else
//   timeout_minuten, else 30 min. It runs from the job's latest open status: the engine's record of
//   that instant when it has one, else the stored update time (after a restart).
// - schedule_retry starts one detached timer per call; when it runs out it sends the message to the
//   main loop (waiting while the channel is full) and drops it silently when the loop has ended.
//   The same timer brings back a job's write to a busy device and the withdrawal of a request from
//   a device whose folder could not be reached (RetryMessage::Kind).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "proxy_core/engine/main_loop.hpp"
#include "proxy_core/queue/rows.hpp"

namespace proxy_core::engine {

inline constexpr std::chrono::milliseconds kDefaultDeviceRetry{30'000};
inline constexpr std::chrono::milliseconds kDefaultJobTimeout{1'800'000};

std::chrono::milliseconds busy_retry_delay(const DeviceTable& devices, std::string_view device_id,
                                           std::chrono::milliseconds engine_default);
std::chrono::milliseconds job_timeout(const DeviceTable& devices, std::string_view device_id);

// The (tenant, job) of an overdue row; none when it is not overdue or has no account.
std::optional<std::pair<std::string, util::Uuid>> device_job_timeout(const DeviceTable& devices,
                                                                     std::optional<DispatchTimes::Instant> entered_at,
                                                                     DispatchTimes::Instant monotonic_now,
                                                                     std::int64_t unix_now, const queue::JobRow& row);

void schedule_retry(const asio::any_io_executor& executor, RetryMessage message, std::chrono::milliseconds delay,
                    async::Sender<RetryMessage> retry_tx);

// schedule_retry with the busy delay of `device_id`, back into this loop; false when the loop has
// no retry channel to come back to (nothing is scheduled then).
asio::awaitable<bool> retry_after_busy_delay(MainLoopContext& ctx, RetryMessage message, std::string_view device_id);

}  // namespace proxy_core::engine
