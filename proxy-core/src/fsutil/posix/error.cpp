/*
 * Recognises a full disk or an exhausted quota from an error code.
 */
#include <cerrno>

#include "proxy_core/fsutil/error.hpp"

namespace proxy_core::fsutil {

bool is_out_of_room(const std::error_code& code) {
    const std::error_condition cause = code.default_error_condition();
    // std::errc has no name for EDQUOT, so that condition is built from its number.
    return cause == std::errc::no_space_on_device || cause == std::error_condition(EDQUOT, std::generic_category());
}

}  // namespace proxy_core::fsutil
