// The upload of one stored result to the cloud: its `meta` record and its attachments as one
// multipart POST of "results".
//
// Contract:
// - `build_upload_meta` reads the row: `values_json` must read as measurements (else Json, and
//   nothing is sent); an unreadable `patient_match_json` is null; `notes_json` (empty when absent
//   or unreadable) is followed by one "anhang fehlt: {file name}" per attachment whose file cannot
//   be looked at; `source` is the device's connector kind from the context's device map.
// - The form: part "meta" (application/json, the compact meta), then "file_{n}" for the n-th
//   attachment path of the row (counted from 0 over every path, so a missing file leaves a gap),
//   with its file name (quotes, CR and LF percent-encoded) and no content type. Attachments are read
//   whole on the blocking pool; one that exists but cannot be read ends the attempt with
//   Server(0, "Anhang konnte nicht gelesen werden: \"path\"") and nothing is sent.
// - Answers: 2xx gives the skipped files read leniently (`parse_upload_answer`, never an error);
//   401 gives Auth; any other status Server(status, body); no answer gives Http.
// - `upload_result`: the token from the account's CloudClient first (a failure is Token, nothing
//   sent); an answer of 500 or more is repeated after `initial`, then twice that (at most `max`),
//   until `max_attempts` such answers: Server(last status, "Max. Versuche (n) erschöpft"); one 401
//   refreshes the token and repeats at once, a second gives Auth; everything else returns at once.
// - The request has no overall time limit (attachments may be large) but the HTTP client's connect
//   limit and low-speed abort, so a stalled connection cannot hold the account's uploads for ever.
// - Log target "proxy_core::upload"; the spans "result.upload" and "result.upload.attempt" are
//   entered around the synchronous stretches (a span never spans a suspension).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "proxy_core/async/run_blocking.hpp"
#include "proxy_core/cloud/cloud_client.hpp"
#include "proxy_core/http/client.hpp"
#include "proxy_core/queue/queue.hpp"
#include "proxy_core/queue/rows.hpp"
#include "proxy_core/upload/error.hpp"
#include "proxy_core/records/requests.hpp"
#include "proxy_core/records/result.hpp"
#include "proxy_core/util/clock.hpp"

namespace proxy_core::upload {

using records::SkippedFile;

inline constexpr std::string_view kLogTarget = "proxy_core::upload";

struct RetryPolicy {
    std::chrono::milliseconds initial = std::chrono::seconds(5);
    std::chrono::milliseconds max = std::chrono::seconds(300);
    std::uint32_t max_attempts = 3;
};

// Device id -> connector kind ("gdt"), as configured when the engine started.
using DeviceSources = std::map<std::string, std::string, std::less<>>;

// How the worker stores a successful upload: the result's mark, its job's `uploaded` and that
// report, as one step. The engine hands in its bookkeeping, which keeps every status change of the
// process in order and keeps a step the database refuses for a while (then the upload counts as
// booked); without it the step goes to the queue at once.
struct UploadBooking {
    // Blocking. The step stored (or kept); an error when it was refused for good.
    std::function<std::expected<queue::BookingReport, queue::QueueError>(queue::StatusBooking)> book;
    // Whether an upload of this result was taken by the cloud and its step still waits.
    std::function<bool(const util::Uuid&)> is_kept;
};

// One account's upload settings; read only.
struct UploadContext {
    std::string base_url;
    RetryPolicy upload_retry;
    std::shared_ptr<cloud::CloudClient> client;
    std::shared_ptr<http::Client> http_client;
    std::shared_ptr<const DeviceSources> device_sources;
    const util::Clock* clock = &util::system_clock();  // the waits between attempts
    async::BlockingPool* pool = nullptr;               // attachment reads; default: the shared pool
    UploadBooking booking;                             // default: the queue at once
};

std::expected<records::ResultUploadMeta, ProxyError> build_upload_meta(const UploadContext& context,
                                                                       const queue::ResultRow& row);

// One attempt.
asio::awaitable<std::expected<std::vector<SkippedFile>, ProxyError>> send_upload_request(
    std::string url, std::string access_token, const records::ResultUploadMeta& meta,
    const std::vector<std::filesystem::path>& attachments, const UploadContext& context);

std::vector<SkippedFile> parse_upload_answer(std::string_view text);

asio::awaitable<std::expected<std::vector<SkippedFile>, ProxyError>> upload_result(const UploadContext& context,
                                                                                   const queue::ResultRow& row);

}  // namespace proxy_core::upload
