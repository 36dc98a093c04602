// The cloud side the engine runs when its caller wires none: the account's cloud link and the
// upload worker, behind the engine's ports.
//
// Contract:
// - `real_link_body` runs `cloud::cloud_link_task` for the inputs' account with the engine's wake
//   and stop signals, so the engine's stop ends it as promptly as the link itself allows. Every
//   event of the link reaches the engine's channel in the order the link sent it; while the engine's
//   channel is full the body waits, but never past the stop (a stopping main loop reads no events),
//   and events that find the channel closed or full after the stop are dropped, as the link itself
//   drops them. The body ends when the link has ended and its events are through.
// - `real_upload_body` runs `upload::upload_worker` for one result; a context without an HTTP
//   client uses the process-wide one.
#pragma once

#include "proxy_core/engine/ports.hpp"

namespace proxy_core::engine {

LinkBody real_link_body();
UploadBody real_upload_body();

// The engine's form of one event of the cloud link.
LinkEvent to_engine_event(cloud::LinkEvent event);

}  // namespace proxy_core::engine
