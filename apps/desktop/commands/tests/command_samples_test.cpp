// One sample answer of every command, written by the writers the commands answer with, kept in the
// repository's shared test data. The web front end's unit tests read the same file and check every
// sample against the types its command wrappers declare, so a writer and the front end's copy of its
// record cannot drift apart unseen.
//
// The committed file must be exactly what the writers give today: a changed writer fails here until
// the file is written anew with VELMOR_UPDATE_SAMPLES=1 (and the front end's types follow it).
//
// A record with optional fields has a sample with every field set and one with none, so that both
// the value's kind and its null are checked on the other side, and each value of a field with a fixed
// list (update states, activity levels, account exits, match states, activation states) stands in
// one sample at least, so that the front end's list is held against every value the writers give.
// restart_app answers only with a failure (on success the program is gone), so it has no sample answer.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "proxy_core/json/writer.hpp"
#include "proxy_core/records/config.hpp"
#include "proxy_core/records/customer.hpp"
#include "velmor_daveziz_lib/app_core/devices.hpp"
#include "velmor_daveziz_lib/commands/commands.hpp"
#include "velmor_daveziz_lib/views/command_results.hpp"

namespace velmor_daveziz_lib::commands::testing {
namespace {

namespace json = proxy_core::json;
namespace records = proxy_core::records;
using proxy_core::event_log::EventLevel;
using proxy_core::util::Uuid;

// The parse result is unwrapped unchecked, so pass only well-formed literals.
Uuid uuid(std::string_view text) { return *Uuid::parse(text); }

// The answer of commands that have no value to give. It goes through the same JSON check as every
// other sample.
std::string nothing() { return *null_answer({}); }

// Fills the optional fields for the sample with everything set. The values serve to show each
// field's kind and need not fit together: the row is connected and still carries a last exit.
views::AccountRow full_account() {
    views::AccountRow a;
    a.tenant_id = "praxis-nord";
    a.company_uuid = "3f2b8c1d-7a4e-4b9f-8c2d-1e0f9a8b7c6d";
    a.company_name = "Tierarztpraxis Nord";
    a.device_id = 4711;
    a.device_name = "Empfang";
    a.connected_since = 1766500000;
    a.last_seen_at = 1766590000;
    a.connected = true;
    a.connecting = false;
    a.last_exit = std::string(views::kLastExitRevoked);
    a.open_jobs = 2;
    a.lab_request_device_id = "labor-1";
    a.last_daveziz_at = 1766590100;
    a.last_transfer_at = 1766589000;
    return a;
}

// Sets only the tenant and connecting, leaving the rest at the record's defaults. Since
// full_account() has connecting false, both values appear in the file.
views::AccountRow bare_account() {
    views::AccountRow a;
    a.tenant_id = "praxis-sued";
    a.connecting = true;
    return a;
}

// An account the cloud asks to be activated anew.
views::AccountRow reonboarding_account() {
    views::AccountRow a;
    a.tenant_id = "praxis-ost";
    a.last_exit = std::string(views::kLastExitReonboardingRequired);
    return a;
}

// The job with its tenant, patient and error filled in; bare_job() is the counterpart that leaves
// them out.
views::JobSummary full_job() {
    views::JobSummary j;
    j.job_id = uuid("6f1c2a8e-3b7d-4c59-9e21-0a4b5c6d7e8f");
    j.tenant_id = "praxis-nord";
    j.created_at = 1766580000;
    j.status = "failed";
    j.kind = "exam_order";
    j.patient_name = "Muster, Bello";
    // Kept as text, because a number would lose the leading zero.
    j.patient_geburtsdatum = "01022019";
    j.error = "Auftragsdatei konnte nicht geschrieben werden";
    return j;
}

// Tenant, patient and error stay unset here, so their empty form is written too.
views::JobSummary bare_job() {
    views::JobSummary j;
    j.job_id = uuid("0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d");
    j.created_at = 1766581000;
    j.status = "received";
    j.kind = "invalid";
    return j;
}

// Carries an upload time and an upload error at once, so that one sample shows both fields with a
// value.
views::ResultSummary full_result() {
    views::ResultSummary r;
    r.result_id = uuid("9b8a7c6d-5e4f-4a3b-9c2d-1e0f2a3b4c5d");
    r.tenant_id = "praxis-nord";
    r.device_id = "labor-1";
    r.device_name = "Labor";
    r.created_at = 1766582000;
    r.uploaded_at = 1766582030;
    r.match_state = "assigned";
    r.value_count = 12;
    r.attachment_count = 1;
    r.patient_label = "Muster, Bello";
    r.patient_geburtsdatum = "01022019";
    r.patient_ref = "K-1001";
    r.customer_label = "Erika Muster";
    r.customer_url = "https://cloud.velmor.example/customers/1001";
    r.upload_error = "Anhang nicht lesbar";
    // One entry has its flag true and the other false, so both forms are in the file.
    r.skipped_files = {{"befund.pdf", "Datei zu groß", true}, {"bild.tif", "Format nicht erlaubt", false}};
    return r;
}

// Leaves out the tenant, the upload time, the patient, the customer and the skipped files. The
// device name simply repeats the id.
views::ResultSummary bare_result() {
    views::ResultSummary r;
    r.result_id = uuid("1c2d3e4f-5a6b-4c7d-8e9f-0a1b2c3d4e5f");
    r.device_id = "labor-2";
    r.device_name = "labor-2";
    r.created_at = 1766583000;
    r.match_state = "pending";
    return r;
}

// A result left for assignment by hand.
views::ResultSummary open_result() {
    views::ResultSummary r = bare_result();
    // Needs an id of its own, since it stands in the same list as the result it is copied from.
    r.result_id = uuid("2d3e4f5a-6b7c-4d8e-9f0a-1b2c3d4e5f6a");
    r.match_state = "open";
    return r;
}

// A default-built status, so a change to the record's defaults shows up in the committed file.
views::UpdateStatus idle_update() { return {}; }
views::UpdateStatus available_update() { return {views::UpdateState::Available, "1.4.0", std::nullopt}; }
views::UpdateStatus ready_update() { return {views::UpdateState::Ready, "1.4.0", std::nullopt}; }
// The one update sample with an error text; the others leave that field empty.
views::UpdateStatus failed_update() {
    return {views::UpdateState::Failed, "1.4.0", "Das Update konnte nicht geladen werden"};
}

// The device's values mix texts with a number, so the sample covers both kinds. The id in
// shared_with is the company id of full_account().
records::DeviceConfig device() {
    records::DeviceConfig d;
    d.id = "labor-1";
    d.name = "Labor";
    d.connector = "gdt";
    d.values = {{"export_dir", "/srv/gdt/aus"}, {"import_dir", "/srv/gdt/ein"}, {"poll_seconds", 5}};
    d.shared_with = {"3f2b8c1d-7a4e-4b9f-8c2d-1e0f9a8b7c6d"};
    return d;
}

// Filled by position, in the order the record declares its fields. All values are texts, so
// swapping two fields in the record would still compile and put them under the wrong keys.
records::CustomerHit full_hit() {
    return {"1001",
            "K-1001",
            "Muster",
            "Erika",
            "Hof Muster GbR",
            "1980-04-01",
            "https://cloud.velmor.example/customers/1001"};
}

// Sets only the id and the record link, leaving the names, the number and the birth date at their
// defaults.
records::CustomerHit bare_hit() {
    records::CustomerHit h;
    h.id = "1002";
    h.record_url = "https://cloud.velmor.example/customers/1002";
    return h;
}

// Fixed values throughout: a real version, commit, build time or data folder would change the file
// with every build or machine and make the comparison fail.
views::AppInfo app_info() {
    views::AppInfo info;
    info.version = "1.3.2";
    info.commit = "0123456789ab";
    info.built_at = "2026-12-01T08:00:00Z";
    info.os = "Linux";
    info.os_version = "Debian GNU/Linux 12 (bookworm)";
    info.arch = "x86_64";  // fixed, so that the file does not depend on the machine that writes it
    info.data_dir = "/home/praxis/.local/share/velmor-daveziz";
    info.help_url = "https://velmor.example/hilfe";
    info.support_mailto = "mailto:support@velmor.example";
    info.copyright = "© 2026 Velmor";
    info.short_description = "Verbindet Praxisgeräte mit der Cloud";
    info.website = "https://velmor.example";
    return info;
}

// Writes each status as a separate answer, because one poll gives one status. Only the error
// status is built with a text. A status added to the type must be added to this list by hand, as
// nothing here notices a missing one.
std::vector<std::string> activation_statuses() {
    std::vector<std::string> out;
    for (const auto& s :
         {views::ActivationStatus::pending(), views::ActivationStatus::slow_down(), views::ActivationStatus::approved(),
          views::ActivationStatus::denied(), views::ActivationStatus::expired(),
          views::ActivationStatus::error("Die Cloud ist nicht erreichbar")}) {
        out.push_back(views::write_activation_status(s));
    }
    return out;
}

// Each command's sample answers as the JSON text its body answers with on success.
std::map<std::string, std::vector<std::string>> sample_answers() {
    using std::uint64_t;
    // Used for both account_logout_preview and reset_preview, which answer with the same record.
    const views::RemovalPreview preview{3, 1};
    // The key must be the command's name exactly as the command table has it. A command without a
    // success answer still needs its entry with an empty list, as restart_app has, which becomes
    // [] in the file. Of two entries with the same name the map keeps just one, without any error,
    // so put further samples into the existing list.
    return {
        // synchronous
        {"get_app_info", {views::write_app_info(app_info())}},
        {"get_update_status",
         {views::write_update_status(idle_update()), views::write_update_status(available_update()),
          views::write_update_status(ready_update()), views::write_update_status(failed_update())}},
        {"update_safe_to_install", {json::to_text(true), json::to_text(false)}},
        {"list_connectors", {json::to_text(app_core::list_connectors())}},
        {"get_started_at", {json::to_text(uint64_t{1766570000})}},
        {"get_autostart", {json::to_text(true)}},
        {"set_autostart", {nothing()}},
        {"open_archive_folder", {nothing()}},
        {"open_result_folder", {nothing()}},
        {"get_result_detail",
         {views::write_result_detail(
              {{{"Hämatokrit", "42", "%", "37-55"}, {"Bemerkung", "hämolytisch", {}, {}}}, {"befund.pdf"}, true}),
          views::write_result_detail({})}},
        {"discard_result", {nothing()}},
        {"list_results", {json::to_text(std::vector{full_result(), bare_result(), open_result()})}},
        {"reveal_job_file", {nothing()}},
        {"recent_jobs", {json::to_text(std::vector{full_job(), bare_job()})}},
        {"recent_events",
         {views::write_event_entries(
             {{1766584000, EventLevel::Warn, "upload_failed", "Upload fehlgeschlagen", "praxis-nord"},
              {1766584100, EventLevel::Info, "engine_started", "Dienst gestartet", std::nullopt},
              {1766584200, EventLevel::Error, "device_unreachable", "Gerät nicht erreichbar", std::nullopt}})}},
        {"clear_finished_jobs", {json::to_text(uint64_t{3})}},
        // asynchronous
        {"restart_app", {}},
        {"poll_jobs_now", {nothing()}},
        {"reconnect_account", {nothing()}},
        {"get_link_status",
         {views::write_link_status({true, true, false, {full_account(), bare_account()}, 4, std::nullopt}),
          views::write_link_status({}),
          views::write_link_status(
              {false,
               false,
               false,
               {},
               0,
               views::ConfigProblem{std::string(views::kConfigProblemKey),
                                    "Schlüsselfehler: Schlüssel fehlt für vorhandene Konfigurationsdatei"}}),
          views::write_link_status({false,
                                    false,
                                    false,
                                    {},
                                    0,
                                    views::ConfigProblem{std::string(views::kConfigProblemFile),
                                                         "Ungültiges Dateiformat: Datei zu kurz"}})}},
        {"list_accounts", {json::to_text(std::vector{full_account(), bare_account(), reonboarding_account()})}},
        {"start_device_authorization",
         {views::write_device_code_info({"WDJB-MJHT", "https://cloud.velmor.example/activate",
                                         "https://cloud.velmor.example/activate?user_code=WDJB-MJHT", 900, 5}),
          views::write_device_code_info({"WDJB-MJHT", "https://cloud.velmor.example/activate", {}, 900, 5})}},
        {"poll_activation", activation_statuses()},
        {"set_poll_interval_seconds", {nothing()}},
        {"get_poll_interval_seconds", {json::to_text(uint64_t{30})}},
        {"set_result_retention_days", {nothing()}},
        {"get_result_retention_days", {json::to_text(uint64_t{30})}},
        {"set_retention_hours", {nothing()}},
        {"get_retention_hours", {json::to_text(uint64_t{24})}},
        {"set_update_channel", {nothing()}},
        {"get_update_channel", {json::to_text(std::string("stable")), json::to_text(std::string("beta"))}},
        {"set_auto_update", {nothing()}},
        {"get_auto_update", {json::to_text(true)}},
        {"list_devices", {records::write_device_list({device()}), records::write_device_list({})}},
        {"test_device", {json::to_text(std::string("Verbindung zum Gerät erfolgreich geprüft"))}},
        {"set_lab_request_target", {nothing()}},
        {"delete_device", {nothing()}},
        {"save_device", {nothing()}},
        {"retry_result_attachments", {nothing()}},
        {"assign_result", {nothing()}},
        {"search_customers", {records::write_customer_hits({full_hit(), bare_hit()})}},
        {"logout_account", {nothing()}},
        {"account_logout_preview", {views::write_removal_preview(preview)}},
        {"reset_preview", {views::write_removal_preview(preview)}},
        {"reset_all_local_data", {nothing()}},
        {"export_debug_bundle",
         {views::write_debug_bundle_result({"/home/praxis/diagnose.zip", 48213, {"Protokoll von gestern fehlt"}}),
          views::write_debug_bundle_result({"/home/praxis/diagnose.zip", 1024, {}})}},
        {"get_overview_counters",
         {views::write_overview_counters({5, 2, 17, 1, {{"praxis-nord", 3, 1}, {"praxis-sued", 2, 1}}}),
          views::write_overview_counters({})}},
        {"get_error_reporting_config",
         {views::write_error_reporting_config(
              {"https://0123456789abcdef@reports.velmor.example/42", "1.3.2", "prod", true}),
          views::write_error_reporting_config({std::nullopt, "1.3.2", "dev", false})}},
        {"set_error_reporting", {nothing()}},
        {"get_error_reporting", {json::to_text(false)}},
        {"check_for_update_now", {views::write_update_status(available_update()), nothing()}},
    };
}

// A file that cannot be opened gives an empty text, so a missing samples file shows up as a
// difference and not as an exception. Binary mode keeps line ends as they are, which an exact
// comparison needs.
std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Builds the document in the order of the command table, checks every sample text on the way,
// writes the file if asked to, and then compares the file with the document. The assertions in the
// loop end the test before the write, so a missing or malformed sample never reaches the file.
TEST(CommandSamples, EveryCommandHasSamplesAndTheCommittedFileIsWhatTheWritersGive) {
    // Not const, because each matched entry is erased; what remains after the loop belongs to no
    // command.
    auto samples = sample_answers();

    // The file follows the command table, so a new command without a sample fails here.
    nlohmann::ordered_json document = nlohmann::ordered_json::object();
    for (const auto& command : command_table()) {
        const auto found = samples.find(command.name);
        ASSERT_NE(found, samples.end()) << "no sample answer for " << command.name;
        nlohmann::ordered_json answers = nlohmann::ordered_json::array();
        for (const auto& text : found->second) {
            // With false as the last argument, bad JSON gives a discarded value in place of an
            // exception, so the message below can name the command. The ordered type keeps the
            // keys as the writer put them, where plain nlohmann::json would sort them.
            auto value = nlohmann::ordered_json::parse(text, nullptr, false);
            // Must come before the dump, which has no meaningful text to compare for a discarded
            // value.
            ASSERT_FALSE(value.is_discarded()) << command.name << " answers no JSON: " << text;
            // The pretty file must give back the writer's own text, keys in the writer's order.
            ASSERT_EQ(value.dump(), text) << command.name;
            // The value is moved away here, so any check on it has to stand above.
            answers.push_back(std::move(value));
        }
        // A new key is appended at the end, so moving a command within the table also changes the
        // file.
        document[command.name] = std::move(answers);
        samples.erase(found);
    }
    // These failures do not stop the test: with the update variable set, the file is still
    // written, without the unknown entries, and the test still fails.
    for (const auto& [name, answers] : samples) ADD_FAILURE() << "sample for a command the table lacks: " << name;

    // Two spaces of indentation and a closing line break are part of the exact comparison, so a
    // formatter run over the file can make this test fail.
    const std::string written = document.dump(2) + "\n";
    // The path is a macro that must be defined when the test is compiled.
    const std::filesystem::path path = VELMOR_COMMAND_SAMPLES;
    const char* update = std::getenv("VELMOR_UPDATE_SAMPLES");
    // Only the exact value 1 writes the file; 0, true or an empty value just compare. The null
    // check comes first because a string_view must not be built from a null pointer.
    if (update != nullptr && std::string_view(update) == "1") {
        // The stream is a temporary, so it is flushed and closed at the end of this statement and
        // the read below sees the whole text.
        std::ofstream(path, std::ios::binary | std::ios::trunc) << written;
    }
    // Also runs after an update, where it reads the file back and so catches a write that failed.
    EXPECT_EQ(read_file(path), written)
        << path
        << " differs from what the writers give; run this test with VELMOR_UPDATE_SAMPLES=1 to write it "
           "anew and make the front end's types follow";
}

}  // namespace
}  // namespace velmor_daveziz_lib::commands::testing
