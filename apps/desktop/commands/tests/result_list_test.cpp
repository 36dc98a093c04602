// The Results list's one kept answer: given again while nothing it was made from changed, made anew
// after every change, with only the changed rows written again.
#include <functional>

#include "proxy_core/json/writer.hpp"
#include "result_fixture.hpp"
#include "test_support/platform.hpp"
#include "velmor_daveziz_lib/app_core/results.hpp"
#include "velmor_daveziz_lib/commands/result_list.hpp"

namespace velmor_daveziz_lib::commands::testing {
namespace {

using Made = ResultList::Made;

constexpr const char* kFirst = "00000000-0000-4000-8000-000000000001";
constexpr const char* kSecond = "00000000-0000-4000-8000-000000000002";
constexpr const char* kThird = "00000000-0000-4000-8000-000000000003";

class ResultListTest : public ResultFixture {
protected:
    // Reads the rows afresh through app_core and turns them into text without touching `list`, so
    // it is an independent measure for the kept answer. A failed read is reported and gives an
    // empty string, which no JSON answer equals.
    std::string expected(std::uint32_t limit) {
        auto rows = app_core::list_results(state->core(), limit);
        EXPECT_TRUE(rows) << rows.error();
        return rows ? proxy_core::json::to_text(*rows) : std::string();
    }
    // One list serves all steps of a test, so what it kept in one step is there in the next; each
    // test starts with a new one.
    ResultList list;
};

TEST_F(ResultListTest, TheKeptAnswerGivesWayToANewResultAStatusChangeOrARemovalAndHoldsOtherwise) {
    name_device("dev-1", "Labor 1");
    name_device("dev-2", "Labor 2");
    insert_result(kFirst, "created_at, tenant_id", "100, 't1'");
    insert_result(kSecond, "created_at, tenant_id, device_id", "200, 't1', 'dev-2'");
    const auto row = [](const char* id) { return fmt::format(" WHERE uuid = '{}'", id); };
    // `made` holds, in this order, whether the kept answer was given, how many rows were read and
    // how many were written anew.
    struct Case {
        std::string name;
        std::function<void()> change;
        std::uint32_t limit;
        Made made;
    };
    // The cases build on each other and must stay in this order. After the removal only the first
    // and third rows are left, both of dev-1, so the renaming writes both again. Limit 1 then
    // reads just the newest row, whose text is still held: 1 read, 0 written. Only that text is
    // held afterwards, so going back to limit 10 reads 2 rows and writes 1.
    const std::vector<Case> cases = {
        {"first answer", [] {}, 10, {false, 2, 2}},
        {"nothing changed", [] {}, 10, {true, 0, 0}},
        {"nothing changed again", [] {}, 10, {true, 0, 0}},
        {"a new result", [&] { insert_result(kThird, "created_at", "300"); }, 10, {false, 3, 1}},
        {"kept after the new result", [] {}, 10, {true, 0, 0}},
        {"assigned",
         [&] { sql("UPDATE results SET match_state = 'assigned', customer_label = 'M'" + row(kFirst)); },
         10,
         {false, 3, 1}},
        {"uploaded", [&] { sql("UPDATE results SET uploaded_at = 500" + row(kSecond)); }, 10, {false, 3, 1}},
        {"rejected", [&] { sql("UPDATE results SET upload_error = 'not_found'" + row(kSecond)); }, 10, {false, 3, 1}},
        {"a value the row does not show",
         [&] { sql("UPDATE results SET notes_json = '[1]'" + row(kFirst)); },
         10,
         {false, 3, 1}},
        {"a write that changes no value",
         [&] { sql("UPDATE results SET created_at = created_at"); },
         10,
         {false, 3, 0}},
        {"kept after the write", [] {}, 10, {true, 0, 0}},
        {"a removal", [&] { sql("DELETE FROM results" + row(kSecond)); }, 10, {false, 2, 0}},
        {"a device renamed",
         [&] {
             ASSERT_TRUE(proxy_core::config_store::update(
                 *state->config_handle, [](proxy_core::records::ConfigFile& f) { f.devices.at(0).name = "Labor 1b"; }));
         },
         10,
         {false, 2, 2}},
        {"another limit", [] {}, 1, {false, 1, 0}},
        {"the limit back", [] {}, 10, {false, 2, 1}},
        {"kept at the end", [] {}, 10, {true, 0, 0}},
    };
    for (const auto& c : cases) {
        c.change();
        const Outcome answer = list.answer(state->core(), c.limit);
        ASSERT_TRUE(answer) << c.name << ": " << answer.error();
        EXPECT_EQ(*answer, expected(c.limit)) << c.name;
        // Still tells of the answer above, since expected() goes past the list.
        const Made made = list.last_made();
        EXPECT_EQ(made.kept, c.made.kept) << c.name;
        EXPECT_EQ(made.rows_read, c.made.rows_read) << c.name;
        EXPECT_EQ(made.rows_written, c.made.rows_written) << c.name;
    }
}

// Where the inputs cannot be told, nothing is kept: every answer is made whole, and the first one
// after the inputs are readable again writes every row.
TEST_F(ResultListTest, WithoutADeviceListNothingIsKept) {
    insert_result(kFirst, "created_at", "100");
    // Made before the device list turns unreadable, so the loop would notice if this answer or its
    // row text were used again.
    ASSERT_TRUE(list.answer(state->core(), 10));
    test_support::write_file(config_path(), "kein Konfigurationsdokument");
    proxy_core::log::CaptureLogs logs;
    // The first pass shows that the earlier answer is not reused, the second that an answer made
    // without the device list is not kept either.
    for (int i = 0; i < 2; ++i) {
        const Outcome answer = list.answer(state->core(), 10);
        ASSERT_TRUE(answer) << answer.error();
        EXPECT_EQ(list.last_made(), (Made{false, 1, 1})) << i;
    }
}

}  // namespace
}  // namespace velmor_daveziz_lib::commands::testing
