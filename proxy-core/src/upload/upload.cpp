/*
 * Sends one queued result with its attachments to the cloud as a multipart form and reports which
 * files the cloud skipped. upload_result builds the meta and the path list once, gets an access
 * token and then calls send_upload_request in a loop. That loop owns the retry rules: 5xx answers
 * are repeated with a growing delay, a 401 leads to one token refresh, and other errors go
 * straight back to the caller. Nothing is written to the queue here.
 */
#include "proxy_core/upload/upload.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <optional>
#include <system_error>
#include <utility>

#include "proxy_core/async/clock_deadline.hpp"
#include "proxy_core/cloud/resource.hpp"
#include "proxy_core/fsutil/read_file.hpp"
#include "proxy_core/util/utf8.hpp"
#include "proxy_core/log/log.hpp"
#include "proxy_core/util/path_text.hpp"

namespace proxy_core::upload {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kUploadSpan = "result.upload";
constexpr std::string_view kAttemptSpan = "result.upload.attempt";

// A list that does not parse gives no paths, so the result is then sent without attachments.
std::vector<fs::path> attachment_paths(const queue::ResultRow& row) {
    std::vector<fs::path> paths;
    if (auto list = records::parse_string_list(row.attachments_json)) {
        for (const auto& text : *list) paths.push_back(util::path_from_utf8(text));
    }
    return paths;
}

// Whether the file's metadata can be read at all: a missing or inaccessible attachment is noted in
// the meta and left out of the form, never an error.
bool can_look_at(const fs::path& path) {
    std::error_code ec;
    const auto status = fs::status(path, ec);
    return !ec && fs::exists(status);
}

}  // namespace

// Only unparsable measurements make this fail. An unknown device source, a patient match or notes
// that cannot be parsed are left out, and the upload goes ahead without them.
std::expected<records::ResultUploadMeta, ProxyError> build_upload_meta(const UploadContext& context,
                                                                       const queue::ResultRow& row) {
    auto values = records::parse_measurements(row.values_json);
    if (!values) return std::unexpected(ProxyError(values.error()));

    records::ResultUploadMeta meta;
    meta.result_id = row.uuid;
    meta.job_id = row.job_uuid;
    meta.device_id = row.device_id;
    meta.customer_uuid = row.customer_ref;
    if (context.device_sources) {
        if (auto it = context.device_sources->find(row.device_id); it != context.device_sources->end()) {
            meta.source = it->second;
        }
    }
    meta.values = std::move(*values);
    if (row.patient_match_json) {
        if (auto match = records::parse_patient_match(*row.patient_match_json)) meta.patient_match = std::move(*match);
    }
    std::vector<std::string> notes;
    if (row.notes_json) {
        if (auto stored = records::parse_string_list(*row.notes_json)) notes = std::move(*stored);
    }
    meta.notes = records::upload_notes(std::move(notes), attachment_paths(row));
    return meta;
}

// Runs only after a success status, so an answer of unexpected shape must not turn into an error.
// It gives an empty list, which the caller takes as nothing skipped; single elements that cannot
// be read are passed over.
std::vector<SkippedFile> parse_upload_answer(std::string_view text) {
    std::vector<SkippedFile> out;
    // The false argument turns off exceptions: bad JSON comes back as a discarded value, checked
    // on the next line.
    const auto answer = nlohmann::json::parse(text, nullptr, false);
    if (answer.is_discarded() || !answer.is_object()) return out;
    const auto data = answer.find("data");
    if (data == answer.end() || !data->is_object()) return out;
    const auto skipped = data->find("skipped");
    if (skipped == data->end() || !skipped->is_array()) return out;
    for (const auto& element : *skipped) {
        if (auto file = records::skipped_file_from_value(element)) out.push_back(std::move(*file));
    }
    return out;
}

