// The display label stored with a result assigned to a cloud customer.
#pragma once

#include <optional>
#include <string>

namespace proxy_core::records {

// "last, first" when both names are present; else the last name; else the first name; else the
// company name; else none. Present means not none: an empty text is present and used unchanged, so
// an empty last name with the first name Max gives ", Max".
std::optional<std::string> customer_label(const std::optional<std::string>& last_name,
                                          const std::optional<std::string>& first_name,
                                          const std::optional<std::string>& company_name);

}  // namespace proxy_core::records
