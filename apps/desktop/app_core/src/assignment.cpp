/*
 * Assigns a queued result to a customer by hand, and searches the cloud for customers to choose
 * from. An assignment goes from the parsed id through a blocking queue step to an event log entry,
 * and then to the running engine, if there is one. A search trims the query, reads the account's
 * tokens, refreshes them if needed, and repeats a request once when the token was refused. Both
 * report failure as German text in the error half of the result.
 */
#include "velmor_daveziz_lib/app_core/assignment.hpp"

#include <fmt/format.h>

#include <optional>
#include <utility>

#include "proxy_core/async/run_blocking.hpp"
#include "proxy_core/cloud/cloud_client.hpp"
#include "proxy_core/cloud/queries.hpp"
#include "proxy_core/http/text.hpp"
#include "proxy_core/util/utf8.hpp"
#include "proxy_core/log/log.hpp"
#include "proxy_core/queue/queue.hpp"
#include "velmor_daveziz_lib/app_core/customer_hits.hpp"
#include "velmor_daveziz_lib/app_core/engine_life.hpp"

namespace velmor_daveziz_lib::app_core {

namespace records = proxy_core::records;
namespace cloud = proxy_core::cloud;
using proxy_core::event_log::EventLevel;
using proxy_core::queue::Queue;
using proxy_core::util::Uuid;
using records::CustomerHit;
using cloud::RefreshError;

namespace {

// Checked after trimming, so blanks around a short query do not help it over the limit.
constexpr std::size_t kMinQueryCharacters = 3;

// Shared by the ways a login can end: a failed refresh before the search, a failed refresh after a
// refusal, and a token refused again after its refresh.
constexpr std::string_view kLoginExpired = "Kundensuche nicht möglich: Anmeldung des Accounts ist abgelaufen";
constexpr std::string_view kNotConnected =
    "Der Account dieses Ergebnisses ist nicht mehr verbunden. Ohne Verbindung ist keine Kundensuche möglich.";

// What the queue step of an assignment leaves for the rest: the result's account.
using StoredAssignment = std::expected<std::string, std::string>;

// Runs on the blocking side, because it opens, reads and updates the queue in one go. The row is
// read first, since both the account check and the wording of a refusal need it.
StoredAssignment store_assignment(const std::filesystem::path& queue_path, const Uuid& id, const CustomerHit& hit) {
    auto queue = Queue::open(queue_path);
    if (!queue) {
        const std::string text = queue.error().display();
        VELMOR_LOG_ERROR(kTarget, fmt::format("Zuordnung: Warteschlange konnte nicht geöffnet werden: {}", text));
        return std::unexpected(text);
    }
    auto row = queue->get_result(id);
    if (!row) return std::unexpected(row.error().display());
    // The outer value says whether the read worked, the inner one whether there is such a row.
    if (!*row) return std::unexpected(std::string("Ergebnis nicht gefunden"));
    // Checked before the update, so a result without an account is turned away unchanged. The
    // caller needs the account for the event and the upload.
    if (!(*row)->tenant_id) return std::unexpected(std::string("Ergebnis gehört zu keinem Account"));
    const std::optional<std::string> label = records::customer_label_of(hit);
    auto changed = queue->assign_customer(id, hit.id, label, hit.record_url);
    if (!changed) {
        const std::string text = changed.error().display();
        VELMOR_LOG_ERROR(kTarget, fmt::format("Zuordnung fehlgeschlagen: {}", text));
        return std::unexpected(text);
    }
    if (!*changed) {
        // The update's own conditions refused it; the row read before tells which case it was.
        return std::unexpected(std::string((*row)->uploaded_at ? "Ergebnis ist bereits hochgeladen"
                                                               : "Ergebnis ist bereits einem Kunden zugeordnet"));
    }
    // The row is local and not used again, so its account id can be moved out.
    return std::move(*(*row)->tenant_id);
}

using Search = std::expected<std::vector<records::CustomerRecord>, RefreshError>;

// One search request.
asio::awaitable<Search> search_once(const cloud::CloudClient& client, std::string token, const std::string& query) {
    // The client and the query are held by reference and must outlive this coroutine, which holds
    // because the caller awaits it at once. The token is taken by value, since it is moved into
    // the request.
    auto request = cloud::customer_search(client.base_url(), std::move(token), query, client.http());
    co_return co_await std::move(request);
}

}  // namespace

// Returns a view into the caller's text, so it must not outlive that text. Begin stays at the text
// size until the first non-space, and end moves behind each further one. For " ab " begin becomes
// 1 and end 3, which gives "ab". Text of blanks only leaves end at 0 and gives an empty view.
std::string_view trim_unicode_space(std::string_view text) {
    std::size_t begin = text.size();
    std::size_t end = 0;
    for (std::size_t i = 0; i < text.size();) {
        // Reading a code point moves i on, so its start has to be kept before. Whole code points
        // are stepped over, and no multi-byte character is cut.
        const std::size_t at = i;
        if (!proxy_core::util::is_unicode_space(proxy_core::util::next_code_point(text, i))) {
            if (begin == text.size()) begin = at;
            end = i;
        }
    }
    if (begin >= end) return {};
    return text.substr(begin, end - begin);
}

// Copies the text piece by piece, passing each address found through the query removal and leaving
// the words between as they are.
std::string without_address_queries(std::string_view text) {
    std::string out;
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t start = std::string_view::npos;
        for (std::string_view scheme : {"http://", "https://"}) {
            const std::size_t found = text.find(scheme, i);
            // A scheme that is not found yields npos, the largest value, so it never wins. With
            // hits at 10 and 4 the search starts at 4, which keeps addresses in text order.
            if (found < start) start = found;
        }
        if (start == std::string_view::npos) break;
        // An address ends where a blank or a quoting character begins.
        std::size_t end = text.find_first_of(" \t\r\n\"'<>", start);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view address = text.substr(start, end - start);
        out.append(text.substr(i, start - i));
        out.append(proxy_core::http::without_query(address));
        // Goes on at the ending character itself, so that character is copied with the next piece.
        // The end lies behind the scheme, so each round moves forward.
        i = end;
    }
    out.append(text.substr(std::min(i, text.size())));
    return out;
}

