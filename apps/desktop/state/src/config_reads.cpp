/*
 * Remembers the last read failure under one mutex and compares each new outcome with it, so that
 * callers learn whether anything changed.
 */
#include "velmor_daveziz_lib/state/config_reads.hpp"

namespace velmor_daveziz_lib::state {

bool ConfigReads::failed(const proxy_core::config_store::ConfigStoreError& error) {
    std::lock_guard lock(mutex_);
    // An empty optional never equals an error, so a first failure counts as new.
    if (failure_ == error) return false;
    failure_ = error;
    return true;
}

bool ConfigReads::read() {
    std::lock_guard lock(mutex_);
    const bool was_failing = failure_.has_value();
    failure_.reset();
    return was_failing;
}

std::optional<proxy_core::config_store::ConfigStoreError> ConfigReads::failure() const {
    std::lock_guard lock(mutex_);
    return failure_;
}

}  // namespace velmor_daveziz_lib::state
