// The error of a device connector, with its German display texts; Busy is the engine's signal to
// retry later:
//   Busy "Gerät ist beschäftigt", Unsupported "Operation nicht unterstützt",
//   Config "Konfigurationsfehler: {}", Io "I/O-Fehler: {}" (the system's text)
//
// Kind is unscoped inside the class, so DavezizorError::Kind::Busy and DavezizorError::Busy name the
// same variant, and `error == DavezizorError::Busy` compares the kind. Busy and Unsupported carry
// nothing and also convert to an error, as in `return std::unexpected(DavezizorError::Busy);`.
// Converting any other kind is a programming error and aborts: an error without the text or code its
// kind promises would mislead every reader. fmt formats it by its display text.
#pragma once

#include <cstdlib>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "proxy_core/util/display_format.hpp"

namespace proxy_core::connectors {

class DavezizorError {
public:
    enum Kind { Busy, Unsupported, Config, Io };

    // Busy and Unsupported only; see the file comment.
    DavezizorError(Kind kind) : kind_(kind) {
        if (kind != Busy && kind != Unsupported) std::abort();
    }

    static DavezizorError busy() { return DavezizorError(Kind::Busy, {}, {}); }
    static DavezizorError unsupported() { return DavezizorError(Kind::Unsupported, {}, {}); }
    static DavezizorError config(std::string text) { return DavezizorError(Kind::Config, std::move(text), {}); }
    static DavezizorError io(std::error_code code) { return DavezizorError(Kind::Io, {}, code); }

    Kind kind() const { return kind_; }
    bool is_busy() const { return kind_ == Kind::Busy; }
    const std::string& text() const { return text_; }      // Config: what is wrong; else empty
    const std::error_code& code() const { return code_; }  // Io: the system's error; else none

    std::string display() const;

    friend bool operator==(const DavezizorError&, const DavezizorError&) = default;
    friend bool operator==(const DavezizorError& e, Kind k) { return e.kind() == k; }

private:
    DavezizorError(Kind kind, std::string text, std::error_code code)
        : kind_(kind), text_(std::move(text)), code_(code) {}
    Kind kind_;
    std::string text_;
    std::error_code code_;
};

}  // namespace proxy_core::connectors
