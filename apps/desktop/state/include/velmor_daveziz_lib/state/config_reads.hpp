// What the polled reads of config.bin last found, so that a file that cannot be read is named in the
// log once, not at every poll of the link status.
//
// Contract:
// - `failed` records a read that failed and answers true only when the failure is new: the first
//   one, or one whose cause differs from the last. `read` records a read that worked and answers
//   true only when the reads failed before. So a caller logs each change of state once.
// - `failure` is the cause of the last recorded read, none while the last read worked or none was
//   recorded.
// - Safe to use from several threads; the lock is held only for the comparison.
#pragma once

#include <mutex>
#include <optional>

#include "proxy_core/config_store/config_store.hpp"

namespace velmor_daveziz_lib::state {

class ConfigReads {
public:
    bool failed(const proxy_core::config_store::ConfigStoreError& error);
    bool read();
    std::optional<proxy_core::config_store::ConfigStoreError> failure() const;

private:
    mutable std::mutex mutex_;
    std::optional<proxy_core::config_store::ConfigStoreError> failure_;
};

}  // namespace velmor_daveziz_lib::state
