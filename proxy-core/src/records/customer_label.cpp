/*
 * Builds one label from whichever customer names are present, personal names before the company
 * name.
 */
#include "proxy_core/records/customer_label.hpp"

namespace proxy_core::records {

std::optional<std::string> customer_label(const std::optional<std::string>& last_name,
                                          const std::optional<std::string>& first_name,
                                          const std::optional<std::string>& company_name) {
    // Presence counts, not content: a name that is present but empty is still used.
    if (last_name && first_name) return *last_name + ", " + *first_name;
    if (last_name) return last_name;
    if (first_name) return first_name;
    if (company_name) return company_name;
    return std::nullopt;
}

}  // namespace proxy_core::records
