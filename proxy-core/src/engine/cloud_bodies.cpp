#include "proxy_core/engine/cloud_bodies.hpp"

#include <utility>

#include "proxy_core/cloud/link.hpp"
#include "proxy_core/cloud/resource.hpp"
#include "proxy_core/upload/worker.hpp"

namespace proxy_core::engine {

namespace {

asio::awaitable<void> run_link(LinkInputs in) {
    cloud::LinkInputs inputs{
        .tenant_id = in.tenant_id,
        .base_url = in.base_url,
        .backoff = in.backoff,
        .client = in.client,
        .hello_payloads = in.hello_payloads,
        .queue = in.queue,
        .events = std::move(in.events),
        .status_wake = in.status_wake,
        .clock = &util::system_clock(),
        .http = nullptr,  // the process-wide client
        .pool = nullptr,  // the process-wide blocking pool
    };
    auto link = cloud::cloud_link_task(std::move(inputs), in.link_wake, in.stop);
    co_await std::move(link);
}

asio::awaitable<void> run_upload(UploadRequest request) {
    auto context = request.context;
    if (context && !context->http_client) {
        auto filled = std::make_shared<UploadContext>(*context);
        filled->http_client = cloud::http_client();
        context = std::move(filled);
    }
    auto work = upload::upload_worker(request.result_id, std::move(request.tenant_id), std::move(request.queue),
                                      std::move(context), request.status_wake, std::move(request.event_log));
    co_await std::move(work);
}

}  // namespace

LinkBody real_link_body() {
    return [](LinkInputs in) { return run_link(std::move(in)); };
}

UploadBody real_upload_body() {
    return [](UploadRequest request) { return run_upload(std::move(request)); };
}

}  // namespace proxy_core::engine
