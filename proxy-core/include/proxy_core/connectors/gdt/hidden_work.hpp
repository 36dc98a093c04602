// The hidden names under which this process is at work right now in a device folder.
//
// Work that must not be seen half-done takes a file out of sight first: a cancel sets the request
// aside, a request is written under a temporary name, a disposal takes a result file away before
// deleting it. A crash, or a step that fails on the way back, leaves the file under that name, and
// the clean-ups at each start of a device's run put it back or remove it. They must leave alone what
// is still in progress: after an engine restart inside the running program, a step of the previous
// run may still be at work on the blocking pool. So every such step holds a `Claim` on its hidden
// name for as long as it works, and the clean-ups pass over names that are claimed.
//
// Contract:
// - `claim(name)` marks the name as in progress until the returned Claim is destroyed; a name may be
//   claimed more than once (it stays in progress until the last claim ends).
// - `in_progress(name)` says whether a claim on the name is alive. Thread-safe.
// - `process_hidden_work()` is the one registry of the process, shared by every connector object,
//   so that it outlasts engine restarts.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace proxy_core::connectors::gdt {

class HiddenWork {
public:
    class Claim {
    public:
        Claim(HiddenWork& work, std::string name);
        Claim(const Claim&) = delete;
        Claim& operator=(const Claim&) = delete;
        ~Claim();

    private:
        HiddenWork& work_;
        std::string name_;
    };

    [[nodiscard]] Claim claim(std::string name) { return Claim(*this, std::move(name)); }
    bool in_progress(std::string_view name) const;

private:
    mutable std::mutex mutex_;
    std::map<std::string, int, std::less<>> claimed_;
};

HiddenWork& process_hidden_work();

}  // namespace proxy_core::connectors::gdt
