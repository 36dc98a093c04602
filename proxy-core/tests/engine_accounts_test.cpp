/*
 * Checks the engine's decisions about accounts, mostly as plain calls on hand-built values without
 * a running engine. The link states, the connector registry and the hello payloads are small
 * stores whose result depends on the order of the calls, so their tests go through such sequences.
 * The account tests combine three inputs: the stored tenants, the set of bound ones and the
 * companies a device lists. The rest covers which HTTP statuses are final and how texts for people
 * are chosen.
 */
#include "proxy_core/engine/accounts.hpp"

#include <gtest/gtest.h>

#include "engine_test_util.hpp"
#include "proxy_core/engine/bookkeeping.hpp"
#include "proxy_core/engine/link_status.hpp"
#include "proxy_core/engine/registry.hpp"

using namespace proxy_core;
using namespace proxy_core::engine;
using engine_test::device;
using engine_test::tenant;

// An unknown tenant has no entry, and the first setter creates one. An exit also marks the link as
// not connected, and a later connection clears the exit. The third value of LinkState stays true
// once a connection was made, even after the exit.
TEST(LinkStatusMap, EntriesStartEmptyAndExitsAndConnectionsOverrideEachOther) {
    LinkStatusMap map;
    EXPECT_EQ(map.get("T"), std::nullopt);

    map.set_last_contact("T", 1700);
    EXPECT_EQ(map.get("T"), (LinkState{1700, false, false, std::nullopt}));

    map.set_connected("T", true);
    map.set_exit("T", LinkExit::Revoked);
    EXPECT_EQ(map.get("T"), (LinkState{1700, false, true, LinkExit::Revoked}));

    map.set_connected("T", false);  // a failed connection keeps the exit
    EXPECT_EQ(map.get("T")->last_exit, LinkExit::Revoked);
    map.set_connected("T", true);
    EXPECT_EQ(map.get("T"), (LinkState{1700, true, true, std::nullopt}));

    EXPECT_EQ(as_str(LinkExit::Revoked), "revoked");
    EXPECT_EQ(as_str(LinkExit::ReonboardingRequired), "reonboarding_required");
}

namespace {

// A connector that has nothing but a kind: its coroutines finish at once with success. kind()
// returns a view into k_, so the view is valid only as long as the connector lives.
struct KindOnly final : connectors::Davezizor {
    explicit KindOnly(std::string k) : k_(std::move(k)) {}
    std::string_view kind() const override { return k_; }
    records::Capabilities capabilities() const override { return {}; }
    std::vector<records::SchemaField> config_schema() const override { return {}; }
    asio::awaitable<std::expected<void, connectors::DavezizorError>> validate_config(records::DeviceConfig) override {
        co_return std::expected<void, connectors::DavezizorError>{};
    }
    asio::awaitable<std::expected<void, connectors::DavezizorError>> start_exam(connectors::ExamJob,
                                                                                records::DeviceConfig) override {
        co_return std::expected<void, connectors::DavezizorError>{};
    }
    asio::awaitable<std::expected<void, connectors::DavezizorError>> cancel_exam(connectors::CancelJob,
                                                                                 records::DeviceConfig) override {
        co_return std::expected<void, connectors::DavezizorError>{};
    }
    asio::awaitable<std::expected<void, connectors::DavezizorError>> run(
        records::DeviceConfig, async::Sender<connectors::DeviceResult>) override {
        co_return std::expected<void, connectors::DavezizorError>{};
    }
    std::string k_;
};

}  // namespace

// Kinds are compared exactly, so "GDT" finds nothing. Registering "gdt" a second time replaces the
// first connector, and the entries come out as alpha, gdt although gdt was registered first.
TEST(DavezizorRegistry, FindsByExactKindAndReplacesTheSameKind) {
    DavezizorRegistry registry;
    auto first = std::make_shared<KindOnly>("gdt");
    auto second = std::make_shared<KindOnly>("gdt");
    registry.register_connector(first);
    registry.register_connector(std::make_shared<KindOnly>("alpha"));
    registry.register_connector(second);
    EXPECT_EQ(registry.get("gdt"), second);
    EXPECT_EQ(registry.get("GDT"), nullptr);
    EXPECT_EQ(registry.get(""), nullptr);
    EXPECT_EQ(first.use_count(), 1);  // the replaced one was released
    EXPECT_EQ(registry.entries(), (std::vector<std::string>{"alpha", "gdt"}));
}

