#include "practice.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "gdt/encoding.hpp"
#include "gdt/parser.hpp"
#include "proxy_core/connectors/gdt/gdt_file.hpp"
#include "proxy_core/records/cloud.hpp"
#include "proxy_core/records/customer.hpp"
#include "proxy_core/records/requests.hpp"
#include "test_support/fake_cloud.hpp"

using nlohmann::json;

namespace {

// A practice whose first patient is a customer of the document and whose second is not.
json practice_doc() {
    return json{
        {"customers",
         {{"4711",
           {{"id", "k-4711"},
            {"record_url", "https://cloud.example/k/4711"},
            {"last_name", "Müller"},
            {"first_name", "Jürgen"}}}}},
        {"jobs", json::array({{{"job_id", "j-1"},
                               {"payload",
                                {{"type", "exam_order"},
                                 {"patient", {{"nummer", "4711"}, {"name", "Müller"}, {"vorname", "Jürgen"}}}}}},
                              {{"job_id", "j-2"},
                               {"payload",
                                {{"type", "exam_order"},
                                 {"patient", {{"nummer", "4712"}, {"name", "Weiß"}, {"vorname", "Zoë"}}}}}}})}};
}

class PracticeSearch : public ::testing::Test {
protected:
    fake_cloud::FakeCloud cloud;
    httplib::Client client{"127.0.0.1", cloud.port()};
    std::string token;

    void SetUp() override {
        fake_cloud::serve_practice(cloud, practice_doc());
        ASSERT_TRUE(client.Post("/control/approve"));
        auto issued = client.Post(fake_cloud::kTokenPath, "grant_type=device_code&device_code=x",
                                  "application/x-www-form-urlencoded");
        ASSERT_TRUE(issued);
        token = json::parse(issued->body).at("access_token").get<std::string>();
    }

    // The search's hits as the program reads them, by id.
    std::vector<std::string> search(const std::string& q) {
        httplib::Headers headers{{"Authorization", "Bearer " + token}};
        auto answer = client.Get(fake_cloud::resource_path("customers/search"), {{"q", q}}, headers);
        EXPECT_TRUE(answer && answer->status == 200);
        if (!answer) return {};
        auto read = proxy_core::records::parse_customer_search_envelope(answer->body);
        EXPECT_TRUE(read) << answer->body;
        std::vector<std::string> ids;
        if (read) {
            for (const auto& c : read->data) ids.push_back(c.id);
        }
        return ids;
    }
};

}  // namespace

// The search answers `data` as the array of customers, which the program's reader takes; each
// patient of the jobs is found by name, the one the document does not know through a customer of
// its own that the lookup by number does not find.
TEST_F(PracticeSearch, AnswersTheArrayAndFindsThePatientsByName) {
    EXPECT_EQ(search("müller"), std::vector<std::string>{"k-4711"});
    EXPECT_EQ(search("Jürgen Müller"), std::vector<std::string>{"k-4711"});
    EXPECT_EQ(search("weiß"), std::vector<std::string>{"k-name-4712"});
    EXPECT_EQ(search("4711"), std::vector<std::string>{"k-4711"});
    EXPECT_EQ(search("Niemand"), std::vector<std::string>{});

    httplib::Headers headers{{"Authorization", "Bearer " + token}};
    auto lookup = client.Get(fake_cloud::resource_path("customers/lookup"), {{"customer_number", "4712"}}, headers);
    ASSERT_TRUE(lookup);
    auto found = proxy_core::records::parse_customer_lookup_envelope(lookup->body);
    ASSERT_TRUE(found) << lookup->body;
    EXPECT_FALSE(found->data.customer.has_value());
}

namespace {

// The practice document the README offers to try the program with.
json example_practice() {
    std::ifstream in(VELMOR_EXAMPLE_PRACTICE);
    EXPECT_TRUE(in) << VELMOR_EXAMPLE_PRACTICE;
    return json::parse(in);
}

class ExamplePractice : public ::testing::Test {
protected:
    fake_cloud::FakeCloud cloud;
    httplib::Client client{"127.0.0.1", cloud.port()};

    void SetUp() override { fake_cloud::serve_practice(cloud, example_practice()); }

    // One pairing as the program goes through it: the device authorisation, a poll that waits, the
    // approval, the poll that gets the tokens. The access token.
    std::string pair() {
        const auto form = "application/x-www-form-urlencoded";
        auto authorization = client.Post(fake_cloud::kDeviceAuthorizationPath, "client_id=x", form);
        EXPECT_TRUE(authorization && authorization->status == 200);
        const std::string poll = "grant_type=urn:ietf:params:oauth:grant-type:device_code&device_code=" +
                                 json::parse(authorization->body).at("device_code").get<std::string>();
        auto pending = client.Post(fake_cloud::kTokenPath, poll, form);
        EXPECT_TRUE(pending && pending->status == 400 &&
                    pending->body.find("authorization_pending") != std::string::npos);
        EXPECT_TRUE(client.Post("/control/approve"));
        auto issued = client.Post(fake_cloud::kTokenPath, poll, form);
        EXPECT_TRUE(issued && issued->status == 200);
        return issued ? json::parse(issued->body).at("access_token").get<std::string>() : std::string();
    }

