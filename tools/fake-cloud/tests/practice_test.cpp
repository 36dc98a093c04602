#include "practice.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <string>
#include <vector>

#include "proxy_core/records/customer.hpp"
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
