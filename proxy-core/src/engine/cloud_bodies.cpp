/*
 * Supplies the callables that start the real cloud link and the real upload worker; an upload
 * first passes through a wrapper that makes sure its context has an HTTP client.
 */
#include "proxy_core/engine/cloud_bodies.hpp"

#include <utility>

#include "proxy_core/cloud/link.hpp"
#include "proxy_core/cloud/resource.hpp"
#include "proxy_core/upload/worker.hpp"

namespace proxy_core::engine {

namespace {

asio::awaitable<void> run_upload(UploadRequest request) {
    auto context = request.context;
    // The context is shared, so the client goes into a copy and other holders see no change. A
    // null context is passed on as it is.
    if (context && !context->http_client) {
        auto filled = std::make_shared<upload::UploadContext>(*context);
        filled->http_client = cloud::http_client();
        context = std::move(filled);
    }
    auto work = upload::upload_worker(request.result_id, std::move(request.tenant_id), std::move(request.queue),
                                      std::move(context), request.status_wake, std::move(request.event_log));
    co_await std::move(work);
}

}  // namespace

LinkBody real_link_body() {
    return [](cloud::LinkInputs in, async::WakeSignal link_wake, async::Event stop) {
        return cloud::cloud_link_task(std::move(in), link_wake, stop);
    };
}

UploadBody real_upload_body() {
    return [](UploadRequest request) { return run_upload(std::move(request)); };
}

}  // namespace proxy_core::engine
