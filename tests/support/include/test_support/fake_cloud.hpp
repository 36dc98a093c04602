// A fake Velmor cloud for tests: a real HTTP server on 127.0.0.1 (plain http) that answers every
// path from a script and logs every request it receives.
//
// - `script(method, path, answers)` sets the answers of one endpoint, used in order; the last one
//   repeats. An endpoint without a script answers 404 {"error":"not_scripted"}.
// - An answer is a status with a body and headers, or one of the misbehaviours a client must
//   survive: a body that never ends, a hang (no answer until the server stops or the hold is
//   released), a connection dropped before any answer, an answer cut off in the middle of its body.
//   `held` answers wait until `release()` so that a test can line up concurrent callers.
// - `requests()` is the log of every request: method, path, raw query, headers and body, in the
//   order they arrived (a request is logged when it arrives, before it is answered). The body is the
//   raw bytes as sent, also for multipart forms (`RecordedRequest::parts()` splits those).
// - `load_script(json)` reads the same script from a JSON document (see fake_cloud.cpp), for the
//   standalone program that serves a scripted cloud on a port.
// - Destruction stops the server, ends every hang and joins its threads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace fake_cloud {

inline constexpr const char* kDeviceAuthorizationPath = "/api/oauth/v2/device_authorization";
inline constexpr const char* kTokenPath = "/api/oauth/v2/token";
// The path of a resource ("me", "customers/lookup", ...).
std::string resource_path(const std::string& resource);

struct Answer {
    enum class Mode { Normal, EndlessBody, Hang, Drop, CutBody };

    int status = 200;
    std::string body;
    std::string content_type = "application/json";
    std::vector<std::pair<std::string, std::string>> headers;
    Mode mode = Mode::Normal;
    bool held = false;  // wait for release() before answering

    static Answer json(int status, const nlohmann::json& body);
    static Answer text(int status, std::string body, std::string content_type = "text/plain");
    // {"data": data}
    static Answer data(const nlohmann::json& data);
    // {"error": code} with the status.
    static Answer oauth_error(int status, const std::string& code);
    static Answer redirect(int status, std::string location);
    static Answer endless_body();
    static Answer hang();
    static Answer drop();
    static Answer cut_body();
    Answer hold() &&;
};

// One part of a multipart/form-data body as it arrived.
struct ReceivedPart {
    std::vector<std::pair<std::string, std::string>> headers;  // in order, as sent
    std::string name;                                          // the raw text between the quotes
    std::optional<std::string> filename;                       // the same; none without one
    std::string data;
};

struct RecordedRequest {
    std::string method;
    std::string path;
    std::string query;  // raw, without "?"; empty when there is none
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    // The first header of that name (compared without case), or none.
    std::optional<std::string> header(const std::string& name) const;
    // The parts of a multipart/form-data body, split at the boundary of its Content-Type; empty
    // for any other body. A part that is not well formed fails the test.
    std::vector<ReceivedPart> parts() const;
};

class FakeCloud {
public:
    // Listens on 127.0.0.1 at `port` (0: a free port).
    explicit FakeCloud(int port = 0);
    ~FakeCloud();
    FakeCloud(const FakeCloud&) = delete;
    FakeCloud& operator=(const FakeCloud&) = delete;

    int port() const { return port_; }
    std::string base_url() const;

    void script(const std::string& method, const std::string& path, std::vector<Answer> answers);
    // A stateful endpoint: `responder` answers every request to it (on a server thread, under the
    // cloud's lock, so it must not call back into the cloud). It replaces a script of that endpoint.
    using Responder = std::function<Answer(const RecordedRequest&)>;
    void respond(const std::string& method, const std::string& path, Responder responder);
    // {"routes": [{"method": "POST", "path": "/api/oauth/v2/token", "answers": [answer, ...]}, ...]}
    // with an answer {"status": 200, "json": {...}} or {"body": "...", "content_type": "..."}, optional
    // "headers": {"Name": "value"}, "mode": "normal" | "endless" | "hang" | "drop" | "cut".
    // Throws std::invalid_argument for a document of another form.
    void load_script(const nlohmann::json& document);

    std::vector<RecordedRequest> requests() const;
    std::vector<RecordedRequest> requests_to(const std::string& method, const std::string& path) const;
    std::size_t count(const std::string& method, const std::string& path) const;
    // Blocks until `n` requests to the endpoint have arrived or `limit` passed; whether they did.
    bool wait_for(const std::string& method, const std::string& path, std::size_t n,
                  std::chrono::milliseconds limit = std::chrono::seconds(60)) const;
    // Lets every held answer go, now and later.
    void release();
    // Called (on a server thread) with every request as it arrives, after it is logged.
    void on_request(std::function<void(const RecordedRequest&)> observer);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    int port_ = 0;
};

}  // namespace fake_cloud
