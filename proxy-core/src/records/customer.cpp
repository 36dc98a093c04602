/*
 * Reads customers from cloud answers and from the front end, writes hits out again and gives
 * either kind a label. Both record types go through read_customer, so they take the same keys
 * under the same rules. The label overloads only pick the name fields and leave the choice between
 * them to customer_label.
 */
#include "proxy_core/records/customer.hpp"

#include "proxy_core/records/customer_label.hpp"

namespace proxy_core::records {

namespace {

// A customer as the cloud sends it and a hit as the front end hands it back have the same keys; only
// the record's name in errors tells them apart.
template <typename Customer>
json::Status read_customer(json::Reader& r, std::string_view record, Customer& out) {
    // Only id and record_url are demanded. A person without a company name passes, and so does a
    // customer with no name at all, which is why customer_label_of can come back empty.
    return r.object(record, {
                                json::req("id", out.id),
                                json::opt("customer_number", out.customer_number),
                                json::opt("last_name", out.last_name),
                                json::opt("first_name", out.first_name),
                                json::opt("company_name", out.company_name),
                                json::opt("birthdate", out.birthdate),
                                json::req("record_url", out.record_url),
                            });
}

}  // namespace

json::Status read_value(json::Reader& r, CustomerRecord& out) { return read_customer(r, "CustomerRecord", out); }

// No key is required, so an answer without a customer is a valid result and not a parse error.
json::Status read_value(json::Reader& r, CustomerLookupResponse& out) {
    return r.object("CustomerLookupResponse", {
                                                  json::opt("customer", out.customer),
                                                  json::opt("matched_by", out.matched_by),
                                                  json::opt("reason", out.reason),
                                              });
}

json::Status read_value(json::Reader& r, CustomerHit& out) { return read_customer(r, "CustomerHit", out); }

// Uses the keys that read_customer looks for, since a hit comes back through
// customer_hit_from_value; a key renamed here has to be renamed there.
void write_value(json::Writer& w, const CustomerHit& hit) {
    w.begin_object()
        .field("id", hit.id)
        .field("customer_number", hit.customer_number)
        .field("last_name", hit.last_name)
        .field("first_name", hit.first_name)
        .field("company_name", hit.company_name)
        .field("birthdate", hit.birthdate)
        .field("record_url", hit.record_url)
        .end_object();
}

// The envelope holds the list of customers directly, whereas the lookup below wraps its single
// customer in an object of its own.
std::expected<DataEnvelope<std::vector<CustomerRecord>>, json::JsonError> parse_customer_search_envelope(
    std::string_view body) {
    return json::parse<DataEnvelope<std::vector<CustomerRecord>>>(body);
}

std::expected<DataEnvelope<CustomerLookupResponse>, json::JsonError> parse_customer_lookup_envelope(
    std::string_view body) {
    return json::parse<DataEnvelope<CustomerLookupResponse>>(body);
}

// The hit sits one level down, as in {"customer": {"id": ...}}. The lambda reads the outer object,
// which errors call "Argumente", and json::req passes the inner one to the CustomerHit overload.
std::expected<CustomerHit, json::JsonError> customer_hit_from_value(const nlohmann::json& arguments) {
    return json::from_value_with<CustomerHit>(arguments, [](json::Reader& r, CustomerHit& hit) -> json::Status {
        return r.object("Argumente", {json::req("customer", hit)});
    });
}

std::optional<std::string> customer_label_of(const CustomerRecord& customer) {
    return customer_label(customer.last_name, customer.first_name, customer.company_name);
}

std::optional<std::string> customer_label_of(const CustomerHit& hit) {
    return customer_label(hit.last_name, hit.first_name, hit.company_name);
}

std::string write_customer_hits(const std::vector<CustomerHit>& hits) { return json::to_text(hits); }

}  // namespace proxy_core::records
