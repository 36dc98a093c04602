/*
 * Splits a DSN into scheme, keys, host, port, path prefix and project number, and builds from
 * these the envelope URL and the authentication header that the transport uses. Parsing runs from
 * left to right and stops at the first part that does not fit, so the error names the leftmost
 * problem found. Nothing is percent-decoded.
 */
#include "velmor_daveziz_lib/sentry_report/dsn.hpp"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

namespace velmor_daveziz_lib::sentry_report {

namespace {

// False for empty text, which is how a missing port number or project number is refused.
bool all_digits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::string_view DsnError::display() const {
    switch (kind_) {
        case Form: return "DSN unvollständig";
        case Scheme: return "DSN-Schema nicht unterstützt";
        case Key: return "DSN ohne öffentlichen Schlüssel";
        case Host: return "DSN ohne Host";
        case Port: return "DSN-Port ungültig";
        case Project: return "DSN ohne Projektnummer";
    }
    return "DSN unvollständig";
}

std::expected<Dsn, DsnError> parse_dsn(std::string_view text) {
    Dsn dsn;
    const auto scheme_end = text.find("://");
    if (scheme_end == std::string_view::npos) return std::unexpected(DsnError::Form);
    dsn.scheme = std::string(text.substr(0, scheme_end));
    if (dsn.scheme != "http" && dsn.scheme != "https") return std::unexpected(DsnError::Scheme);
    std::string_view rest = text.substr(scheme_end + 3);
    if (rest.find_first_of("?#") != std::string_view::npos) return std::unexpected(DsnError::Form);

    const auto at = rest.find('@');
    if (at == std::string_view::npos) return std::unexpected(DsnError::Key);
    std::string_view user = rest.substr(0, at);
    rest = rest.substr(at + 1);
    // Splits at the first colon into public and secret key. The secret may be absent, but a colon
    // with nothing after it is an error.
    if (const auto colon = user.find(':'); colon != std::string_view::npos) {
        dsn.secret_key = std::string(user.substr(colon + 1));
        user = user.substr(0, colon);
        if (dsn.secret_key->empty()) return std::unexpected(DsnError::Key);
    }
    // A slash here means that the '@' belongs to the path, so there is no key in front of the
    // host.
    if (user.empty() || user.find('/') != std::string_view::npos) return std::unexpected(DsnError::Key);
    dsn.public_key = std::string(user);

    const auto slash = rest.find('/');
    if (slash == std::string_view::npos) return std::unexpected(DsnError::Project);
    std::string_view authority = rest.substr(0, slash);
    std::string_view path = rest.substr(slash);
    if (const auto colon = authority.rfind(':'); colon != std::string_view::npos) {
        const std::string_view port = authority.substr(colon + 1);
        unsigned value = 0;
        const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
        // from_chars alone would stop at the first non-digit and accept "80x", hence the digit
        // check; its error code catches numbers too large for unsigned. Valid ports are 1 to
        // 65535.
        if (!all_digits(port) || ec != std::errc{} || end != port.data() + port.size() || value == 0 || value > 65535) {
            return std::unexpected(DsnError::Port);
        }
        dsn.port = static_cast<std::uint16_t>(value);
        authority = authority.substr(0, colon);
    }
    if (authority.empty()) return std::unexpected(DsnError::Host);
    dsn.host = std::string(authority);

    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    // Trailing slashes are gone by now. "/sub/42/" gives project "42" and prefix "/sub"; "/42"
    // gives an empty prefix.
    const auto last = path.rfind('/');
    const std::string_view project = path.substr(last + 1);
    if (!all_digits(project)) return std::unexpected(DsnError::Project);
    dsn.project_id = std::string(project);
    dsn.path_prefix = std::string(path.substr(0, last));
    return dsn;
}

// The prefix is empty or starts with a slash, so no separator is put between it and the host or
// port.
std::string Dsn::envelope_url() const {
    const std::string port_part = port ? fmt::format(":{}", *port) : std::string();
    return fmt::format("{}://{}{}{}/api/{}/envelope/", scheme, host, port_part, path_prefix, project_id);
}

std::string Dsn::auth_header(std::string_view client) const {
    std::string out = fmt::format("Sentry sentry_version=7, sentry_client={}, sentry_key={}", client, public_key);
    // The secret is added only if the DSN carried one.
    if (secret_key) out += fmt::format(", sentry_secret={}", *secret_key);
    return out;
}

}  // namespace velmor_daveziz_lib::sentry_report
