// The cloud side the engine runs when its caller wires none: the account's cloud link and the
// upload worker, behind the engine's ports.
//
// Contract:
// - `real_link_body` runs `cloud::cloud_link_task` for the inputs' account with the engine's wake
//   and stop signals, so the engine's stop ends it as promptly as the link itself allows. The link
//   sends its events straight into the main loop's channel (see cloud/link.hpp for how it waits
//   on a full channel and never past the stop); the body ends when the link has ended.
// - `real_upload_body` runs `upload::upload_worker` for one result; a context without an HTTP
//   client uses the process-wide one.
#pragma once

#include "proxy_core/engine/ports.hpp"

namespace proxy_core::engine {

LinkBody real_link_body();
UploadBody real_upload_body();

}  // namespace proxy_core::engine
