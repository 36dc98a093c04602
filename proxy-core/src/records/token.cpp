/*
 * Reads the answers of an OAuth device login and reads and writes the token records that are
 * stored afterwards. A TokenResponse states a lifetime; token_set_from_response turns it into a
 * TokenSet with a fixed expiry time. A StoredBinding ties such a set to a tenant, and
 * KeyringPayload holds the bindings together with a version number.
 */
#include "proxy_core/records/token.hpp"

#include "proxy_core/util/saturating.hpp"

#include <cstdint>
#include <limits>
#include <utility>

namespace proxy_core::records {

// verification_uri_complete is the one key that may be missing; an answer lacking another is
// refused as a whole.
json::Status read_value(json::Reader& r, DeviceAuthorization& out) {
    return r.object("DeviceAuthorization", {
                                               json::req("device_code", out.device_code),
                                               json::req("user_code", out.user_code),
                                               json::req("verification_uri", out.verification_uri),
                                               json::opt("verification_uri_complete", out.verification_uri_complete),
                                               json::req("interval", out.interval),
                                               json::req("expires_in", out.expires_in),
                                           });
}

namespace {

// A token answer's lifetime is any whole number of seconds a 64-bit field can carry, signed or not:
// negative means already expired, and a count beyond the signed range (up to 2^64 − 1, which some
// servers send for "does not expire") clamps to the largest one, so the expiry saturates instead of
// the whole answer being refused.
json::Status read_lifetime(json::Reader& r, std::int64_t& out) {
    if (r.peek() != json::ValueKind::Integer) return r.read_i64(out);  // the reader's own error
    nlohmann::json number;
    if (auto s = r.read_any(number); !s) return s;
    // The range check comes before the cast, which would otherwise turn large counts negative. An
    // unsigned 3600 passes unchanged, while 2^64 − 1 does not fit and becomes 2^63 − 1.
    if (number.is_number_unsigned()) {
        const auto seconds = number.get<std::uint64_t>();
        out = std::in_range<std::int64_t>(seconds) ? static_cast<std::int64_t>(seconds)
                                                   : std::numeric_limits<std::int64_t>::max();
    } else {
        out = number.get<std::int64_t>();
    }
    return {};
}

}  // namespace

// expires_in is given its own reading function through json::field, since the ordinary integer
// read would refuse counts beyond the signed range. It is still required, like both tokens. The
// lambda refers to out, so the field must not outlive this call.
json::Status read_value(json::Reader& r, TokenResponse& out) {
    return r.object("TokenResponse",
                    {
                        json::req("access_token", out.access_token),
                        json::req("refresh_token", out.refresh_token),
                        json::field("expires_in", json::Presence::Required,
                                    [&out](json::Reader& rr) { return read_lifetime(rr, out.expires_in); }),
                        json::opt("client_id", out.client_id),
                    });
}

// error is required, so a body without it does not pass as an error answer.
json::Status read_value(json::Reader& r, TokenErrorResponse& out) {
    return r.object("TokenErrorResponse", {json::req("error", out.error)});
}

// expires_at is a point in time, not a lifetime like expires_in in TokenResponse; the two must not
// be mixed up when a set is filled by hand.
json::Status read_value(json::Reader& r, TokenSet& out) {
    return r.object("TokenSet", {
                                    json::req("access_token", out.access_token),
                                    json::req("refresh_token", out.refresh_token),
                                    json::req("expires_at", out.expires_at),
                                    json::opt("device_client_id", out.device_client_id),
                                });
}

json::Status read_value(json::Reader& r, StoredBinding& out) {
    return r.object("StoredBinding", {json::req("tenant_id", out.tenant_id), json::req("tokens", out.tokens)});
}

// A payload without a version is refused, but the number itself is not judged here: it is handed
// on in out.version.
json::Status read_value(json::Reader& r, KeyringPayload& out) {
    return r.object("KeyringPayload", {json::req("version", out.version), json::req("bindings", out.bindings)});
}

void write_value(json::Writer& w, const TokenSet& t) {
    w.begin_object()
        .field("access_token", t.access_token)
        .field("refresh_token", t.refresh_token)
        .field("expires_at", t.expires_at)
        .field("device_client_id", t.device_client_id)
        .end_object();
}

void write_value(json::Writer& w, const StoredBinding& b) {
    w.begin_object().field("tenant_id", b.tenant_id).field("tokens", b.tokens).end_object();
}

// Writes the constant and not p.version, so a payload that was read with another number is stored
// under the current one.
void write_value(json::Writer& w, const KeyringPayload& p) {
    w.begin_object().field("version", kKeyringPayloadVersion).field("bindings", p.bindings).end_object();
}

std::expected<DeviceAuthorization, json::JsonError> parse_device_authorization(std::string_view text) {
    return json::parse<DeviceAuthorization>(text);
}
std::expected<TokenResponse, json::JsonError> parse_token_response(std::string_view text) {
    return json::parse<TokenResponse>(text);
}
std::expected<TokenErrorResponse, json::JsonError> parse_token_error_response(std::string_view text) {
    return json::parse<TokenErrorResponse>(text);
}
std::expected<TokenSet, json::JsonError> parse_token_set(std::string_view text) { return json::parse<TokenSet>(text); }
std::expected<KeyringPayload, json::JsonError> parse_keyring_payload(std::string_view text) {
    return json::parse<KeyringPayload>(text);
}

std::string write_token_set(const TokenSet& tokens) { return json::to_text(tokens); }
std::string write_keyring_payload(const KeyringPayload& payload) { return json::to_text(payload); }

// now has to be in seconds, as expires_in is: now 1000 and a lifetime of 3600 give an expiry of
// 4600. A negative lifetime puts the expiry before now, and one clamped to the largest value stops
// at the top of the range instead of overflowing.
TokenSet token_set_from_response(const TokenResponse& response, std::int64_t now,
                                 std::optional<std::string> previous_client_id) {
    TokenSet out;
    out.access_token = response.access_token;
    out.refresh_token = response.refresh_token;
    out.expires_at = util::saturating_add(now, response.expires_in);
    // An if, not ?:, whose const branch would make the other a copy too.
    if (response.client_id) {
        out.device_client_id = response.client_id;
    } else {
        // The answer named no client, so the earlier id is carried over and a refresh that does
        // not repeat it does not lose it. With neither present the field stays empty.
        out.device_client_id = std::move(previous_client_id);
    }
    return out;
}

}  // namespace proxy_core::records