// Order matters here: the assignment is stored first, then logged, then offered for upload. A
// refusal at any earlier step leaves without an event and without waking the engine.
asio::awaitable<std::expected<void, std::string>> assign_result(const state::AppCore& core, state::EngineSlot& slot,
                                                                std::string result_id, CustomerHit hit) {
    const std::optional<Uuid> id = Uuid::parse(result_id);
    if (!id) co_return std::unexpected(std::string("Ungültige Ergebnis-ID"));

    // Opening, reading and updating the queue block; the connection is closed when the step ends.
    auto storing = proxy_core::async::run_blocking(
        [path = core.queue_path, id = *id, hit = std::move(hit)] { return store_assignment(path, id, hit); });
    auto stored = co_await std::move(storing);
    // Two layers of failure: the outer one is that of the blocking run, the inner one the text
    // from the queue step.
    if (!stored) co_return std::unexpected(std::string(proxy_core::async::display_text(stored.error())));
    if (!*stored) co_return std::unexpected(std::move(stored->error()));
    // Refers into stored, which lives in the coroutine until it ends.
    const std::string& tenant_id = **stored;

    core.event_log_handle->push_for_tenant(tenant_id, EventLevel::Info, "result_assigned_manually",
                                           "Ergebnis von Hand einem Kunden zugeordnet");
    {
        // Guards the engine pointer against a change during the call. There is no await inside
        // this block, so the lock is not held while the coroutine is suspended.
        std::lock_guard lock(slot.mutex);
        // Whether the worker took it is not asked: a result it misses now is found by its sweep.
        if (slot.engine) (void)slot.engine->queue_upload(tenant_id, *id);
    }
    co_return std::expected<void, std::string>{};
}

