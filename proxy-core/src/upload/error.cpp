/*
 * Builds the upload error values, turns them into text and decides which of them count as a
 * refusal by the cloud. A ProxyError holds one of several alternatives in value_; the accessors
 * answer for every alternative, with 0 or an empty text where it has no such field. The retry loop
 * and the worker branch on kind and status, so those two matter more than the wording.
 */
#include "proxy_core/upload/error.hpp"
#include "proxy_core/util/system_error.hpp"

namespace proxy_core::upload {

namespace {

// The accessors return references, so their fallback must be an object that outlives the call.
const std::string kEmpty;

}  // namespace

ProxyError::ProxyError(const cloud::CloudAccessError& error)
    : value_(TokenData{error.kind() == cloud::CloudAccessError::Kind::NoValidToken ? std::string(kReonboardingRequired)
                                                                                   : error.text()}) {}

ProxyError ProxyError::attachment_unreadable(std::error_code code) {
    return server(0, fmt::format("Anhang konnte nicht gelesen werden: {}", util::system_text(code)));
}

// Keeps the last status, which is 500 or above when it comes from upload_result, so is_rejection
// stays false and the result can be tried again later.
ProxyError ProxyError::retries_exhausted(std::uint16_t last_status, std::uint32_t attempts) {
    return server(last_status, fmt::format("Max. Versuche ({}) erschöpft", attempts));
}

std::uint16_t ProxyError::status() const {
    const auto* s = std::get_if<ServerData>(&value_);
    return s ? s->status : 0;
}

const std::string& ProxyError::body() const {
    const auto* s = std::get_if<ServerData>(&value_);
    return s ? s->body : kEmpty;
}

const std::string& ProxyError::token_text() const {
    const auto* t = std::get_if<TokenData>(&value_);
    return t ? t->text : kEmpty;
}

// The visitor needs an overload for each alternative of value_; a new alternative without one does
// not compile.
std::string ProxyError::display() const {
    struct Display {
        std::string operator()(const http::HttpError& e) const { return fmt::format("HTTP-Fehler: {}", e.message); }
        std::string operator()(const queue::QueueError& e) const {
            return fmt::format("Queue-Fehler: {}", e.display());
        }
        std::string operator()(const json::JsonError& e) const { return fmt::format("JSON-Fehler: {}", e.text()); }
        std::string operator()(const ServerData& s) const {
            return fmt::format("Server-Fehler (Status {}): {}", s.status, s.body);
        }
        std::string operator()(const AuthData&) const { return "Nicht autorisiert (Auth)"; }
        std::string operator()(const TokenData& t) const { return fmt::format("Token-Fehler: {}", t.text); }
    };
    return std::visit(Display{}, value_);
}

std::string rejected_message(std::string_view reason) {
    return fmt::format("Upload eines Ergebnisses von der Cloud abgelehnt: {}", reason);
}

// Prefers the cloud's own error text. Without one, status 422 gives "HTTP 422".
std::string rejection_reason(std::uint16_t status, std::string_view body) {
    if (auto text = cloud::answer_error_text(body)) return *text;
    return fmt::format("HTTP {}", status);
}

// True for 4xx answers except 404, 408 and 429: 413 is a rejection, 429 and 503 are not. Status 0,
// used for an unreadable attachment, is below the range and so is no rejection either.
bool is_rejection(const ProxyError& error) {
    if (error.kind() != ProxyError::Kind::Server) return false;
    const auto status = error.status();
    return status >= 400 && status <= 499 && status != 404 && status != 408 && status != 429;
}

}  // namespace proxy_core::upload