TEST(HelloPayload, ListsTheDevicesSharedWithTheCompanyInDeviceOrder) {
    // D1 and D4 list C1. D2 lists nobody, and D3 lists "c1", which is a different company because
    // case counts.
    const std::vector<EngineDevice> devices{
        {device("D1", {"C1", "C2"}), "gdt", {true, true}},
        {device("D2", {}), "gdt", {true, false}},
        {device("D3", {"c1"}), "gdt", {}},
        {device("D4", {"C1"}), "other", {false, true}},
    };
    // Without a company no device is listed, not even D2, which names no company itself. The rest
    // of the payload is still filled in.
    auto none = build_hello_payload(devices, std::nullopt, "2.1.0", 45);
    EXPECT_EQ(none.app_version, "2.1.0");
    EXPECT_EQ(none.os, records::kHelloOs);
    EXPECT_EQ(none.os_version, std::nullopt);
    EXPECT_EQ(none.poll_interval_seconds, 45u);
    EXPECT_TRUE(none.devices.empty());

    auto c1 = build_hello_payload(devices, "C1", "2.1.0", 30);
    ASSERT_EQ(c1.devices.size(), 2u);
    EXPECT_EQ(c1.devices[0], (records::HelloDevice{"D1", "Gerät D1", "gdt", {true, true}, true}));
    EXPECT_EQ(c1.devices[1], (records::HelloDevice{"D4", "Gerät D4", "other", {false, true}, true}));

    // This map goes by the kind alone: D2 and D3 are in it although C1 doesn't see them, and D4 is
    // left out because of its kind.
    EXPECT_EQ(gdt_device_map(devices), (SourceMap{{"D1", "gdt"}, {"D2", "gdt"}, {"D3", "gdt"}}));
}

TEST(HelloPayloads, PollIntervalRewritesEveryPayloadAndRebuildKeepsIt) {
    cloud::HelloPayloads payloads;
    payloads.set("A", build_hello_payload({}, std::nullopt, "1", 30));
    payloads.set("B", build_hello_payload({}, std::nullopt, "1", 30));
    payloads.set_poll_interval_all(90);
    EXPECT_EQ(payloads.get("A")->poll_interval_seconds, 90u);
    EXPECT_EQ(payloads.get("B")->poll_interval_seconds, 90u);

    const std::vector<EngineDevice> devices{{device("D1", {"C1"}), "gdt", {}}};
    // The 30 passed here is only a starting value. A already has a payload with 90, and the
    // rebuild has to keep that while it adds D1 through company C1.
    refresh_hello_payload(payloads, {tenant("A", "C1")}, devices, "1", 30, "A");
    EXPECT_EQ(payloads.get("A")->poll_interval_seconds, 90u);
    EXPECT_EQ(payloads.get("A")->devices.size(), 1u);
    refresh_hello_payload(payloads, {}, devices, "1", 30, "C");  // no payload and no record
    // C had no payload to take an interval from, so the 30 passed in is used.
    EXPECT_EQ(payloads.get("C")->poll_interval_seconds, 30u);
    EXPECT_TRUE(payloads.get("C")->devices.empty());
}

