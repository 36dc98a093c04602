// One running program per user session, keyed by the application identifier, and the hand-over
// of a second start to it.
//
// On Linux the GTK application's unique name on the session bus is the single instance (the shell
// holds it). The Windows form, contract:
//   * claim_single_instance() creates the named mutex "<identifier>-sim". When it did not exist,
//     this process is the one instance: it makes a message-only window of the class
//     "<identifier>-sic" named "<identifier>-siw" on a thread of its own, and answers the held
//     instance; `on_second_start` runs on that thread for every later start's hand-over (the
//     caller passes it on to its own loop). Dropping the instance ends the thread, the window and
//     the mutex.
//   * When the mutex exists, another instance runs: the window is looked for and handed this
//     start's arguments and working directory (WM_COPYDATA, UTF-8), after allowing the running
//     instance to bring its window to the front; the answer is HandedOver and the caller exits 0.
//     A running instance that has not made its window yet is waited for; one that ended meanwhile
//     is replaced (the claim is tried anew). When neither happens within `patience`, the answer
//     is the error SingleInstance, and no second instance runs.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "velmor_daveziz_lib/platform/platform.hpp"

namespace velmor_daveziz_lib::platform {

// What a second start hands to the running instance.
struct SecondStart {
    std::vector<std::string> arguments;  // argv[0] included
    std::string working_directory;
    friend bool operator==(const SecondStart&, const SecondStart&) = default;
};

// Held by the one instance while it runs.
class SingleInstance {
public:
    virtual ~SingleInstance() = default;
};

struct HandedOver {};
using Claim = std::variant<std::unique_ptr<SingleInstance>, HandedOver>;

#ifdef _WIN32
Result<Claim> claim_single_instance(std::string_view identifier, const SecondStart& this_start,
                                    std::function<void(SecondStart)> on_second_start,
                                    std::chrono::milliseconds patience = std::chrono::seconds(5));

// This process's start as it would hand it over: its arguments as Windows gave them (in UTF-16,
// read back as UTF-8) and its working directory.
SecondStart this_start();
#endif

}  // namespace velmor_daveziz_lib::platform
