// Which account a device result belongs to. A device knows nothing of cloud accounts and one device
// may serve several, so the decision rests on the open jobs and the accounts' settings.
//
// Contract of `match_open_jobs` (pure; reads its inputs, changes nothing), first rule that applies:
// 1. the result has a patient number and an open row of the same device with an account holds an
//    exam order for exactly that patient number (case-sensitive, no normalising): the first such
//    row, in the order the rows are given, decides. Its account is a candidate (accounts_for_device):
//    Matched with its account and job. It is not (the device's sharing with it was withdrawn while
//    its request lay at the device): SharingWithdrawn, as the result is that job's and never another
//    practice's. Rows of other payload kinds or with unreadable payloads never match. A row of the
//    device without an account is passed over with one warning per call (target
//    "proxy_core::engine", code job_row_without_binding). The caller hands in the open rows of
//    every account a result may belong to, candidates or not;
// 2. no candidate account: NotShared;
// 3. exactly one candidate: Single;
// 4. the device is configured and exactly one candidate names it as its lab-request target:
//    LabTarget (two or more: Ambiguous);
// 5. otherwise Ambiguous with the number of candidates.
#pragma once

#include <cstddef>
#include <string>
#include <variant>
#include <vector>

#include "proxy_core/connectors/device_result.hpp"
#include "proxy_core/engine/accounts.hpp"
#include "proxy_core/queue/rows.hpp"
#include "proxy_core/records/config.hpp"
#include "proxy_core/util/uuid.hpp"

namespace proxy_core::engine {

struct AccountMatch {
    struct Matched {
        std::string tenant_id;
        util::Uuid job_id;
        friend bool operator==(const Matched&, const Matched&) = default;
    };
    struct Single {
        std::string tenant_id;
        friend bool operator==(const Single&, const Single&) = default;
    };
    struct LabTarget {
        std::string tenant_id;
        friend bool operator==(const LabTarget&, const LabTarget&) = default;
    };
    // The result answers an open job whose account the device is no longer shared with.
    struct SharingWithdrawn {
        std::string tenant_id;
        util::Uuid job_id;
        friend bool operator==(const SharingWithdrawn&, const SharingWithdrawn&) = default;
    };
    struct Ambiguous {
        std::size_t candidates = 0;
        friend bool operator==(const Ambiguous&, const Ambiguous&) = default;
    };
    struct NotShared {
        friend bool operator==(const NotShared&, const NotShared&) = default;
    };
    using Decision = std::variant<Matched, Single, LabTarget, Ambiguous, NotShared, SharingWithdrawn>;

    Decision decision;
    friend bool operator==(const AccountMatch&, const AccountMatch&) = default;
};

AccountMatch match_open_jobs(const connectors::DeviceResult& result, const records::DeviceConfig* device,
                             const std::vector<queue::JobRow>& open_jobs,
                             const std::vector<records::TenantRecord>& tenants, const BoundTenants& bound);

}  // namespace proxy_core::engine
