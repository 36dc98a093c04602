// What the application core needs of an engine: start one from its configuration, steer it while it
// runs, stop it. The program starts the real engine; command tests plug in a recording one.
//
// Contract:
// - `IEngineFactory::start` either answers a running engine or the engine's German failure text.
// - `RunningEngine::stop` ends every task of the engine within the engine's own time limit; it is
//   awaited by whoever takes an engine out of the slot, so an engine is never just dropped.
// - The steering calls return at once and never fail.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "proxy_core/engine/engine.hpp"
#include "proxy_core/util/uuid.hpp"

namespace velmor_daveziz_lib::state {

class RunningEngine {
public:
    virtual ~RunningEngine() = default;
    virtual asio::awaitable<void> stop() = 0;
    // False once the engine has ended on its own (its main loop stops when no account's link is
    // left, every account waiting for a new activation), though it still sits in the slot.
    virtual bool running() const { return true; }
    // The number of cloud links woken.
    virtual std::size_t poll_now() = 0;
    // False when the engine runs no cloud link for the account.
    virtual bool reconnect(std::string_view tenant_id) = 0;
    virtual void set_poll_interval(std::uint64_t seconds) = 0;
    virtual bool queue_upload(std::string_view tenant_id, const proxy_core::util::Uuid& result_id) = 0;
};

class IEngineFactory {
public:
    virtual ~IEngineFactory() = default;
    virtual asio::awaitable<std::expected<std::unique_ptr<RunningEngine>, std::string>> start(
        proxy_core::engine::EngineConfig config) = 0;
};

// The factory of the real engine (proxy_core::engine::Engine).
std::shared_ptr<IEngineFactory> real_engine_factory();

}  // namespace velmor_daveziz_lib::state
