// The address of the error-report service (a DSN): scheme://public_key[:secret]@host[:port][/prefix]/project
//
// Contract:
//   * parse_dsn() takes http and https, a non-empty public key, a host, an optional numeric port
//     (1..65535), an optional path prefix and a numeric project id as the last path segment. A
//     query or fragment, an empty part or anything else is refused with the kind that failed.
//   * envelope_url() is where envelopes are posted: scheme://host[:port][/prefix]/api/<project>/envelope/
//   * auth_header() is the value of the X-Sentry-Auth header for `client` ("name/version").
//   * The program's own address comes from its build settings (defaults::error_report_dsn); parsing
//     is kept apart so that tests and the set-up can use any address.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace velmor_daveziz_lib::sentry_report {

class DsnError {
public:
    // Unscoped inside the class, so that DsnError::Scheme names a kind and compares with an error.
    enum Kind { Form, Scheme, Key, Host, Port, Project };

    // A kind carries nothing more, so it converts to a whole error.
    DsnError(Kind kind) : kind_(kind) {}
    Kind kind() const { return kind_; }
    // "DSN unvollständig", "DSN-Schema nicht unterstützt", "DSN ohne öffentlichen Schlüssel",
    // "DSN ohne Host", "DSN-Port ungültig", "DSN ohne Projektnummer".
    std::string_view display() const;

    friend bool operator==(const DsnError&, const DsnError&) = default;

private:
    Kind kind_;
};

struct Dsn {
    std::string scheme;  // "http" or "https"
    std::string public_key;
    std::optional<std::string> secret_key;
    std::string host;
    std::optional<std::uint16_t> port;
    std::string path_prefix;  // "" or "/a/b" (no trailing slash)
    std::string project_id;   // decimal digits

    std::string envelope_url() const;
    std::string auth_header(std::string_view client) const;
    friend bool operator==(const Dsn&, const Dsn&) = default;
};

std::expected<Dsn, DsnError> parse_dsn(std::string_view text);

}  // namespace velmor_daveziz_lib::sentry_report