// Turns a failed search into the text for the user and writes a log line with the account. Refusal
// and revocation get fixed texts, and a transient error leaves the switch to be shown with its
// reason.
std::string customer_search_error_text(std::string_view tenant_id, const RefreshError& error) {
    const std::string tenant(tenant_id);
    switch (error.kind()) {
        case RefreshError::Unauthorized:
            VELMOR_LOG_WARN(kTarget, "Kundensuche: Token auch nach Refresh abgelehnt", {"tenant_id", tenant});
            return std::string(kLoginExpired);
        case RefreshError::Revoked:
            VELMOR_LOG_WARN(kTarget, "Kundensuche: Gerät ist widerrufen", {"tenant_id", tenant});
            return "Kundensuche nicht möglich: Die Verbindung dieses Accounts wurde in der Cloud widerrufen";
        case RefreshError::Transient: break;
    }
    // Cut once before both uses, so a query string inside an address reaches neither the log nor
    // the user.
    const std::string reason = without_address_queries(error.text());
    VELMOR_LOG_WARN(kTarget, "Kundensuche nicht erreichbar", {"tenant_id", tenant}, {"error", reason});
    return fmt::format("Kundensuche fehlgeschlagen: {}", reason);
}

asio::awaitable<std::expected<std::vector<CustomerHit>, std::string>> search_customers(const state::AppCore& core,
                                                                                       std::string tenant_id,
                                                                                       std::string query) {
    const std::string text(trim_unicode_space(query));
    // Too short a query is answered with an empty list, not an error, and before any token is
    // read.
    if (proxy_core::http::character_count(text) < kMinQueryCharacters) co_return std::vector<CustomerHit>{};

    // The lambda holds its own copies of the store handle and the account id, so it does not
    // depend on this function's variables while it runs.
    auto reading = proxy_core::async::run_blocking(
        [store = core.token_store, tenant_id] { return store->read_tokens_for(tenant_id); });
    auto read = co_await std::move(reading);
    // Three layers are peeled off in turn: the blocking run, the read from the store, and whether
    // there are tokens for this account. Only the last one means that the account is not
    // connected.
    if (!read) co_return std::unexpected(std::string(proxy_core::async::display_text(read.error())));
    if (!*read) {
        // A store that cannot be read says nothing about whether the account is still connected.
        VELMOR_LOG_WARN(kTarget, "Kundensuche: Zugangsdaten nicht lesbar", {"tenant_id", tenant_id},
                        {"error", read->error().display()});
        co_return std::unexpected(read->error().display());
    }
    if (!**read) co_return std::unexpected(std::string(kNotConnected));

    cloud::CloudClient client(core.base_url, core.http, core.token_store, tenant_id, std::move(***read));
    // Renews a token near its end before the first request, which saves a round that would be
    // refused.
    auto token = co_await cloud::refresh_if_skewed(client);
    if (!token) {
        VELMOR_LOG_WARN(kTarget, "Kundensuche ohne gültiges Access-Token", {"tenant_id", tenant_id});
        co_return std::unexpected(std::string(kLoginExpired));
    }
    auto found = co_await search_once(client, std::move(*token), text);
    // Only a refused token is worth a second try with a fresh one. Other errors go straight to the
    // error text.
    if (!found && found.error() == RefreshError::Unauthorized) {
        auto fresh = co_await cloud::refresh_after_401(client);
        if (!fresh) {
            VELMOR_LOG_WARN(kTarget, "Kundensuche: Token-Refresh fehlgeschlagen", {"tenant_id", tenant_id});
            co_return std::unexpected(std::string(kLoginExpired));
        }
        // Replaces the first answer. If this one is refused too, there is no third try, and the
        // error text below reports the login as expired.
        found = co_await search_once(client, std::move(*fresh), text);
    }
    if (!found) co_return std::unexpected(customer_search_error_text(tenant_id, found.error()));
    co_return collect_customer_hits(std::move(*found));
}

}  // namespace velmor_daveziz_lib::app_core
