// The result commands: rows, detail, discard, the result's folder and re-sending its attachments.
#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include "proxy_core/json/writer.hpp"
#include "velmor_daveziz_lib/app_core/results.hpp"
#include "velmor_daveziz_lib/commands/commands.hpp"
#include "velmor_daveziz_lib/commands/result_list.hpp"
#include "velmor_daveziz_lib/views/command_results.hpp"

namespace velmor_daveziz_lib::commands {

namespace json = proxy_core::json;
namespace queue = proxy_core::queue;
namespace {

// A row's stored values, each behind its length or presence, appended to `out`: equal texts mean
// equal rows. The id is the key the text is kept under, so it is left out.
template <class T>
void append_bytes(std::string& out, const T& value) {
    // The copy takes the value's raw bytes, so T must be trivially copyable. The bytes are
    // compared only with others made by this same process, so byte order does not matter.
    char bytes[sizeof value];
    std::memcpy(bytes, &value, sizeof value);
    out.append(bytes, sizeof value);
}

void append_stored(std::string& out, std::string_view text) {
    // The length in front keeps neighbouring fields apart: "ab" then "c" and "a" then "bc" would
    // otherwise both append "abc" and pass for equal rows.
    append_bytes(out, text.size());
    out.append(text);
}

void append_stored(std::string& out, const std::optional<std::string_view>& text) {
    // The presence byte keeps an absent text apart from an empty one: absent is a single 0 byte,
    // empty is a 1 byte followed by a length of 0.
    out.push_back(text ? '\1' : '\0');
    if (text) append_stored(out, *text);
}

void append_stored(std::string& out, const std::optional<std::int64_t>& number) {
    out.push_back(number ? '\1' : '\0');
    if (number) append_bytes(out, *number);
}

// ResultList::write reuses a row's text while these bytes stay the same. A field that the summary
// shows must therefore be appended here, or a change to it alone would go on showing the old text.
void append_stored(std::string& out, const queue::ResultView& row) {
    out.push_back(row.job_uuid ? '\1' : '\0');
    if (row.job_uuid) append_bytes(out, row.job_uuid->bytes());
    out.push_back(static_cast<char>(static_cast<queue::MatchState::Value>(row.match_state)));
    append_bytes(out, row.created_at);
    append_stored(out, row.uploaded_at);
    for (const std::string_view text : {row.device_id, row.values_json, row.attachments_json}) append_stored(out, text);
    for (const auto& text :
         {row.patient_match_json, row.notes_json, row.tenant_id, row.customer_ref, row.customer_label, row.customer_url,
          row.patient_ref, row.patient_svnr, row.upload_error, row.skipped_files_json}) {
        append_stored(out, text);
    }
}

// A row of the bench's practice is about 400 bytes long; a guess that spares most of the growth.
constexpr std::size_t kAnswerBytesPerRow = 448;

}  // namespace

// Answers from the kept text when the mark is unchanged, lists without keeping anything when there
// is no mark, and otherwise lets write() rebuild the text from the kept rows. The mark is taken
// before the rows are read, so a change that falls in between is stored under the older mark and
// the next comparison can notice it.
Outcome ResultList::answer(const state::AppCore& core, std::uint32_t limit) {
    std::optional<app_core::ResultListMark> mark = app_core::result_list_mark(core, limit);
    std::lock_guard lock(mutex_);
    if (mark && mark_ == mark) {
        made_ = Made{.kept = true};
        return text_;
    }
    made_ = Made{};
    // The old mark goes before any work starts. If the reading below fails, no mark is left that
    // could make the next call return the outdated text.
    mark_.reset();
    if (!mark) {
        // The listing reads its own names and reports what it could not read; nothing is kept.
        text_.clear();
        rows_.clear();
        names_.clear();
        auto rows = app_core::list_results(core, limit);
        if (!rows) return std::unexpected(std::move(rows.error()));
        made_.rows_read = made_.rows_written = rows->size();
        return json::to_text(*rows);
    }
    // A row's text holds its device's name: other names, other texts.
    if (names_ != mark->names) {
        rows_.clear();
        names_ = mark->names;
    }
    auto text = write(core, limit);
    // On an error the kept rows stay. Each one is still compared with its stored bytes before its
    // text is used again.
    if (!text) return text;
    mark_ = std::move(mark);
    text_ = *text;
    return text;
}

Outcome ResultList::write(const state::AppCore& core, std::uint32_t limit) {
    std::string out;
    // The two extra bytes are the brackets. The cap bounds the guess, not the list: a limit of 100
    // reserves 44,802 bytes, while a limit of a million reserves 1,835,010 and the string grows
    // from there if it must.
    out.reserve(2 + kAnswerBytesPerRow * std::min<std::uint32_t>(limit, 4096));
    out += '[';
    // Each pass gets a new number and stamps it on the rows it meets, which is how the rows that
    // dropped out are found at the end.
    const std::uint64_t listing = ++listing_;
    // Both buffers sit outside the visitor so that their memory can serve one row after the other.
    std::string stored;
    views::ResultSummary shown;
    auto read = app_core::visit_result_rows(core, limit, [&](const queue::ResultView& row) {
        ++made_.rows_read;
        // Only the opening bracket makes the size 1, so the first row gets no comma and the later
        // ones do.
        if (out.size() > 1) out += ',';
        stored.clear();
        append_stored(stored, row);
        if (auto kept = rows_.find(row.uuid); kept != rows_.end() && kept->second.stored == stored) {
            kept->second.listing = listing;
            out += kept->second.text;
            return;
        }
        ++made_.rows_written;
        app_core::summarize_result(row, names_, shown);
        Row& written = rows_[row.uuid];
        written.stored = stored;
        written.text = json::to_text(shown);
        written.listing = listing;
        out += written.text;
    });
    if (!read) return std::unexpected(std::move(read.error()));
    // Rows without this pass's number were not in the listing and are dropped, so the cache holds
    // no more than the last complete listing. A failed read returns before this point, since it
    // may not have reached every row.
    std::erase_if(rows_, [listing](const auto& row) { return row.second.listing != listing; });
    out += ']';
    return out;
}

ResultList::Made ResultList::last_made() const {
    std::lock_guard lock(mutex_);
    return made_;
}

namespace {

Outcome open_result_folder(const Context& c, const Args& a) {
    auto folder = app_core::result_folder(c.state->core(), a.text("resultId"));
    if (!folder) return std::unexpected(folder.error());
    if (auto opened = platform::open_path(c.shell.opener, *folder); !opened) {
        return std::unexpected(opened.error().display());
    }
    // Answers are JSON text, so a success without a value is the word null and not an empty
    // string.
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
    // The list's last answer lives with the command, for the life of the table.
    auto results = std::make_shared<ResultList>();
    // The handler's copy of the shared pointer keeps the list alive after this function returns.
    // Narrowing the limit to 32 bits relies on its being declared as U32 here.
    table.push_back({"list_results",
                     {{"limit", ArgType::U32}},
                     [results](const Context& c, const Args& a) {
                         return results->answer(c.state->core(), static_cast<std::uint32_t>(a.number("limit")));
                     },
                     {}});
    table.push_back({"retry_result_attachments", {{"resultId", ArgType::Text}}, {}, retry_result_attachments});
}

}  // namespace velmor_daveziz_lib::commands