    httplib::Result get(const std::string& token, const std::string& resource) {
        return client.Get(fake_cloud::resource_path(resource), httplib::Headers{{"Authorization", "Bearer " + token}});
    }
    httplib::Result post(const std::string& token, const std::string& resource, const std::string& body) {
        return client.Post(fake_cloud::resource_path(resource), httplib::Headers{{"Authorization", "Bearer " + token}},
                           body, "application/json");
    }
};

}  // namespace

// The shipped document pairs two practices, one after the other, and its jobs reach each practice's
// account once released: both kinds, each as the program reads it (an exam order for a device the
// account's hello named, a ready-made GDT request that decodes to the record it says it is).
TEST_F(ExamplePractice, PairsBothPracticesAndReleasesAJobOfEachKind) {
    namespace records = proxy_core::records;
    const json doc = example_practice();
    struct Account {
        std::string token;
        std::string company;  // the uuid
        std::map<std::string, std::string> device_ids;  // name -> the id the hello gave it
    };
    std::vector<Account> accounts;
    for (const auto& company : doc.at("companies")) {
        Account account{pair(), company.at("uuid").get<std::string>(), {}};
        auto me = get(account.token, "me");
        ASSERT_TRUE(me && me->status == 200);
        auto read_me = records::parse_me_envelope(me->body);
        ASSERT_TRUE(read_me) << me->body;
        ASSERT_TRUE(read_me->data.identity.company);
        EXPECT_EQ(read_me->data.identity.company->uuid, account.company);

        // The hello shares the devices this practice's jobs name with the account.
        records::HelloPayload hello;
        hello.app_version = "1.0.0";
        for (const auto& job : doc.at("jobs")) {
            const json& payload = job.at("payload");
            if (job.at("company") != account.company || !payload.contains("device_id")) continue;
            const std::string name = payload.at("device_id").get<std::string>().substr(1);  // "@name"
            account.device_ids[name] = "geraet-" + name;
            records::HelloDevice device;
            device.id = "geraet-" + name;
            device.name = name;
            device.connector = "gdt";
            hello.devices.push_back(std::move(device));
        }
        auto answered = post(account.token, "hello", records::write_hello_payload(hello));
        ASSERT_TRUE(answered && answered->status == 200);
        auto jobs = get(account.token, "jobs");
        ASSERT_TRUE(jobs && jobs->status == 200);
        EXPECT_EQ(json::parse(jobs->body).at("data").at("jobs"), json::array()) << "nothing before the release";
        accounts.push_back(std::move(account));
    }
    ASSERT_EQ(accounts.size(), 2u);

    auto released = client.Post("/control/release");
    ASSERT_TRUE(released);
    ASSERT_EQ(released->status, 200) << released->body;

    for (const auto& account : accounts) {
        auto jobs = get(account.token, "jobs");
        ASSERT_TRUE(jobs && jobs->status == 200);
        auto list = records::parse_job_list_envelope(jobs->body);
        ASSERT_TRUE(list) << jobs->body;
        std::set<std::string> kinds;
        for (const auto& job : list->data.jobs) {
            kinds.insert(std::string(records::payload_tag(job.payload)));
            if (const auto* order = std::get_if<records::ExamOrder>(&job.payload)) {
                EXPECT_TRUE(std::ranges::any_of(account.device_ids,
                                                [&](const auto& d) { return d.second == order->device_id; }))
                    << account.company << ": " << order->device_id;
            } else if (const auto* lab = std::get_if<records::GdtFileOrder>(&job.payload)) {
                auto decoded = proxy_core::connectors::gdt::decode_gdt_file(lab->file, "REQUEST.GDT");
                ASSERT_TRUE(decoded) << decoded.error();
                // The cloud names the character set as the web does; the program passes the bytes on.
                using gdt::encoding::GdtCharset;
                const std::map<std::string, GdtCharset> charsets{{"cp437", GdtCharset::Cp437},
                                                                 {"iso-8859-1", GdtCharset::Iso8859_1},
                                                                 {"iso-8859-15", GdtCharset::Iso8859_15},
                                                                 {"windows-1252", GdtCharset::Windows1252}};
                const auto charset = charsets.find(lab->file.charset);
                ASSERT_NE(charset, charsets.end()) << lab->file.charset;
                auto record = gdt::parser::parse_record(decoded->bytes, charset->second);
                ASSERT_TRUE(record) << job.job_id.to_string();
                EXPECT_EQ(std::to_string(record->record_type), lab->file.satzart);
                EXPECT_EQ(record->first_value(3000), lab->patient.nummer);
                EXPECT_EQ(record->first_value(3101), lab->patient.name) << "in the file's own character set";
            }
        }
        EXPECT_EQ(kinds, (std::set<std::string>{"exam_order", "gdt_file"})) << account.company;

        // Reported to their end, the account's jobs leave its list.
        for (const auto& job : list->data.jobs) {
            auto report = post(account.token, "jobs/" + job.job_id.to_string() + "/status",
                               records::write_job_status_update({.status = records::JobStatus::Uploaded}));
            ASSERT_TRUE(report && report->status == 200);
        }
        auto after = get(account.token, "jobs");
        ASSERT_TRUE(after);
        EXPECT_EQ(json::parse(after->body).at("data").at("jobs"), json::array()) << account.company;
    }
}
