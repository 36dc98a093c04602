// The read-only queries of one account: what the cloud knows about the binding (`me`), the customer
// lookup for a result, and the free-text customer search; and the server-side logout.
//
// Contract:
// - Each query is a GET with the caller's access token and a 10 s limit, classified by
//   check_response and read from its data envelope; failures are RefreshError values.
// - `customer_lookup` sends "customer_number" and then "social_number", each only when given,
//   form-encoded; a 404 is "not found" (none) before any other test, and its body is not read.
// - `customer_search` counts the search text in characters as given (not trimmed): fewer than 3 give
//   an empty list at once, without a request.
// - `fetch_me_with_refresh` gets its token from the account's CloudClient, refreshes once after a
//   401, and logs its failures instead of returning them. It returns the answer, which the caller
//   stores in the account's record (the engine's persistence lives above this module).
//   `fetch_me_checked` is the same call answering why it failed: `Final` when the cloud dropped the
//   device or refused its tokens for good (asking again cannot help), `Passing` otherwise.
// - `logout_request` is a POST without body, 30 s at most. 2xx is accepted; a 403 only when its
//   body carries "client_revoked" (the cloud has dropped the device already); 401 is unauthorized.
//   `server_logout` wraps it in the token refresh policy with at most one retry after a 401.
// - No error text carries a token, a query value (customer numbers, social-insurance numbers,
//   names) or a whole body.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "proxy_core/cloud/cloud_client.hpp"
#include "proxy_core/cloud/resource.hpp"
#include "proxy_core/records/cloud.hpp"
#include "proxy_core/records/customer.hpp"

namespace proxy_core::cloud {

asio::awaitable<std::expected<records::MeResponse, RefreshError>> fetch_me(std::string base, const http::Client& client,
                                                                           std::string access_token);

asio::awaitable<std::optional<records::MeResponse>> fetch_me_with_refresh(CloudClient& account);

enum class MeFailure { Passing, Final };
asio::awaitable<std::expected<records::MeResponse, MeFailure>> fetch_me_checked(CloudClient& account);

// None: the cloud answered 404.
asio::awaitable<std::expected<std::optional<records::CustomerLookupResponse>, RefreshError>> customer_lookup(
    std::optional<std::string> customer_number, std::optional<std::string> social_number, std::string base,
    const http::Client& client, std::string access_token);

asio::awaitable<std::expected<std::vector<records::CustomerRecord>, RefreshError>> customer_search(
    std::string base, std::string access_token, std::string text, const http::Client& client);

struct LogoutReply {
    enum Kind { Accepted, Unauthorized, Failure };
    Kind kind = Failure;
    std::string text;  // Failure: "Netzwerkfehler: {}" or "HTTP {}"
    friend bool operator==(const LogoutReply&, const LogoutReply&) = default;
};

asio::awaitable<LogoutReply> logout_request(std::string base, const http::Client& client, std::string access_token);
asio::awaitable<std::expected<void, CloudAccessError>> server_logout(CloudClient& account);

}  // namespace proxy_core::cloud
