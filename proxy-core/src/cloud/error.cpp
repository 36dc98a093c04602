#include "proxy_core/cloud/error.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "proxy_core/json/reader.hpp"
#include "util/quoted.hpp"

namespace proxy_core::cloud {

std::optional<std::string> answer_error_text(std::string_view body) {
    // The answer is a free JSON value, not a record of ours: a repeated key keeps its later value, as
    // in any generic value, and the answer is not refused for it.
    auto value = json::parse<nlohmann::json>(body);
    if (!value || !value->is_object()) return std::nullopt;
    const auto error = value->find("error");
    if (error == value->end() || !error->is_string()) return std::nullopt;
    return error->get<std::string>();
}

std::string debug_quoted(std::string_view text) { return util::quoted(text); }

std::string CloudAccessError::debug_string() const {
    switch (kind_) {
        case Kind::Unreachable: return fmt::format("Unreachable({})", debug_quoted(text_));
        case Kind::NoValidToken: return "NoValidToken";
    }
    return "NoValidToken";
}

std::string RefreshError::debug_string() const {
    switch (kind_) {
        case Kind::Unauthorized: return "Unauthorized";
        case Kind::Revoked: return "Revoked";
        case Kind::Transient: return fmt::format("Transient({})", debug_quoted(text_));
    }
    return "Transient";
}

RefreshError refresh_error_from_status(std::uint16_t status, std::string_view body) {
    if (status == 401) return RefreshError::unauthorized();
    if (status == 403 && answer_error_text(body) == "client_revoked") return RefreshError::revoked();
    return RefreshError::transient(fmt::format("HTTP {}", status));
}

}  // namespace proxy_core::cloud
