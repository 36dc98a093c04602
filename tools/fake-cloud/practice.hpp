// The "practice" mode of the standalone fake cloud: one practice's account as the real cloud keeps
// it, with state, so that the real program can be driven through a whole working day against it.
//
// The practice document (JSON) names what the cloud knows; example-practice.json beside this file is
// one to try the program with (two practices, five jobs of both kinds on three devices):
//   {"user_code": "WDJB-MJHT",                      shown by the program while pairing
//    "company": {"uuid": "...", "name": "..."},     the account's company ("me", "hello"), or
//    "companies": [{"uuid": ..., "name": ...}, ...], one for each pairing in turn: the n-th
//                                                   approved pairing is the n-th company's account
//    "device": {"id": 1, "name": "Empfang"},        this installation as the cloud names it
//    "jobs": [{"job_id": "<uuid>", "company": "<company uuid>", "payload": {...}}, ...],
//                                                   the orders, listed once released; a job with a
//                                                   "company" only to that company's accounts
//    "customers": {"<customer number>": {"id": ..., "record_url": ..., "last_name": ..., "first_name": ...}},
//    "update": {"path": "/daveziz/...", "manifest": {...}, "package_path": "/...", "package_file": "..."}}
// Every key but "jobs" may be left out ("update" is then not served).
//
// Behaviour:
//   * Device authorisation answers the user code; the token endpoint answers
//     "authorization_pending" until the test approves, then issues tokens (and renews them on a
//     refresh grant). Resource calls need a bearer token this cloud issued, else 401.
//   * The job list (GET jobs, and the answer to every status report) holds the released jobs whose
//     last reported status is not final. Jobs are released by the test, all at once.
//   * The customer lookup (by customer number) finds the document's "customers". The customer search
//     (`q`) answers {"data": [customer, ...]}: the document's customers and, for each patient of
//     the jobs whose number none of them has, a customer of that patient's name (id "k-name-<nummer>",
//     no customer number), whose hits match by name only, for trying the manual assignment.
//   * Uploads are answered as accepted; each is recorded with its meta and its parts.
// Control endpoints for the test (no token): POST /control/approve, POST /control/release,
// GET /control/state (what arrived: statuses per job, uploads with their arrival time in ms since
// the epoch, token and resource request counts).
#pragma once

#include <nlohmann/json.hpp>

#include "test_support/fake_cloud.hpp"

namespace fake_cloud {

// Serves `practice` on `cloud` until the cloud ends. Throws std::invalid_argument for a document
// of another form.
void serve_practice(FakeCloud& cloud, const nlohmann::json& practice);

}  // namespace fake_cloud
