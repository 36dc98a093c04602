// The command bridge between the page and the program, free of any window toolkit.
//
// Envelope:
//   page → program:  the text of {"id": n, "cmd": name, "args": {...}} (n a positive whole number,
//                    args an object; a missing args is an empty object), posted to the script
//                    message handler "ipc", whose postMessage() returns a Promise for the answer.
//   program → page:  that Promise, settled once through the message's own reply: resolved with the
//                    command's JSON result as its text in a string ("null" for a command without
//                    one), or rejected with the failure's plain text as the error's message. No
//                    script is evaluated in the page for an answer.
//
// Contract:
//   * on_message() takes a message with the address of the page that sent it, the label of its
//     window and the Answer that reaches the message's sender. A page is ours when its origin
//     (scheme://host[:port]) equals the asset origin exactly.
//   * A name beginning with "plugin:" is a framework operation: it must be admitted by the grant
//     table (refusal "Command <name> not allowed by ACL"), then goes to the PluginHost with the
//     grant's scope; an admitted operation the host does not implement answers "Command <name> not
//     found".
//   * Any other name is one of the program's own commands: from our own page it goes to the
//     Dispatcher without any table lookup, and an unknown name (the empty one too) answers
//     "Command <name> not found"; from any other page it is refused as an operation without a
//     grant would be, so a page shown by a link can never reach a command.
//   * A message that is not a valid envelope is dropped with a warning when it carries no usable id,
//     and rejected with "Ungültiger Aufruf" when it does.
//   * Handlers answer through a Reply from any thread, at most once; the answer is handed to the
//     Poster, which runs it on the window's thread, where the Answer sends it. A Reply that is
//     dropped unanswered (a dropped message too) sends nothing, but its Answer is still handed to
//     the window's thread and released there, so that the page's Promise is settled by the web
//     view (without a value, which the page takes as "no answer": restart_app ends the process
//     instead). Every Answer is thus sent or released exactly once, and always on the window's
//     thread.
//   * Neither arguments nor results are logged: they may carry patient data.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "velmor_daveziz_lib/config/capabilities.hpp"

namespace velmor_daveziz_lib::bridge {

// A command's result as JSON text, or its German failure text.
using Outcome = std::expected<std::string, std::string>;

// Answers one call; copyable, callable from any thread, effective once.
class Reply {
public:
    using Send = std::function<void(Outcome)>;
    // Runs when the last copy goes without the reply having been used.
    using Unanswered = std::function<void()>;
    explicit Reply(Send send, Unanswered unanswered = {});

    void operator()(Outcome outcome) const;
    void ok(std::string json_text) const { (*this)(Outcome(std::move(json_text))); }
    void fail(std::string message) const { (*this)(std::unexpected(std::move(message))); }

private:
    struct State;
    std::shared_ptr<State> state_;
};

// The program's own commands.
class Dispatcher {
public:
    virtual ~Dispatcher() = default;
    // Runs or spawns the command and answers true, or answers false for a name it does not know
    // (and does not touch `reply`).
    virtual bool dispatch(std::string_view command, const nlohmann::json& args, const Reply& reply) = 0;
};

// A name → handler table; handlers answer through the reply.
class CommandTable final : public Dispatcher {
public:
    using Handler = std::function<void(const nlohmann::json& args, const Reply& reply)>;
    // A handler that answers at once on the calling thread.
    using Direct = std::function<Outcome(const nlohmann::json& args)>;

    void add(std::string name, Handler handler);
    void add_direct(std::string name, Direct handler);
    bool contains(std::string_view name) const { return handlers_.find(name) != handlers_.end(); }

    bool dispatch(std::string_view command, const nlohmann::json& args, const Reply& reply) override;

private:
    std::map<std::string, Handler, std::less<>> handlers_;
};

// The framework operations the shell implements (dialogs, opener, ...).
class PluginHost {
public:
    virtual ~PluginHost() = default;
    // `scope` is the grant's scope, null when it has none. False when the operation is not
    // implemented (and `reply` untouched).
    virtual bool invoke(std::string_view operation, const nlohmann::json& args, const config::Scope* scope,
                        const Reply& reply) = 0;
};

struct Envelope {
    std::uint64_t id = 0;
    std::string cmd;
    nlohmann::json args = nlohmann::json::object();
};

// The envelope, or the id when one could be read (none when not even that).
struct EnvelopeError {
    std::optional<std::uint64_t> id;
};
std::expected<Envelope, EnvelopeError> parse_envelope(std::string_view text);

// scheme://host[:port] of an address; empty when it has no "://".
std::string origin_of(std::string_view address);

inline constexpr std::string_view kInvalidCall = "Ungültiger Aufruf";
std::string not_found_text(std::string_view name);

// The way back to the sender of one message (in the shell: the web view's reply object). Sent at
// most once and destroyed on the window's thread; destroyed unsent, it lets the call go unanswered.
class Answer {
public:
    virtual ~Answer() = default;
    virtual void send(const Outcome& outcome) = 0;
};

class Bridge {
public:
    // Runs a task on the window's thread.
    using Poster = std::function<void(std::function<void()>)>;

    Bridge(Dispatcher& dispatcher, PluginHost& plugins, const config::GrantTable& grants, std::string page_origin,
           Poster post);

    void on_message(std::string_view text, std::string_view page_address, std::string_view window_label,
                    std::unique_ptr<Answer> answer);

private:
    Reply reply_for(std::uint64_t id, std::unique_ptr<Answer> answer) const;
    // Hands an Answer to the window's thread to be released there unsent.
    void release(std::unique_ptr<Answer> answer) const;

    Dispatcher& dispatcher_;
    PluginHost& plugins_;
    const config::GrantTable& grants_;
    std::string page_origin_;
    Poster post_;
};

}  // namespace velmor_daveziz_lib::bridge
