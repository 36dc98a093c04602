// The interface of a device connector. The registry files each connector under its kind; the engine
// submits and cancels jobs through it and runs one `run` per configured device of that kind.
//
// Contract:
// - kind, capabilities and config_schema answer at once and cannot fail.
// - validate_config checks a whole device configuration without changing it; a refusal is a
//   DavezizorError (Config with a German text for the user).
// - start_exam hands an exam order to the device. DavezizorError::Busy means the device cannot take
//   a job now and the engine tries again later; every other error fails the job.
// - cancel_exam withdraws a job's request from the device, as far as it is still there. Busy means
//   the device cannot be looked at now (its folder away) and the request may still be there: the
//   engine asks again later instead of taking the job as cancelled.
// - run is the result side of one device: it lives until it ends by itself (with nothing or an
//   error) or its task is cancelled, and sends every result over `results`.
// - One connector object serves every device of its kind, from several tasks at once.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "proxy_core/async/mailbox.hpp"
#include "proxy_core/connectors/device_result.hpp"
#include "proxy_core/records/config.hpp"
#include "proxy_core/connectors/error.hpp"
#include "proxy_core/records/job.hpp"
#include "proxy_core/records/job_status.hpp"
#include "proxy_core/records/requests.hpp"
#include "proxy_core/records/schema.hpp"
#include "proxy_core/util/uuid.hpp"

namespace proxy_core::connectors {

// What the engine does around the moment a job's request appears at the device, so that the device
// gets it exactly once across kills: the request is first made whole under a hidden name that names
// the job, then the engine stores its intent, then the request is moved onto its name.
// - `intent_stored`: the engine found its intent for the job stored (a restart, or a retry after the
//   intent could not be removed). The connector then writes nothing anew: the request still lying
//   under its hidden name is moved into place; without one it was moved before, and the call
//   succeeds without touching the device's folder.
// - `store_intent`: called once the request lies whole under its hidden name, before it is moved;
//   false when the intent could not be stored, and the request is then withdrawn (Busy).
// - `drop_intent`: called when the move finds the name taken (Busy); the hidden request goes only
//   when it answers true, else it stays for the retry, which finds both intent and request.
// Empty functions count as done. Both are called on the blocking pool.
struct DispatchSteps {
    bool intent_stored = false;
    std::function<bool()> store_intent;
    std::function<bool()> drop_intent;
};

// The job start_exam takes: its id, its exam order and the engine's steps around the request.
struct ExamJob {
    util::Uuid id;
    records::ExamOrder order;
    DispatchSteps dispatch = {};
};

// The job cancel_exam takes: its id, its current status and, where it is known, its payload, by
// which a connector can still recognise the job's request after a restart.
struct CancelJob {
    util::Uuid id;
    records::JobStatus status = records::JobStatus::SentToDevice;
    std::optional<records::JobPayload> payload = std::nullopt;
};

class Davezizor {
public:
    virtual ~Davezizor() = default;

    virtual std::string_view kind() const = 0;
    virtual records::Capabilities capabilities() const = 0;
    virtual std::vector<records::SchemaField> config_schema() const = 0;
    virtual asio::awaitable<std::expected<void, DavezizorError>> validate_config(records::DeviceConfig device) = 0;
    virtual asio::awaitable<std::expected<void, DavezizorError>> start_exam(ExamJob job,
                                                                            records::DeviceConfig device) = 0;
    virtual asio::awaitable<std::expected<void, DavezizorError>> cancel_exam(CancelJob job,
                                                                             records::DeviceConfig device) = 0;
    virtual asio::awaitable<std::expected<void, DavezizorError>> run(
        records::DeviceConfig device, async::Sender<connectors::DeviceResult> results) = 0;
};

}  // namespace proxy_core::connectors
