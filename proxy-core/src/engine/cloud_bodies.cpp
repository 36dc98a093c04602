#include "proxy_core/engine/cloud_bodies.hpp"

#include <utility>
#include <variant>

#include <asio/experimental/awaitable_operators.hpp>

#include "proxy_core/cloud/link.hpp"
#include "proxy_core/cloud/resource.hpp"
#include "proxy_core/upload/worker.hpp"

namespace proxy_core::engine {

namespace {

using namespace asio::experimental::awaitable_operators;

// Moves out of `state`.
LinkEvent::State to_engine_state(cloud::LinkEvent::State& state) {
    return std::visit(
        [](auto& s) -> LinkEvent::State {
            using S = std::decay_t<decltype(s)>;
            if constexpr (std::is_same_v<S, cloud::LinkEvent::Davezized>) {
                return LinkEvent::Davezized{};
            } else if constexpr (std::is_same_v<S, cloud::LinkEvent::Disconnected>) {
                return LinkEvent::Disconnected{};
            } else if constexpr (std::is_same_v<S, cloud::LinkEvent::DavezizFailed>) {
                return LinkEvent::DavezizFailed{};
            } else if constexpr (std::is_same_v<S, cloud::LinkEvent::OpenList>) {
                LinkEvent::OpenList list;
                list.jobs.reserve(s.jobs.size());
                for (auto& job : s.jobs) list.jobs.push_back(OpenJob{job.job_id, std::move(job.payload)});
                return list;
            } else if constexpr (std::is_same_v<S, cloud::LinkEvent::CloudInfo>) {
                return LinkEvent::CloudInfo{std::move(s.identity)};
            } else if constexpr (std::is_same_v<S, cloud::LinkEvent::Revoked>) {
                return LinkEvent::Revoked{};
            } else {
                static_assert(std::is_same_v<S, cloud::LinkEvent::ReonboardingRequired>);
                return LinkEvent::ReonboardingRequired{};
            }
        },
        state);
}

// Carries the link's events into the engine's channel until the link has ended (its sender is
// gone) and every event it sent is through.
asio::awaitable<void> forward_events(async::Receiver<cloud::LinkEvent> from, async::Sender<LinkEvent> to,
                                     async::Event stop) {
    for (;;) {
        auto received = co_await from.receive();
        if (!received) co_return;
        LinkEvent event = to_engine_event(std::move(*received));
        if (stop.is_set()) {
            // The main loop no longer reads: deliver what fits, never wait, so the link can end.
            (void)to.try_send(std::move(event));
            continue;
        }
        // Named, not a temporary of the co_await expression: g++ 12 mishandles the destruction of
        // such temporaries that own resources.
        auto send = to.send(std::move(event));
        auto stopped = stop.wait();
        (void)co_await (std::move(send) || std::move(stopped));
    }
}

asio::awaitable<void> run_link(LinkInputs in) {
    auto [cloud_tx, cloud_rx] = async::make_mailbox<cloud::LinkEvent>(kLinkEventCapacity);
    cloud::LinkInputs inputs{
        .tenant_id = in.tenant_id,
        .base_url = in.base_url,
        .backoff = in.backoff,
        .client = in.client,
        .hello_payloads = in.hello_payloads,
        .queue = in.queue,
        .events = std::move(cloud_tx),
        .status_wake = in.status_wake,
        .clock = &util::system_clock(),
        .http = nullptr,  // the process-wide client
        .pool = nullptr,  // the process-wide blocking pool
    };
    // The link holds the only sender: when it ends, the forwarding drains and ends too.
    auto link = cloud::cloud_link_task(std::move(inputs), in.link_wake, in.stop);
    auto forward = forward_events(std::move(cloud_rx), std::move(in.events), in.stop);
    co_await (std::move(link) && std::move(forward));
}

asio::awaitable<void> run_upload(UploadRequest request) {
    auto context = request.context;
    if (context && !context->http_client) {
        auto filled = std::make_shared<UploadContext>(*context);
        filled->http_client = cloud::http_client();
        context = std::move(filled);
    }
    // Named, not a temporary of the co_await expression (g++ 12, as above).
    auto work = upload::upload_worker(request.result_id, std::move(request.tenant_id), std::move(request.queue),
                                      std::move(context), request.status_wake, std::move(request.event_log));
    co_await std::move(work);
}

}  // namespace

LinkEvent to_engine_event(cloud::LinkEvent event) {
    return LinkEvent{std::move(event.tenant_id), to_engine_state(event.state)};
}

LinkBody real_link_body() {
    return [](LinkInputs in) { return run_link(std::move(in)); };
}

UploadBody real_upload_body() {
    return [](UploadRequest request) { return run_upload(std::move(request)); };
}

}  // namespace proxy_core::engine
