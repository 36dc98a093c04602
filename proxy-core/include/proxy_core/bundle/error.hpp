// The one failure of a diagnostics export: the destination could not be created or its size not
// read (`Io`), or the zip writer failed while the archive was written (`Zip`). Everything else that
// goes wrong while gathering becomes a warning inside the bundle, never an error.
#pragma once

#include <string>
#include <system_error>

#include <fmt/format.h>

#include "proxy_core/util/display_format.hpp"

namespace proxy_core::bundle {

class BundleError {
public:
    // Unscoped inside the class, so that both BundleError::Kind::Io and BundleError::Io name a variant.
    enum Kind { Io, Zip };

    static BundleError io(std::string path, std::error_code code);
    static BundleError zip(std::string text);

    Kind kind() const { return kind_; }
    // The destination as display text (Io only).
    const std::string& path() const { return path_; }
    const std::error_code& io_code() const { return code_; }  // Io only
    // The zip writer's text (Zip only).
    const std::string& zip_text() const { return text_; }

    // "Zielpfad nicht beschreibbar ({}): {}" (path, the system's text), "ZIP-Fehler: {}".
    std::string display() const;

    friend bool operator==(const BundleError&, const BundleError&) = default;
    friend bool operator==(const BundleError& e, Kind k) { return e.kind() == k; }

private:
    BundleError(Kind kind, std::string path, std::error_code code, std::string text)
        : kind_(kind), path_(std::move(path)), code_(code), text_(std::move(text)) {}

    Kind kind_;
    std::string path_;
    std::error_code code_;
    std::string text_;
};

}  // namespace proxy_core::bundle