// meta, attachments and context are references kept across suspensions, so the caller must keep
// them alive until the coroutine ends. The url and the token are owned by the coroutine.
asio::awaitable<std::expected<std::vector<SkippedFile>, ProxyError>> send_upload_request(
    std::string url, std::string access_token, const records::ResultUploadMeta& meta,
    const std::vector<fs::path>& attachments, const UploadContext& context) {
    std::vector<http::FormPart> parts;
    parts.push_back(http::FormPart{"meta", records::write_result_upload_meta(meta), std::nullopt, "application/json"});
    for (std::size_t n = 0; n < attachments.size(); ++n) {
        const fs::path& path = attachments[n];
        if (!can_look_at(path)) continue;  // noted in the meta already
        std::string name = util::to_valid_utf8(util::path_to_utf8(path.filename()));
        // n is the position in the stored list, not a count of the parts sent. If the first of two
        // attachments is missing, the second still goes out as file_1.
        if (name.empty()) name = fmt::format("file_{}", n);
        auto read = [path] { return fsutil::read_regular_file(path); };
        auto bytes = co_await async::run_blocking(async::BlockingPool::given_or_shared(context.pool), std::move(read));
        // The outer check covers a read that did not run, the inner one a file that could not be
        // read. Either ends the whole attempt with status 0, which upload_result does not retry.
        if (!bytes || !*bytes) {
            co_return std::unexpected(ProxyError::server(
                0,
                fmt::format("Anhang konnte nicht gelesen werden: {}", cloud::debug_quoted(util::path_to_utf8(path)))));
        }
        parts.push_back(http::FormPart{fmt::format("file_{}", n), std::move(**bytes), std::move(name), std::nullopt});
    }

    // No overall time limit is set, as large attachments may take long. The body of a 401 is not
    // needed, since that status is mapped to an auth error without it.
    http::Request request{
        .method = http::Method::Post, .url = std::move(url), .timeout = http::kNoOverallLimit, .skip_body_for = {401}};
    request.bearer(access_token);
    request.multipart(parts);
    parts.clear();  // the body holds the bytes now; do not keep them twice while sending

    auto sent = co_await context.http_client->send(std::move(request));
    {
        // Both spans are opened after the answer has arrived, and no co_await runs while they are
        // open.
        log::Span outer(log::Level::Info, kLogTarget, kUploadSpan);
        log::Span attempt(log::Level::Info, kLogTarget, kAttemptSpan);
        if (!sent) {
            VELMOR_LOG_DEBUG(kLogTarget, "Upload-Versuch ohne Antwort");
            co_return std::unexpected(ProxyError::http(sent.error().message));
        }
        VELMOR_LOG_DEBUG(kLogTarget, "Upload-Versuch beantwortet", {"status", sent->status});
        if (sent->status == 401) co_return std::unexpected(ProxyError::auth());
        const std::string body = sent->body ? std::move(*sent->body) : std::string();
        if (sent->success()) co_return parse_upload_answer(body);
        // The status is clamped before it is narrowed to 16 bits, so 70000 becomes 65535 instead
        // of wrapping round to 4464.
        co_return std::unexpected(
            ProxyError::server(static_cast<std::uint16_t>(std::clamp(sent->status, 0L, 65535L)), body));
    }
}

// context and row must outlive the coroutine, as they are used across its suspensions.
asio::awaitable<std::expected<std::vector<SkippedFile>, ProxyError>> upload_result(const UploadContext& context,
                                                                                   const queue::ResultRow& row) {
    const std::string url = cloud::resource_url(context.base_url, "results");
    std::optional<records::ResultUploadMeta> meta;
    std::vector<fs::path> attachments;
    {
        log::Span span(log::Level::Info, kLogTarget, kUploadSpan);
        auto built = build_upload_meta(context, row);
        if (!built) co_return std::unexpected(std::move(built.error()));
        meta = std::move(*built);
        attachments = attachment_paths(row);
    }

    auto first = co_await cloud::refresh_if_skewed(*context.client);
    if (!first) co_return std::unexpected(ProxyError(first.error()));
    std::string token = std::move(*first);

    const RetryPolicy& retry = context.upload_retry;
    // Counts 5xx answers only; the repeat after a token refresh does not use up an attempt.
    std::uint32_t failures = 0;
    std::chrono::milliseconds delay = retry.initial;
    bool refreshed = false;
    for (;;) {
        auto result = co_await send_upload_request(url, token, *meta, attachments, context);
        if (result) co_return std::move(*result);
        const ProxyError& error = result.error();
        if (error == ProxyError::Server && error.status() >= 500) {
            ++failures;
            // Checked before sleeping, so no delay follows the last attempt. With max_attempts 4,
            // initial 1 s and max 4 s, the waits are 1, 2 and 4 s, and the fourth 5xx ends the
            // loop.
            if (failures >= retry.max_attempts) {
                co_return std::unexpected(ProxyError::retries_exhausted(error.status(), retry.max_attempts));
            }
            auto slept = co_await async::sleep_for(*context.clock, delay);
            if (!slept) co_return std::unexpected(std::move(result.error()));  // the task is being aborted
            delay = std::min(2 * delay, retry.max);
            continue;
        }
        // The flag allows one refresh per upload. A second 401 falls through to the return below,
        // so a token that keeps being refused cannot loop forever.
        if (error == ProxyError::Auth && !refreshed) {
            refreshed = true;
            auto fresh = co_await cloud::refresh_after_401(*context.client);
            if (!fresh) co_return std::unexpected(ProxyError(fresh.error()));
            token = std::move(*fresh);
            continue;
        }
        // Reached by transport errors, 4xx answers, unreadable attachments and a repeated 401. The
        // worker decides what they mean for the result.
        co_return std::unexpected(std::move(result.error()));
    }
}

}  // namespace proxy_core::upload
