// What the engine plugs in from the cloud side: the body of an account's cloud link and the upload
// of one result. The engine creates every channel, wake and stop signal and spawns every task
// itself (so that it can stop them all); the application core hands in the two bodies.
//
// Contract:
// - A link body runs until its stop fires (`StopSender::send`, or the sender is destroyed) or it ends
//   by itself (revoked, re-onboarding required); it sends its `cloud::LinkEvent`s over the inputs' `events`,
//   waits on `link_wake` and the inputs' `status_wake`, and takes its hello payload and poll
//   interval from `hello_payloads`. It must end soon after the stop when it is waiting; an engine that is stopping
//   aborts it when it does not.
// - The upload body uploads one result and handles every outcome itself; it returns nothing.
// - A stop sender fires once: `send()` or its destruction, whichever comes first (so dropping it
//   stops the receiver, as a closed one-shot channel would).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include <asio/awaitable.hpp>

#include "proxy_core/async/event.hpp"
#include "proxy_core/async/mailbox.hpp"
#include "proxy_core/async/wake_signal.hpp"
#include "proxy_core/cloud/cloud_client.hpp"
#include "proxy_core/cloud/link.hpp"
#include "proxy_core/engine/accounts.hpp"
#include "proxy_core/event_log/event_log.hpp"
#include "proxy_core/http/client.hpp"
#include "proxy_core/queue/queue.hpp"
#include "proxy_core/upload/upload.hpp"
#include "proxy_core/util/uuid.hpp"

namespace proxy_core::engine {

// The sending end of a one-shot stop: fires on send() or when destroyed.
class StopSender {
public:
    StopSender() = default;
    explicit StopSender(async::Event event) : event_(std::move(event)) {}
    StopSender(StopSender&& other) noexcept : event_(std::exchange(other.event_, std::nullopt)) {}
    StopSender& operator=(StopSender&& other) noexcept {
        if (this != &other) {
            send();
            event_ = std::exchange(other.event_, std::nullopt);
        }
        return *this;
    }
    StopSender(const StopSender&) = delete;
    StopSender& operator=(const StopSender&) = delete;
    ~StopSender() { send(); }

    void send() {
        if (event_) event_->set();
        event_.reset();
    }
    bool present() const { return event_.has_value(); }

private:
    std::optional<async::Event> event_;
};

inline constexpr std::size_t kLinkEventCapacity = 64;
inline constexpr std::size_t kDeviceResultCapacity = 256;
inline constexpr std::size_t kUploadChannelCapacity = 256;
inline constexpr std::size_t kRetryChannelCapacity = 64;

// The link of one account: the cloud's own inputs, with the engine's wake and stop signals (set when
// the link is to stop), as `cloud::cloud_link_task` takes them.
using LinkBody =
    std::function<asio::awaitable<void>(cloud::LinkInputs, async::WakeSignal link_wake, async::Event stop)>;

// One result to upload, with its account's shared record (`upload::UploadContext`), read by the
// account's upload task and every upload of one of its results.
struct UploadRequest {
    util::Uuid result_id;
    std::string tenant_id;
    std::shared_ptr<queue::Queue> queue;
    std::shared_ptr<const upload::UploadContext> context;
    async::WakeSignal status_wake;
    event_log::SharedEventLog event_log;
};

using UploadBody = std::function<asio::awaitable<void>(UploadRequest)>;

}  // namespace proxy_core::engine
