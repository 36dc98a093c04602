// The main loop's handle on one account's tasks: its cloud link (task, wake, stop), its status
// wake and its upload channel and task.
#pragma once

#include <map>
#include <string>

#include "proxy_core/async/mailbox.hpp"
#include "proxy_core/async/task.hpp"
#include "proxy_core/async/wake_signal.hpp"
#include "proxy_core/engine/ports.hpp"
#include "proxy_core/util/uuid.hpp"

namespace proxy_core::engine {

struct LinkControl {
    async::TaskHandle<void> link_task;
    async::WakeSignal link_wake;
    StopSender link_stop;
    async::WakeSignal status_wake;
    async::Sender<util::Uuid> upload_tx;
    async::TaskHandle<void> upload_task;
};

using LinkControls = std::map<std::string, LinkControl, std::less<>>;

}  // namespace proxy_core::engine
