// The console output: each line written whole to standard output (or a given stream) and flushed.
#pragma once

#include <cstdio>
#include <optional>
#include <string_view>

#include "proxy_core/log/log.hpp"

namespace proxy_core::log {

// Whether console lines carry colour codes, from the value of NO_COLOR (none when unset): off only
// for a non-empty value that is valid UTF-8; unset, empty or not UTF-8 leaves them on.
bool colours_wanted(std::optional<std::string_view> no_color);

class ConsoleLayer final : public Layer {
public:
    explicit ConsoleLayer(bool colour, std::FILE* out = stdout) : colour_(colour), out_(out) {}

    void on_event(const Event& event) override;
    bool flush(std::chrono::milliseconds limit) override;

private:
    bool colour_;
    std::FILE* out_;
};

}  // namespace proxy_core::log
