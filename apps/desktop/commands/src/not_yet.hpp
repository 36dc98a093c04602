// Commands whose operations come with a later stage: their names and arguments are in the table
// already (so the page's calls are checked the same way), and they answer plainly that they are not
// available yet, never a made-up success.
#pragma once

#include "velmor_daveziz_lib/commands/commands.hpp"

namespace velmor_daveziz_lib::commands {

inline Command not_yet_sync(std::string name, std::vector<ArgSpec> args) {
    return {std::move(name), std::move(args),
            [](const Context&, const Args&) -> Outcome { return std::unexpected(std::string(kNotYetAvailable)); },
            {}};
}

inline Command not_yet_async(std::string name, std::vector<ArgSpec> args) {
    return {std::move(name), std::move(args), {},
            [](std::shared_ptr<const Context>, Args) -> asio::awaitable<Outcome> {
                co_return std::unexpected(std::string(kNotYetAvailable));
            }};
}

}  // namespace velmor_daveziz_lib::commands
