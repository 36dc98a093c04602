// The result commands: rows, detail, discard, the result's folder and re-sending its attachments.
#include <mutex>
#include <optional>
#include <string>
#include <system_error>

#include "proxy_core/json/writer.hpp"
#include "velmor_daveziz_lib/app_core/results.hpp"
#include "velmor_daveziz_lib/commands/commands.hpp"
#include "velmor_daveziz_lib/views/command_results.hpp"

namespace velmor_daveziz_lib::commands {

namespace json = proxy_core::json;
namespace {

Outcome open_result_folder(const Context& c, const Args& a) {
    auto folder = app_core::result_folder(c.state->core(), a.text("resultId"));
    if (!folder) return std::unexpected(folder.error());
    if (auto opened = platform::open_path(c.shell.opener, *folder); !opened) {
        return std::unexpected(opened.error().display());
    }
    return std::string("null");
}

Outcome get_result_detail(const Context& c, const Args& a) {
    auto detail = app_core::result_detail(c.state->core(), a.text("resultId"));
    if (!detail) return std::unexpected(detail.error());
    return views::write_result_detail(*detail);
}

Outcome discard_result(const Context& c, const Args& a) {
    return null_answer(app_core::discard_result(c.state->core(), a.text("resultId")));
}

// The last answer of list_results with the mark taken before it was read. The Results page asks
// every 5 s and the list nearly always stands as it was: while the mark is the same, the kept text
// is the answer, and the rows are neither read nor written again. The mark is taken before the
// rows are read, so a change that lands in between makes the next mark differ, never the reverse.
// After a change, the rows that stand as they were keep their texts from the last listing (under a
// lock of their own, held for the whole listing).
struct KeptResultList {
    std::mutex mutex;
    std::optional<app_core::ResultListMark> mark;
    std::string text;
    std::mutex rows_mutex;
    app_core::ResultListTexts rows;
};

Outcome list_results(const Context& c, const Args& a) {
    static KeptResultList kept;
    const state::AppCore core = c.state->core();
    const auto limit = static_cast<std::uint32_t>(a.number("limit"));
    std::optional<app_core::ResultListMark> mark = app_core::result_list_mark(core, limit);
    if (mark) {
        std::lock_guard lock(kept.mutex);
        if (kept.mark == mark) return kept.text;
    }
    // After a change the rows are written while they are read, named by the device list the mark
    // holds (so the configuration is read once); without a mark the listing reads its own names
    // and reports what it could not read.
    std::string text;
    if (mark) {
        std::lock_guard lock(kept.rows_mutex);
        auto written = app_core::list_results_text(core, limit, mark->names, &kept.rows);
        if (!written) return std::unexpected(written.error());
        text = std::move(*written);
    } else {
        auto rows = app_core::list_results(core, limit);
        if (!rows) return std::unexpected(rows.error());
        text = json::to_text(*rows);
    }
    if (mark) {
        std::lock_guard lock(kept.mutex);
        kept.mark = std::move(mark);
        kept.text = text;
    }
    return text;
}

asio::awaitable<Outcome> retry_result_attachments(std::shared_ptr<const Context> c, Args a) {
    const state::AppCore core = c->state->core();
    co_return null_answer(
        co_await app_core::retry_result_attachments(core, *c->state->engine_slot, a.text("resultId")));
}

}  // namespace

void add_result_commands(std::vector<Command>& table) {
    table.push_back({"open_result_folder", {{"resultId", ArgType::Text}}, open_result_folder, {}});
    table.push_back({"get_result_detail", {{"resultId", ArgType::Text}}, get_result_detail, {}});
    table.push_back({"discard_result", {{"resultId", ArgType::Text}}, discard_result, {}});
    table.push_back({"list_results", {{"limit", ArgType::U32}}, list_results, {}});
    table.push_back({"retry_result_attachments", {{"resultId", ArgType::Text}}, {}, retry_result_attachments});
}

}  // namespace velmor_daveziz_lib::commands