// An account gets a device if it is bound and its company is on the device's list. X has the right
// company but isn't bound, and N is bound but has no company.
TEST(AccountLists, BoundRecordsAndTheAccountsSharingADevice) {
    const std::vector<records::TenantRecord> tenants{tenant("A", "C1"), tenant("B", "C2"), tenant("X", "C1"),
                                                     tenant("N")};
    const BoundTenants bound{"A", "B", "N"};
    EXPECT_EQ(tenant_ids(tenants), (std::vector<std::string>{"A", "B", "X", "N"}));
    EXPECT_EQ(bound_list(bound), (std::vector<std::string>{"A", "B", "N"}));
    EXPECT_EQ(bound_records(tenants, bound).size(), 3u);

    const auto shared = device("D", {"C1", "C2", "C1"});
    // C1 is listed twice, yet A appears once.
    EXPECT_EQ(accounts_for_device(&shared, tenants, bound), (std::vector<std::string>{"A", "B"}));
    // With several accounts bound, an unknown device or one that lists nobody belongs to no
    // account, as there is no way to tell whose it is.
    EXPECT_TRUE(accounts_for_device(nullptr, tenants, bound).empty());
    const auto unshared = device("E", {});
    EXPECT_TRUE(accounts_for_device(&unshared, tenants, bound).empty());
}

// With exactly one bound account there is no such doubt, so it takes unknown devices and those
// that list nobody. A device that lists another company is still refused.
TEST(AccountLists, ASingleBoundAccountTakesDevicesThatListNobody) {
    const std::vector<records::TenantRecord> tenants{tenant("A", "C1"), tenant("B", "C2")};
    const BoundTenants only_a{"A"};
    const auto nobody = device("D", {});
    const auto others = device("E", {"C2"});
    EXPECT_EQ(accounts_for_device(&nobody, tenants, only_a), (std::vector<std::string>{"A"}));
    EXPECT_EQ(accounts_for_device(nullptr, tenants, only_a), (std::vector<std::string>{"A"}));
    EXPECT_TRUE(accounts_for_device(&others, tenants, only_a).empty());  // B is not bound
    // The single account needs no company of its own for this.
    const auto without_uuid = std::vector<records::TenantRecord>{tenant("N")};
    EXPECT_EQ(accounts_for_device(&nobody, without_uuid, BoundTenants{"N"}), (std::vector<std::string>{"N"}));
}

// The lists include the neighbours of the range: 399 and 500 are outside, 499 is inside. 404, 408
// and 429 are the exceptions within it.
TEST(FinalClientError, FourHundredsExceptNotFoundTimeoutAndTooMany) {
    for (std::uint16_t status : {400, 403, 409, 422, 499}) EXPECT_TRUE(is_final_client_error(status)) << status;
    for (std::uint16_t status : {404, 408, 429, 399, 500, 200}) EXPECT_FALSE(is_final_client_error(status)) << status;
}

// The cloud's own text is used only if the body is a JSON object whose "error" is a string. A
// number, broken JSON or an array falls back to "HTTP" and the status.
TEST(EngineTexts, ErrorTextOwnedTextAndCustomerLabel) {
    EXPECT_EQ(error_text_of_body(422, R"({"error":"ungültig"})"), "ungültig");
    EXPECT_EQ(error_text_of_body(422, R"({"error":5})"), "HTTP 422");
    EXPECT_EQ(error_text_of_body(422, "kaputt"), "HTTP 422");
    EXPECT_EQ(error_text_of_body(500, R"(["error"])"), "HTTP 500");

    EXPECT_EQ(owned_text(std::nullopt), std::nullopt);
    EXPECT_EQ(owned_text("   "), std::nullopt);
    EXPECT_EQ(owned_text("\u00a0\u3000\t"), std::nullopt);  // Unicode white space
    // Blank text counts as none, but other text is returned untrimmed. The next line shows that a
    // byte which isn't valid UTF-8 is kept and not taken for white space.
    EXPECT_EQ(owned_text(" a "), " a ");
    EXPECT_EQ(owned_text("\xff"), "\xff");

    records::CustomerRecord customer;
    customer.last_name = "Muster";
    customer.first_name = "Anna";
    // A person is shown as last name, comma, first name; a record with only a company name shows
    // that. With neither there is no label rather than an empty one.
    EXPECT_EQ(records::customer_label_of(customer), "Muster, Anna");
    records::CustomerRecord company;
    company.company_name = "Praxis Nord";
    EXPECT_EQ(records::customer_label_of(company), "Praxis Nord");
    EXPECT_EQ(records::customer_label_of(records::CustomerRecord{}), std::nullopt);
}
