/*
 * Runs handlers one at a time under a single mutex, except while one waits at the gate; gate and
 * test waits share one condition variable, so wakes go to all waiters.
 */
#include "test_support/gated_server.hpp"

#include <fmt/format.h>

namespace test_support {

GatedServer::GatedServer(Method method, Handler handler) : handler_(std::move(handler)) {
    auto handle = [this](const httplib::Request& req, httplib::Response& res) {
        Lock lock(mutex_);
        handler_(req, res, lock);
    };
    if (method == Method::Get) {
        server_.Get(R"(.*)", handle);
    } else {
        server_.Post(R"(.*)", handle);
    }
    // Binding before the thread starts means the port is already known when the constructor
    // returns.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    const auto until = std::chrono::steady_clock::now() + kPatience;
    while (!server_.is_running() && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

GatedServer::~GatedServer() {
    // A handler still waiting at the gate would keep the listening thread from finishing, so
    // join() would block.
    release();
    server_.stop();
    thread_.join();
}

std::string GatedServer::base() const { return fmt::format("http://127.0.0.1:{}", port_); }

void GatedServer::hold() {
    std::lock_guard lock(mutex_);
    held_ = true;
}

void GatedServer::release() {
    std::lock_guard lock(mutex_);
    held_ = false;
    changed_.notify_all();
}

void GatedServer::pass_gate(Lock& lock) {
    changed_.wait(lock, [&] { return !held_; });
}

void GatedServer::changed() { changed_.notify_all(); }

bool GatedServer::wait_until(const std::function<bool()>& done) {
    Lock lock(mutex_);
    // `done` must not call lock(), as this thread already holds the mutex.
    return changed_.wait_for(lock, kPatience, done);
}

}  // namespace test_support
