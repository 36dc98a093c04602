/*
 * Plays a small cloud account in memory for tests: devices pair through a device-code flow, fetch
 * jobs, report on them and upload results, while control endpoints let the test approve, release
 * and inspect. serve_practice builds one Practice from the JSON document and registers its
 * handlers with the FakeCloud. A pairing needs an approval first, and the job list stays empty
 * until a release. Each resource request is checked for a known access token, which also decides
 * the company it sees. Handlers share the counters, tokens, hellos and statuses under one mutex.
 */
#include "practice.hpp"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace fake_cloud {

namespace {

using nlohmann::json;

// A job whose latest status is one of these leaves the open list; with another text it stays
// there.
bool final_status(const std::string& status) {
    return status == "uploaded" || status == "failed" || status == "timeout" || status == "cancelled";
}

std::int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// A value of an application/x-www-form-urlencoded body, decoded; empty when it is not there.
std::string form_value(const std::string& body, const std::string& key) {
    // The body is split at '&' before anything is decoded, so an encoded '&' or '=' inside a value
    // survives. The first pair with the key wins. Query strings have the same form and are read
    // with this too.
    std::istringstream in(body);
    std::string pair;
    while (std::getline(in, pair, '&')) {
        const auto eq = pair.find('=');
        if (eq == std::string::npos || pair.substr(0, eq) != key) continue;
        std::string out;
        const std::string raw = pair.substr(eq + 1);
        for (std::size_t i = 0; i < raw.size(); ++i) {
            if (raw[i] == '+') {
                out += ' ';
            } else if (raw[i] == '%' && i + 2 < raw.size()) {
                // For "%2B" the digits "2B" give 43, a '+'; i then stands on the last digit and
                // the loop steps past it. A '%' with fewer than two characters after it is copied
                // as it is.
                out += static_cast<char>(std::stoi(raw.substr(i + 1, 2), nullptr, 16));
                i += 2;
            } else {
                out += raw[i];
            }
        }
        return out;
    }
    return {};
}

std::string read_whole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // Called while the handlers are being set up, so an unreadable package stops the start and not
    // a later download.
    if (!in) throw std::invalid_argument("cannot read " + path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Handlers that touch the changing state take the mutex themselves, and it is not recursive, so
// the helpers marked "Under the lock", and searchable(), must be called with it held and must not
// lock again. doc_ and order_ stay as the constructor left them and may be read without it.
class Practice {
public:
    explicit Practice(const json& doc) : doc_(doc) {
        if (!doc.is_object() || !doc.contains("jobs") || !doc["jobs"].is_array()) {
            throw std::invalid_argument("a practice needs a \"jobs\" array");
        }
        for (const auto& job : doc["jobs"]) {
            if (!job.contains("job_id") || !job["job_id"].is_string() || !job.contains("payload")) {
                throw std::invalid_argument("every job needs \"job_id\" and \"payload\"");
            }
            order_.push_back(job["job_id"].get<std::string>());
            jobs_[order_.back()] = job;
        }
    }

    void install(FakeCloud& cloud, const std::shared_ptr<Practice>& self) {
        cloud.respond("POST", kDeviceAuthorizationPath, [self](const RecordedRequest&) { return self->authorize(); });
        cloud.respond("POST", kTokenPath, [self](const RecordedRequest& r) { return self->token(r); });
        // Puts the token check in front of a handler. authorised() locks and unlocks before the
        // handler takes the mutex in turn; holding it across both would deadlock. `cloud` is used
        // by reference only during install, and the registered handler does not capture it.
        auto guarded = [&cloud, self](const std::string& method, const std::string& resource,
                                      std::function<Answer(const RecordedRequest&)> answer) {
            cloud.respond(method, resource_path(resource),
                          [self, answer = std::move(answer)](const RecordedRequest& r) {
                              return self->authorised(r) ? answer(r) : Answer::oauth_error(401, "invalid_token");
                          });
        };
        guarded("GET", "me", [self](const RecordedRequest& r) { return self->me(r); });
        guarded("POST", "hello", [self](const RecordedRequest& r) { return self->hello(r); });
        guarded("GET", "jobs", [self](const RecordedRequest& r) { return self->open_list(r); });
        guarded("GET", "customers/lookup", [self](const RecordedRequest& r) { return self->lookup(r); });
        guarded("GET", "customers/search", [self](const RecordedRequest& r) { return self->search(r); });
        guarded("POST", "results", [self](const RecordedRequest& r) { return self->upload(r); });
        guarded("POST", "logout", [](const RecordedRequest&) { return Answer::text(204, ""); });
        // A path of its own for each job, with the id captured by value as the loop variable is
        // gone when a request comes.
        for (const auto& id : order_) {
            guarded("POST", "jobs/" + id + "/status",
                    [self, id](const RecordedRequest& r) { return self->report(id, r); });
        }
        cloud.respond("POST", "/control/approve", [self](const RecordedRequest&) {
            std::lock_guard lock(self->mutex_);
            self->approved_ = true;
            return Answer::json(200, {{"approved", true}});
        });
        cloud.respond("POST", "/control/release", [self](const RecordedRequest&) { return self->release(); });
        cloud.respond("GET", "/control/state", [self](const RecordedRequest&) { return self->state(); });
        // The update part is optional, but once there all four of its keys are needed, as at()
        // throws for a missing one. Manifest and package are read now and served from memory, so
        // later changes to the package file do not show.
        if (doc_.contains("update")) {
            const json& update = doc_["update"];
            const json manifest = update.at("manifest");
            cloud.respond("GET", update.at("path").get<std::string>(), [self, manifest](const RecordedRequest&) {
                std::lock_guard lock(self->mutex_);
                ++self->manifest_requests_;
                return Answer::json(200, manifest);
            });
            const std::string package = read_whole(update.at("package_file").get<std::string>());
            cloud.respond("GET", update.at("package_path").get<std::string>(), [self, package](const RecordedRequest&) {
                std::lock_guard lock(self->mutex_);
                ++self->package_requests_;
                return Answer::text(200, package, "application/octet-stream");
            });
        }
    }

private:
    Answer authorize() {
        std::lock_guard lock(mutex_);
        // Counted up first, so the codes run device-code-1, device-code-2 and so on. The expiry is
        // only told to the client; nothing here runs it down.
        ++authorizations_;
        return Answer::json(200, {{"device_code", "device-code-" + std::to_string(authorizations_)},
                                  {"user_code", doc_.value("user_code", "WDJB-MJHT")},
                                  {"verification_uri", "http://127.0.0.1/activate"},
                                  {"expires_in", 900},
                                  {"interval", 1}});
    }

    Answer token(const RecordedRequest& r) {
        std::lock_guard lock(mutex_);
        // A refresh is named by its grant type; another value, or none, counts as a poll of the
        // device flow.
        const std::string grant = form_value(r.body, "grant_type");
        if (grant == "refresh_token") {
            const auto found = refresh_tokens_.find(form_value(r.body, "refresh_token"));
            if (found == refresh_tokens_.end()) return Answer::oauth_error(400, "invalid_grant");
            ++refreshes_;
            return issue(found->second);
        }
        // Counted before the approval is looked at, so polls that are still pending show in the
        // state.
        ++device_polls_;
        if (!approved_) return Answer::oauth_error(400, "authorization_pending");
        // One approval pairs one installation; the n-th pairing gets the n-th company.
        approved_ = false;
        // With two companies the pairings get index 0, 1, 0 and so on. The list must hold at least
        // one company, since its size is the divisor.
        return issue(paired_++ % companies().size());
    }

    // Under the lock.
    Answer issue(std::size_t company) {
        ++issued_;
        const std::string access = "access-" + std::to_string(issued_);
        const std::string refresh = "refresh-" + std::to_string(issued_);
        access_tokens_[access] = company;
        refresh_tokens_[refresh] = company;
        return Answer::json(200, {{"access_token", access},
                                  {"refresh_token", refresh},
                                  {"expires_in", 3600},
                                  {"token_type", "Bearer"},
                                  {"client_id", "practice-client"}});
    }

    bool authorised(const RecordedRequest& r) {
        const auto header = r.header("Authorization");
        std::lock_guard lock(mutex_);
        // Refused requests count as well. "Bearer " is seven characters long, and the prefix test
        // comes first so that substr(7) stays within the text.
        ++resource_requests_;
        return header && header->starts_with("Bearer ") && access_tokens_.contains(header->substr(7));
    }

    // "companies", else the one "company".
    json companies() const {
        if (doc_.contains("companies")) return doc_["companies"];
        return json::array({doc_.value("company", json{{"uuid", "c-praxis"}, {"name", "Praxis am Markt"}})});
    }

    // Under the lock: the company of the request's token.
    json company_of(const RecordedRequest& r) const {
        const auto header = r.header("Authorization");
        // substr(7) relies on authorised() having let the request through. A token not found falls
        // back to the first company.
        const auto found = header ? access_tokens_.find(header->substr(7)) : access_tokens_.end();
        return companies()[found == access_tokens_.end() ? 0 : found->second];
    }

    Answer me(const RecordedRequest& r) {
        std::lock_guard lock(mutex_);
        return Answer::data({{"company", company_of(r)},
                             {"device", doc_.value("device", json{{"id", 1}, {"name", "Empfang"}})},
                             {"connected_since", 1'766'000'000},
                             {"last_seen_at", now_ms() / 1000}});
    }

    Answer hello(const RecordedRequest& r) {
        std::lock_guard lock(mutex_);
        // With exceptions off, a malformed body becomes a discarded value instead of an error; it
        // still counts as a hello, and release() passes over it as it is no object.
        hellos_.push_back(json::parse(r.body, nullptr, false));
        return Answer::data({{"company", company_of(r)}, {"ok", true}});
    }

    // Under the lock: the open jobs of the company (of every company when none is given).
    json open_jobs(const json& company = json()) const {
        json list = json::array();
        if (!released_) return list;
        for (const auto& id : order_) {
            const auto s = statuses_.find(id);
            // The last report alone decides: after "uploaded" the job is gone, yet a later report
            // with a non-final text would bring it back.
            if (s != statuses_.end() && !s->second.empty() && final_status(s->second.back())) continue;
            const json& job = jobs_.at(id);
            if (company.is_object() && job.contains("company") && job["company"] != company["uuid"]) continue;
            list.push_back({{"job_id", id}, {"payload", jobs_.at(id).at("payload")}});
        }
        return list;
    }

    Answer open_list(const RecordedRequest& r) {
        std::lock_guard lock(mutex_);
        return Answer::data({{"jobs", open_jobs(company_of(r))}});
    }

    Answer report(const std::string& id, const RecordedRequest& r) {
        std::lock_guard lock(mutex_);
        const json body = json::parse(r.body, nullptr, false);
        if (!body.is_object() || !body.contains("status") || !body["status"].is_string()) {
            return Answer::json(422, {{"error", "invalid_status"}});
        }
        statuses_[id].push_back(body["status"].get<std::string>());
        // The answer carries the list as it is after this report, so a final status already takes
        // the job out of it.
        return Answer::data({{"jobs", open_jobs(company_of(r))}});
    }

    // A job names its device as the cloud's user picked it: "@<name>" is the id of the device of
    // that name in the program's hellos. The release fails while one of them is not known yet.
    Answer release() {
        std::lock_guard lock(mutex_);
        // Each account's hello lists the devices shared with it; the newest mention of a name wins.
        std::map<std::string, std::string> ids;
        for (const auto& hello : hellos_) {
            if (!hello.is_object() || !hello.contains("devices")) continue;
            for (const auto& d : hello["devices"]) {
                if (d.is_object() && d.contains("name") && d.contains("id")) ids[d["name"]] = d["id"];
            }
        }
        // Two passes over the jobs: the first only looks for unknown names, the second writes. A
        // 409 thus leaves every payload as it was, and the test can release again after the next
        // hello.
        for (auto& [id, job] : jobs_) {
            json& payload = job["payload"];
            if (!payload.contains("device_id") || !payload["device_id"].is_string()) continue;
            const std::string named = payload["device_id"];
            if (!named.starts_with("@")) continue;
            const auto found = ids.find(named.substr(1));
            if (found == ids.end())
                return Answer::json(409, {{"error", "unknown_device"}, {"device", named.substr(1)}});
        }
        for (auto& [id, job] : jobs_) {
            json& payload = job["payload"];
            if (payload.contains("device_id") && payload["device_id"].is_string() &&
                payload["device_id"].get<std::string>().starts_with("@")) {
                // With the name "Spiro" and the id "d-7" in a hello, "@Spiro" becomes "d-7".
                payload["device_id"] = ids[payload["device_id"].get<std::string>().substr(1)];
            }
        }
        released_ = true;
        return Answer::json(200, {{"released", order_.size()}});
    }

    Answer lookup(const RecordedRequest& r) {
        std::lock_guard lock(mutex_);
        const std::string number = form_value(r.query, "customer_number");
        const json customers = doc_.value("customers", json::object());
        if (customers.contains(number)) return Answer::data({{"customer", customers[number]}});
        return Answer::data({{"customer", nullptr}, {"reason", "nicht gefunden"}});
    }

    // The customers the search knows: those of the document, then one for each patient of the jobs
    // whom no customer number of the document names. The lookup does not find those, so their
    // results stay open and can be assigned by hand after a search by name.
    // Each with the number it is known under.
    std::vector<std::pair<std::string, json>> searchable() const {
        std::vector<std::pair<std::string, json>> out;
        const json customers = doc_.value("customers", json::object());
        for (const auto& [number, customer] : customers.items()) out.emplace_back(number, customer);
        for (const auto& id : order_) {
            const json& payload = jobs_.at(id)["payload"];
            if (!payload.contains("patient") || !payload["patient"].is_object()) continue;
            const json& patient = payload["patient"];
            const std::string number = patient.value("nummer", "");
            // Left out when the document knows the number, since the customer is already in the
            // list, or when there is none to search by.
            if (number.empty() || customers.contains(number)) continue;
            const bool listed = std::any_of(out.begin(), out.end(), [&](const auto& c) { return c.first == number; });
            if (listed) continue;
            // Patient number 4711 gives the id "k-name-4711". customer_number is null, so only the
            // pair's first half carries the number for the search.
            out.emplace_back(number, json{{"id", "k-name-" + number},
                                          {"customer_number", nullptr},
                                          {"last_name", patient.value("name", "")},
                                          {"first_name", patient.value("vorname", "")},
                                          {"company_name", nullptr},
                                          {"birthdate", nullptr},
                                          {"record_url", "http://127.0.0.1/kunden/k-name-" + number}});
        }
        return out;
    }

    // GET customers/search?q=...: `data` is the array of the customers whose name, company or number
    // (also the number the document keys them by) holds the text (letters of A to Z without regard to case).
    Answer search(const RecordedRequest& r) {
        // Works byte by byte on A to Z, so an umlaut matches only in the same case.
        const auto lower = [](std::string text) {
            for (char& c : text) {
                if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            }
            return text;
        };
        // A missing or empty q matches everybody, since find of an empty text succeeds at 0.
        const std::string q = lower(form_value(r.query, "q"));
        std::lock_guard lock(mutex_);
        const auto text_of = [](const json& customer, const char* key) {
            return customer.contains(key) && customer[key].is_string() ? customer[key].get<std::string>()
                                                                       : std::string();
        };
        json hits = json::array();
        for (const auto& [number, customer] : searchable()) {
            const std::string first = text_of(customer, "first_name");
            const std::string last = text_of(customer, "last_name");
            // Both orders of the name are in, so "max muster" and "muster max" hit alike; the line
            // breaks keep a one-line search from matching across two fields.
            const std::string haystack =
                lower(last + " " + first + "\n" + first + " " + last + "\n" + text_of(customer, "company_name") + "\n" +
                      text_of(customer, "customer_number") + "\n" + number);
            if (haystack.find(q) != std::string::npos) hits.push_back(customer);
        }
        return Answer::data(hits);
    }

    Answer upload(const RecordedRequest& r) {
        // Time and parts are taken before the lock, so a large upload does not hold up other
        // handlers.
        const std::int64_t at = now_ms();
        json record{{"at_ms", at}, {"parts", json::array()}};
        for (const auto& part : r.parts()) {
            if (part.name == "meta") {
                record["meta"] = json::parse(part.data, nullptr, false);
            } else {
                record["parts"].push_back({{"name", part.name},
                                           {"filename", part.filename ? json(*part.filename) : json()},
                                           {"size", part.data.size()}});
            }
        }
        std::lock_guard lock(mutex_);
        uploads_.push_back(std::move(record));
        return Answer::data({{"skipped", json::array()}});
    }

    // What a test can ask about, read at one moment under the lock. The open count spans all
    // companies, as open_jobs() is given none, and each status list runs from oldest to latest.
    Answer state() {
        std::lock_guard lock(mutex_);
        json statuses = json::object();
        for (const auto& [id, list] : statuses_) statuses[id] = list;
        // An approval is used up by the next pairing, so this shows only one still waiting.
        return Answer::json(200, {{"approved", approved_},
                                  {"released", released_},
                                  {"authorizations", authorizations_},
                                  {"device_polls", device_polls_},
                                  {"refreshes", refreshes_},
                                  {"resource_requests", resource_requests_},
                                  {"hellos", hellos_.size()},
                                  {"last_hello", hellos_.empty() ? json() : hellos_.back()},
                                  {"statuses", statuses},
                                  {"open", open_jobs().size()},
                                  {"uploads", uploads_},
                                  {"manifest_requests", manifest_requests_},
                                  {"package_requests", package_requests_}});
    }

    const json doc_;
    std::vector<std::string> order_;
    std::map<std::string, json> jobs_;

    std::mutex mutex_;
    bool approved_ = false;
    bool released_ = false;
    int authorizations_ = 0;
    int device_polls_ = 0;
    int refreshes_ = 0;
    int issued_ = 0;
    std::size_t paired_ = 0;
    int resource_requests_ = 0;
    int manifest_requests_ = 0;
    int package_requests_ = 0;
    std::map<std::string, std::size_t> access_tokens_;  // token -> index of its company
    std::map<std::string, std::size_t> refresh_tokens_;
    std::vector<json> hellos_;
    // Job id to its reports, oldest first; a job without a report has no entry.
    std::map<std::string, std::vector<std::string>> statuses_;
    std::vector<json> uploads_;
};

}  // namespace

void serve_practice(FakeCloud& cloud, const nlohmann::json& practice) {
    // Shared, because the local pointer ends with this function and only the copies held by the
    // handlers keep the state alive.
    auto state = std::make_shared<Practice>(practice);
    state->install(cloud, state);
}

}  // namespace fake_cloud
