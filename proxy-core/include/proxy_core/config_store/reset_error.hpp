// The error of removing local data (an account, or all of it), with its German display texts.
#pragma once

#include <filesystem>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "proxy_core/util/display_format.hpp"

namespace proxy_core::config_store {

class ResetError {
public:
    // Unscoped inside the class, so that both ResetError::Kind::Io and ResetError::Io name a variant.
    // Every kind carries a text or a path and code, so a bare kind does not convert to an error.
    enum Kind { Io, Config, Token, Queue };

    static ResetError io(std::filesystem::path path, std::error_code error);
    static ResetError config(std::string text);
    static ResetError token(std::string text);
    static ResetError queue(std::string text);

    Kind kind() const { return kind_; }
    const std::filesystem::path& path() const { return path_; }  // Io only
    const std::error_code& io_code() const { return code_; }     // Io only
    const std::error_code& error() const { return code_; }       // Io only; the same as io_code()
    const std::string& text() const { return text_; }            // Config, Token, Queue

    // "I/O-Fehler bei {}: {}" (the path as displayed, the system's text), "Konfigurationsfehler: {}",
    // "Token-Fehler: {}", "Warteschlangen-Fehler: {}".
    std::string display() const;

    friend bool operator==(const ResetError&, const ResetError&) = default;
    friend bool operator==(const ResetError& e, Kind k) { return e.kind() == k; }

private:
    ResetError(Kind kind, std::filesystem::path path, std::error_code code, std::string text)
        : kind_(kind), path_(std::move(path)), code_(code), text_(std::move(text)) {}

    Kind kind_;
    std::filesystem::path path_;
    std::error_code code_;
    std::string text_;
};

}  // namespace proxy_core::config_store
