
/*
 * Adapts proxy_core's engine to the interfaces the state code works with: the factory awaits the
 * engine's start and moves a started engine into a RealEngine, whose methods forward to it. A
 * failed start yields the error's display text instead, so a RealEngine made here holds an engine
 * that did start.
 */
#include "velmor_daveziz_lib/state/engine_port.hpp"

namespace velmor_daveziz_lib::state {

namespace {

class RealEngine final : public RunningEngine {
public:
    explicit RealEngine(proxy_core::engine::Engine engine) : engine_(std::move(engine)) {}
    // The coroutine reaches engine_ through this object, which must therefore stay alive until the
    // awaited stop has finished.
    asio::awaitable<void> stop() override { co_await engine_.stop(); }
    // The main loop is one of the engine's tasks, and its end ends all the others.
    bool running() const override { return engine_.running_tasks() > 0; }
    std::size_t poll_now() override { return engine_.poll_now(); }
    bool reconnect(std::string_view tenant_id) override { return engine_.reconnect(tenant_id); }
    void set_poll_interval(std::uint64_t seconds) override { engine_.set_poll_interval(seconds); }
    bool queue_upload(std::string_view tenant_id, const proxy_core::util::Uuid& result_id) override {
        return engine_.queue_upload(tenant_id, result_id);
    }

private:
    // Held by value, so the engine lives as long as its RealEngine.
    proxy_core::engine::Engine engine_;
};

class RealEngineFactory final : public IEngineFactory {
public:
    asio::awaitable<std::expected<std::unique_ptr<RunningEngine>, std::string>> start(
        proxy_core::engine::EngineConfig config) override {
        auto started = co_await proxy_core::engine::Engine::start(std::move(config));
        if (!started) co_return std::unexpected(started.error().display());
        co_return std::make_unique<RealEngine>(std::move(*started));
    }
};

}  // namespace

std::shared_ptr<IEngineFactory> real_engine_factory() { return std::make_shared<RealEngineFactory>(); }

}  // namespace velmor_daveziz_lib::state
