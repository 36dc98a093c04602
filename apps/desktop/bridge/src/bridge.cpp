/*
 * Takes a message from text to a single answer: on_message parses it, wraps its Answer in a Reply,
 * then routes by name prefix and page origin to the plug-in host or the dispatcher. The Reply's
 * copies share one State whose flag decides between sending and releasing, and both ways end in a
 * task given to the Poster. The Reply holds its own copy of the Poster, so a late answer does not
 * touch the Bridge. The dispatcher, host and grant table are held by reference and must outlive
 * the Bridge.
 */
#include "velmor_daveziz_lib/bridge/bridge.hpp"

#include <atomic>

#include <fmt/format.h>

#include "proxy_core/json/reader.hpp"
#include "proxy_core/log/log.hpp"

namespace velmor_daveziz_lib::bridge {

namespace {

constexpr std::string_view kTarget = "velmor_daveziz_lib::bridge";
constexpr std::string_view kPluginPrefix = "plugin:";

}  // namespace

// Shared by all copies of a Reply, so its destructor runs when the last copy goes, on whichever
// thread that happens.
struct Reply::State {
    Send send;
    Unanswered unanswered;
    std::atomic<bool> used{false};

    State() = default;
    State(const State&) = delete;
    State& operator=(const State&) = delete;
    ~State() {
        // The callback may be empty, as it is by default, and calling an empty std::function would
        // throw out of the destructor.
        if (!used.load() && unanswered) unanswered();
    }
};

Reply::Reply(Send send, Unanswered unanswered) : state_(std::make_shared<State>()) {
    state_->send = std::move(send);
    state_->unanswered = std::move(unanswered);
}

void Reply::operator()(Outcome outcome) const {
    // exchange sets the flag and returns its old value in one step, so of two racing threads just
    // one sees false and sends. After ok("1"), a later ok("2") returns here.
    if (state_->used.exchange(true)) return;
    state_->send(std::move(outcome));
}

// Adding a name again replaces its earlier handler.
void CommandTable::add(std::string name, Handler handler) { handlers_[std::move(name)] = std::move(handler); }

void CommandTable::add_direct(std::string name, Direct handler) {
    add(std::move(name),
        [handler = std::move(handler)](const nlohmann::json& args, const Reply& reply) { reply(handler(args)); });
}

bool CommandTable::dispatch(std::string_view command, const nlohmann::json& args, const Reply& reply) {
    const auto it = handlers_.find(command);
    if (it == handlers_.end()) return false;
    it->second(args, reply);
    // True means the name was found, not that the call was answered: a handler may keep a copy of
    // the reply and use it later.
    return true;
}

std::expected<Envelope, EnvelopeError> parse_envelope(std::string_view text) {
    namespace json = proxy_core::json;
    Envelope envelope;
    bool have_args = false;
    auto reader = json::Reader::from_text(text);
    json::Status parsed = reader ? json::Status{} : json::Status(std::unexpected(reader.error()));
    if (reader) {
        parsed = reader->object("Aufruf", {
                                              json::req("id", envelope.id),
                                              json::req("cmd", envelope.cmd),
                                              json::field("args", json::Presence::Optional,
                                                          [&](json::Reader& r) {
                                                              have_args = true;
                                                              return json::read_value(r, envelope.args);
                                                          }),
                                          });
    }
    // An explicit "args":null fails here, while a missing args keeps the empty object from the
    // Envelope.
    const bool args_ok = !have_args || envelope.args.is_object();
    // An empty name is a call like any other: it is answered as a command that is not there.
    if (parsed && args_ok && envelope.id != 0) return envelope;

    // Not an envelope: answer the call when its id can still be told.
    EnvelopeError error;
    // With exceptions off, bad text gives a discarded value that is not an object. This parser
    // accepts a repeated "cmd", so that call can still be rejected by id, but text after the
    // closing brace leaves no id.
    const auto loose = nlohmann::json::parse(text, nullptr, false);
    if (loose.is_object()) {
        const auto id = loose.find("id");
        // The ids -1, 1.5 and "1" are not unsigned numbers, and 0 is excluded as in the strict
        // path.
        if (id != loose.end() && id->is_number_unsigned() && id->get<std::uint64_t>() != 0) {
            error.id = id->get<std::uint64_t>();
        }
    }
    return std::unexpected(error);
}

std::string origin_of(std::string_view address) {
    const std::size_t scheme_end = address.find("://");
    if (scheme_end == std::string_view::npos || scheme_end == 0) return {};
    const std::size_t host_end = address.find_first_of("/?#", scheme_end + 3);
    return std::string(address.substr(0, host_end));
}

std::string not_found_text(std::string_view name) { return fmt::format("Command {} not found", name); }

Bridge::Bridge(Dispatcher& dispatcher, PluginHost& plugins, const config::GrantTable& grants, std::string page_origin,
               Poster post)
    : dispatcher_(dispatcher),
      plugins_(plugins),
      grants_(grants),
      page_origin_(std::move(page_origin)),
      post_(std::move(post)) {}

void Bridge::release(std::unique_ptr<Answer> answer) const {
    // The task does nothing but own the Answer, which dies with it. std::function needs a copyable
    // target, hence the shared_ptr in place of the unique_ptr.
    post_([owned = std::shared_ptr<Answer>(std::move(answer))] {});
}

Reply Bridge::reply_for(std::uint64_t id, std::unique_ptr<Answer> answer) const {
    // The answer leaves the slot exactly once: to be sent, or (the reply gone unused) released. The
    // Reply's own flag keeps the two apart, and the posted task then owns it alone (moved into it,
    // no copy stays behind), so that it ends on the window's thread whichever thread answered or
    // dropped the last copy.
    auto slot = std::make_shared<std::unique_ptr<Answer>>(std::move(answer));
    return Reply(
        [id, post = post_, slot](Outcome outcome) {
            VELMOR_LOG_DEBUG(kTarget, "Aufruf beantwortet", {"id", id}, {"ok", outcome.has_value()});
            // The page receives JSON text, and an empty string is not valid JSON.
            if (outcome && outcome->empty()) *outcome = "null";
            post([owned = std::shared_ptr<Answer>(std::move(*slot)), outcome = std::move(outcome)] {
                owned->send(outcome);
            });
        },
        [post = post_, slot] { post([owned = std::shared_ptr<Answer>(std::move(*slot))] {}); });
}

void Bridge::on_message(std::string_view text, std::string_view page_address, std::string_view window_label,
                        std::unique_ptr<Answer> answer) {
    auto envelope = parse_envelope(text);
    if (!envelope) {
        if (!envelope.error().id) {
            VELMOR_LOG_WARN(kTarget, "Nachricht ohne gültige Aufruf-ID verworfen");
            // Without an id there is no Reply to build, so the Answer is handed over directly.
            release(std::move(answer));
            return;
        }
        VELMOR_LOG_WARN(kTarget, "Ungültiger Aufruf abgelehnt", {"id", *envelope.error().id});
        reply_for(*envelope.error().id, std::move(answer)).fail(std::string(kInvalidCall));
        return;
    }
    const Reply reply = reply_for(envelope->id, std::move(answer));
    // cmd and the args passed on below refer to this local envelope, so a handler that works on
    // after on_message returns must copy what it needs.
    const std::string_view cmd = envelope->cmd;
    const bool local = origin_of(page_address) == page_origin_;
    VELMOR_LOG_DEBUG(kTarget, "Aufruf", {"id", envelope->id}, {"cmd", cmd}, {"local", local});

    if (cmd.starts_with(kPluginPrefix)) {
        const auto admitted = config::check(grants_, cmd, config::Caller{.window_label = window_label, .local = local});
        if (!admitted) {
            reply.fail(admitted.error());
            return;
        }
        // False promises an untouched reply, so this failure is the call's one answer.
        if (!plugins_.invoke(cmd, envelope->args, admitted->scope, reply)) reply.fail(not_found_text(cmd));
        return;
    }
    if (!local) {
        VELMOR_LOG_WARN(kTarget, "Befehl von fremder Seite abgelehnt", {"cmd", cmd});
        reply.fail(config::not_allowed_text(cmd));
        return;
    }
    if (!dispatcher_.dispatch(cmd, envelope->args, reply)) reply.fail(not_found_text(cmd));
}

}  // namespace velmor_daveziz_lib::bridge
