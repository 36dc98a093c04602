/*
 * Turns customer records from the cloud into hits, one for each record and in the same order. An
 * empty list gives an empty list.
 */
#include "velmor_daveziz_lib/app_core/customer_hits.hpp"

#include <utility>

namespace velmor_daveziz_lib::app_core {

std::vector<proxy_core::records::CustomerHit> collect_customer_hits(
    std::vector<proxy_core::records::CustomerRecord> customers) {
    std::vector<proxy_core::records::CustomerHit> hits;
    hits.reserve(customers.size());
    for (auto& c : customers) {
        // Filled by position, so the order must match the fields of the hit.
        hits.push_back(proxy_core::records::CustomerHit{
            std::move(c.id), std::move(c.customer_number), std::move(c.last_name), std::move(c.first_name),
            std::move(c.company_name), std::move(c.birthdate), std::move(c.record_url)});
    }
    return hits;
}

}  // namespace velmor_daveziz_lib::app_core
