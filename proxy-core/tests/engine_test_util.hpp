// What the engine's suites share: a runtime with a few threads that runs one coroutine to its end,
// a configuration store with a fixed key in a temporary directory, and small builders.
#pragma once

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "proxy_core/config_store/config_store.hpp"
#include "proxy_core/queue/queue.hpp"
#include "proxy_core/records/config.hpp"

namespace engine_test {

class Runtime {
public:
    explicit Runtime(unsigned threads = 3) : guard_(asio::make_work_guard(io_)) {
        for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
    }
    ~Runtime() {
        guard_.reset();
        io_.stop();
        for (auto& t : threads_) t.join();
    }
    asio::io_context& io() { return io_; }

    // Runs the coroutine on the runtime and waits for it (a generous limit: a loaded machine).
    template <typename T>
    T run(asio::awaitable<T> task, std::chrono::seconds limit = std::chrono::seconds(60)) {
        auto future = asio::co_spawn(io_, std::move(task), asio::use_future);
        if (future.wait_for(limit) != std::future_status::ready) throw std::runtime_error("coroutine did not end");
        return future.get();
    }

private:
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> guard_;
    std::vector<std::thread> threads_;
};

struct FixedKey final : proxy_core::config_store::ConfigKeySource {
    std::expected<proxy_core::config_store::Key, std::string> get_key() const override {
        proxy_core::config_store::Key key{};
        for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 7 + 1);
        return key;
    }
};

inline std::shared_ptr<proxy_core::config_store::ConfigStore> config_store_at(const std::filesystem::path& path) {
    return std::make_shared<proxy_core::config_store::ConfigStore>(path, std::make_unique<FixedKey>());
}

inline proxy_core::records::TenantRecord tenant(std::string id, std::optional<std::string> company = std::nullopt) {
    proxy_core::records::TenantRecord t;
    t.tenant_id = std::move(id);
    t.company_uuid = std::move(company);
    return t;
}

inline proxy_core::records::DeviceConfig device(std::string id, std::vector<std::string> shared_with,
                                                std::string connector = "gdt") {
    proxy_core::records::DeviceConfig d;
    d.id = id;
    d.name = "Gerät " + id;
    d.connector = std::move(connector);
    d.shared_with = std::move(shared_with);
    return d;
}

// Polls `condition` until it holds or `limit` passed; whether it held.
template <typename F>
bool eventually(F condition, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return condition();
}

}  // namespace engine_test
