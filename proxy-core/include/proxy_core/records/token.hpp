// The records of an account's link to the cloud: the OAuth device-authorisation and token answers
// (read only), and the token set, binding and credential-store document (read and written).
//
// The credential-store document (KeyringPayload) is always written with version 2; reading accepts
// any version that fits 32 bits. Tokens are secrets: nothing here formats them into a message.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "proxy_core/json/reader.hpp"
#include "proxy_core/json/writer.hpp"

namespace proxy_core::records {

struct DeviceAuthorization {
    std::string device_code;
    std::string user_code;
    std::string verification_uri;
    std::optional<std::string> verification_uri_complete;
    std::uint64_t interval = 0;
    std::uint64_t expires_in = 0;
    friend bool operator==(const DeviceAuthorization&, const DeviceAuthorization&) = default;
};

struct TokenResponse {
    std::string access_token;
    std::string refresh_token;
    // Signed: a negative value is read and gives an expiry in the past; one beyond the signed range
    // (up to 2^64 − 1) is read as the largest, which saturates the expiry.
    std::int64_t expires_in = 0;
    std::optional<std::string> client_id;
    friend bool operator==(const TokenResponse&, const TokenResponse&) = default;
};

struct TokenErrorResponse {
    std::string error;
    friend bool operator==(const TokenErrorResponse&, const TokenErrorResponse&) = default;
};

struct TokenSet {
    std::string access_token;
    std::string refresh_token;
    std::int64_t expires_at = 0;  // Unix seconds at which the access token runs out
    std::optional<std::string> device_client_id;
    friend bool operator==(const TokenSet&, const TokenSet&) = default;
};

struct StoredBinding {
    std::string tenant_id;
    TokenSet tokens;
    friend bool operator==(const StoredBinding&, const StoredBinding&) = default;
};

inline constexpr std::uint32_t kKeyringPayloadVersion = 2;

struct KeyringPayload {
    std::uint32_t version = kKeyringPayloadVersion;  // as read; the writer always writes 2
    std::vector<StoredBinding> bindings;
    friend bool operator==(const KeyringPayload&, const KeyringPayload&) = default;
};

std::expected<DeviceAuthorization, json::JsonError> parse_device_authorization(std::string_view text);
std::expected<TokenResponse, json::JsonError> parse_token_response(std::string_view text);
std::expected<TokenErrorResponse, json::JsonError> parse_token_error_response(std::string_view text);
std::expected<TokenSet, json::JsonError> parse_token_set(std::string_view text);
std::expected<KeyringPayload, json::JsonError> parse_keyring_payload(std::string_view text);

std::string write_token_set(const TokenSet& tokens);
// Compact, keys in table order, bindings in list order, `version` 2.
std::string write_keyring_payload(const KeyringPayload& payload);

// The token set stored from a token answer that arrived at `now` (Unix seconds): expires_at is
// now + expires_in, saturating at the 64-bit bounds (the number comes from outside). The answer's
// client_id becomes device_client_id; without one the token set keeps `previous_client_id` (pass
// the one the refresh was made with; none in the activation poll).
TokenSet token_set_from_response(const TokenResponse& response, std::int64_t now,
                                 std::optional<std::string> previous_client_id = std::nullopt);

json::Status read_value(json::Reader& r, DeviceAuthorization& out);
json::Status read_value(json::Reader& r, TokenResponse& out);
json::Status read_value(json::Reader& r, TokenErrorResponse& out);
json::Status read_value(json::Reader& r, TokenSet& out);
json::Status read_value(json::Reader& r, StoredBinding& out);
json::Status read_value(json::Reader& r, KeyringPayload& out);
void write_value(json::Writer& w, const TokenSet& t);
void write_value(json::Writer& w, const StoredBinding& b);
void write_value(json::Writer& w, const KeyringPayload& p);

}  // namespace proxy_core::records
