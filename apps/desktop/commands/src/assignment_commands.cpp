// The manual assignment of a result to a cloud customer and the customer search behind it.
#include <fmt/format.h>

#include "proxy_core/records/customer.hpp"
#include "velmor_daveziz_lib/app_core/assignment.hpp"
#include "velmor_daveziz_lib/commands/commands.hpp"

namespace velmor_daveziz_lib::commands {

namespace records = proxy_core::records;

namespace {

// Reads the customer record first and takes the core only afterwards, so a record that cannot be
// read ends the call before any assignment starts.
asio::awaitable<Outcome> assign_result(std::shared_ptr<const Context> c, Args a) {
    const std::string result_id = a.text("resultId");
    // The record is wrapped again under its key because the reader is given an object with a
    // customer member, not the bare record.
    auto hit = records::customer_hit_from_value(nlohmann::json{{"customer", a.record("customer")}});
    if (!hit) {
        // The record is read here, so its refusal takes the bridge's form.
        co_return std::unexpected(
            fmt::format("invalid args `customer` for command `assign_result`: {}", hit.error().text()));
    }
    const state::AppCore core = c->state->core();
    // The hit is moved into the call and must not be used after this line. The engine slot is
    // passed by reference and stays alive through the context that this frame holds.
    auto assigned = co_await app_core::assign_result(core, *c->state->engine_slot, result_id, std::move(*hit));
    if (!assigned) co_return std::unexpected(std::move(assigned.error()));
    co_return std::string("null");
}

asio::awaitable<Outcome> search_customers(std::shared_ptr<const Context> c, Args a) {
    const state::AppCore core = c->state->core();
    // Both texts are temporaries that live until the whole awaited expression has finished.
    auto hits = co_await app_core::search_customers(core, a.text("tenantId"), a.text("query"));
    if (!hits) co_return std::unexpected(std::move(hits.error()));
    co_return records::write_customer_hits(*hits);
}

}  // namespace

void add_assignment_commands(std::vector<Command>& table) {
    // Record makes the table check only that customer is present; its shape is judged in the body.
    table.push_back({"assign_result", {{"resultId", ArgType::Text}, {"customer", ArgType::Record}}, {}, assign_result});
    table.push_back(
        {"search_customers", {{"tenantId", ArgType::Text}, {"query", ArgType::Text}}, {}, search_customers});
}

}  // namespace velmor_daveziz_lib::commands
