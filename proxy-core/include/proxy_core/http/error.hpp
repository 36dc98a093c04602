// The error of the HTTP client: sending a request or receiving its answer failed (no connection,
// the time limit, TLS, an address or redirect this client refuses, a body over its cap), by kind,
// with the client's German text for staff, which names host and port at most.
#pragma once

#include <string>

namespace proxy_core::http {

enum class ErrorKind {
    Timeout,         // the time limit passed
    Connect,         // no connection (refused, unresolvable host, TLS handshake or certificate)
    InvalidAddress,  // the address cannot be used (malformed, unsupported scheme, plain http elsewhere)
    TooLarge,        // the body is larger than the cap
    Redirect,        // a redirect this request may not follow (a POST's to another origin)
    Cancelled,       // the caller gave up
    Other,           // anything else (a reset connection, a broken answer)
};

struct HttpError {
    ErrorKind kind = ErrorKind::Other;
    std::string message;  // German: the cause in plain words with the address, or this layer's refusal
    friend bool operator==(const HttpError&, const HttpError&) = default;
};

}  // namespace proxy_core::http
