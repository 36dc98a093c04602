// Customers of an account in the cloud: as the cloud sends them (CustomerRecord, in the answers to
// `customers/lookup` and `customers/search`, both wrapped in a DataEnvelope), and as the front end
// receives them from a search and hands one back for a manual assignment (CustomerHit).
//
// The readers are strict and all or nothing (one faulty customer makes the whole search answer
// unreadable). A CustomerHit handed back by the front end may carry keys of its own; they are
// ignored.
#pragma once

#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "proxy_core/json/reader.hpp"
#include "proxy_core/json/writer.hpp"
#include "proxy_core/records/cloud.hpp"

namespace proxy_core::records {

struct CustomerRecord {
    std::string id;  // held as received
    std::optional<std::string> customer_number;
    std::optional<std::string> last_name;
    std::optional<std::string> first_name;
    std::optional<std::string> company_name;
    std::optional<std::string> birthdate;  // as the cloud writes it; never parsed
    std::string record_url;
    friend bool operator==(const CustomerRecord&, const CustomerRecord&) = default;
};

struct CustomerLookupResponse {
    std::optional<CustomerRecord> customer;
    std::optional<std::string> matched_by;  // read (and so checked), not used
    std::optional<std::string> reason;      // read (and so checked), not used
    friend bool operator==(const CustomerLookupResponse&, const CustomerLookupResponse&) = default;
};

struct CustomerHit {
    std::string id;
    std::optional<std::string> customer_number;
    std::optional<std::string> last_name;
    std::optional<std::string> first_name;
    std::optional<std::string> company_name;
    std::optional<std::string> birthdate;
    std::string record_url;
    friend bool operator==(const CustomerHit&, const CustomerHit&) = default;
};

std::expected<DataEnvelope<std::vector<CustomerRecord>>, json::JsonError> parse_customer_search_envelope(
    std::string_view body);
std::expected<DataEnvelope<CustomerLookupResponse>, json::JsonError> parse_customer_lookup_envelope(
    std::string_view body);

// The hit under the key `customer` of a command's arguments. A missing key is a MissingField error
// naming `customer`; arguments that are not an object, or a hit that breaks the rules, fail with the
// reader's error. The command bridge wraps the error into its argument error.
std::expected<CustomerHit, json::JsonError> customer_hit_from_value(const nlohmann::json& arguments);

// The display label of a customer (customer_label on its names and company).
std::optional<std::string> customer_label_of(const CustomerRecord& customer);
std::optional<std::string> customer_label_of(const CustomerHit& hit);

// A JSON array of hits in list order, `[]` for none; every key of every hit, absent ones as null.
std::string write_customer_hits(const std::vector<CustomerHit>& hits);

json::Status read_value(json::Reader& r, CustomerRecord& out);
json::Status read_value(json::Reader& r, CustomerLookupResponse& out);
json::Status read_value(json::Reader& r, CustomerHit& out);
void write_value(json::Writer& w, const CustomerHit& hit);

}  // namespace proxy_core::records
