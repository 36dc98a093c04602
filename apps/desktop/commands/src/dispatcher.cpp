/*
 * Finds a command by name, checks its arguments and runs it, either within the call or as a
 * spawned task. dispatch chooses the path by whether the synchronous body is set. On both paths
 * the arguments are checked before the body starts, and a refusal, a result or an exception's text
 * goes out through the same reply. The table and context are set at construction and not changed
 * afterwards here.
 */
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include <exception>

#include "velmor_daveziz_lib/commands/commands.hpp"

namespace velmor_daveziz_lib::commands {

namespace {

// Needs a non-null pointer, which both callers ensure: one is inside a catch block, the other
// tests it first.
std::string exception_text(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "Unbekannter Fehler";
    }
}

// The parameters are taken by value on purpose: the coroutine goes on after dispatch() has
// returned, when references to the caller's arguments could dangle. The copied command also keeps
// its body alive until the await ends.
asio::awaitable<void> run_async(Command command, std::shared_ptr<const Context> context, nlohmann::json args,
                                bridge::Reply reply) {
    if (auto refused = check_args(command.name, command.args, args)) {
        reply.fail(std::move(*refused));
        co_return;
    }
    reply(co_await command.async(std::move(context), Args(std::move(args))));
}

}  // namespace

std::vector<Command> command_table() {
    std::vector<Command> table;
    add_sync_commands(table);
    add_link_commands(table);
    add_pairing_commands(table);
    add_settings_commands(table);
    add_device_commands(table);
    add_update_commands(table);
    add_result_commands(table);
    add_assignment_commands(table);
    add_job_commands(table);
    add_account_removal_commands(table);
    add_diagnostics_commands(table);
    return table;
}

Dispatcher::Dispatcher(std::shared_ptr<const Context> context, std::vector<Command> table)
    : context_(std::move(context)), table_(std::move(table)) {}

std::vector<std::string> Dispatcher::names() const {
    std::vector<std::string> out;
    for (const auto& command : table_) out.push_back(command.name);
    return out;
}

bool Dispatcher::dispatch(std::string_view name, const nlohmann::json& args, const bridge::Reply& reply) {
    const Command* command = nullptr;
    // The first entry with the name wins, so a later duplicate would never run.
    for (const auto& candidate : table_) {
        if (candidate.name == name) {
            command = &candidate;
            break;
        }
    }
    // No reply is sent on this path; the false return leaves the answer to the caller.
    if (command == nullptr) return false;
    if (command->sync) {
        if (auto refused = check_args(command->name, command->args, args)) {
            reply.fail(std::move(*refused));
            return true;
        }
        try {
            reply(command->sync(*context_, Args(args)));
        } catch (...) {
            reply.fail(exception_text(std::current_exception()));
        }
        return true;
    }
    // The handler has its own copy of the reply because run_async takes its copy with it. It
    // answers only after an exception; otherwise run_async has already replied.
    asio::co_spawn(context_->executor, run_async(*command, context_, args, reply), [reply](std::exception_ptr error) {
        if (error) reply.fail(exception_text(error));
    });
    return true;
}

}  // namespace velmor_daveziz_lib::commands
