// The hits the command search_customers returns for the customers a search found: one
// CustomerHit per CustomerRecord, field for field, in the same order.
#pragma once

#include <vector>

#include "proxy_core/records/customer.hpp"

namespace velmor_daveziz_lib::app_core {

// The hits for a list of customers: same length, same order, each key keeping its value.
std::vector<proxy_core::records::CustomerHit> collect_customer_hits(
    std::vector<proxy_core::records::CustomerRecord> customers);

}  // namespace velmor_daveziz_lib::app_core
