// A small HTTP server on 127.0.0.1 for tests that stand in for one remote service (the error-report
// service, the update server). It runs on a thread of its own and has a gate that holds requests
// until the test opens it again, to play a slow network.
//
// The owner keeps what it records under the server's one lock: its handler is called with that
// lock held, may wait at the gate (the lock is given up meanwhile) and wakes `wait_until` callers
// with `changed()`. An owner declares the server as its last member, so that the server has stopped
// and let go of every handler before the owner's recorded state goes away.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include <httplib.h>

namespace test_support {

// Conditions are waited for this long at most; they normally hold within milliseconds.
inline constexpr std::chrono::seconds kPatience{30};

class GatedServer {
public:
    using Lock = std::unique_lock<std::mutex>;
    using Handler = std::function<void(const httplib::Request&, httplib::Response&, Lock&)>;
    enum class Method { Get, Post };

    // Answers every path of `method` through `handler`; other methods get the library's 404.
    GatedServer(Method method, Handler handler);
    // Opens the gate, then stops the server and waits for its thread.
    ~GatedServer();
    GatedServer(const GatedServer&) = delete;
    GatedServer& operator=(const GatedServer&) = delete;

    int port() const { return port_; }
    // "http://127.0.0.1:PORT"
    std::string base() const;

    // Requests wait at the gate until release().
    void hold();
    void release();

    // For the handler: waits while the gate is shut.
    void pass_gate(Lock& lock);
    // Wakes the waiters after the owner's state changed; called with the lock held.
    void changed();
    // Waits until `done` holds (checked under the lock), kPatience at most.
    bool wait_until(const std::function<bool()>& done);
    // The lock over the owner's recorded state.
    Lock lock() const { return Lock(mutex_); }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool held_ = false;
    Handler handler_;
    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
};

}  // namespace test_support
