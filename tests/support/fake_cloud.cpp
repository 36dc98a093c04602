#include "test_support/fake_cloud.hpp"

#include <gtest/gtest.h>
#include <httplib.h>
#ifndef _WIN32
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include <algorithm>
#include <atomic>
#include <cctype>
#include <stdexcept>

namespace fake_cloud {

namespace {

// Carries a form's Content-Type from the pre-routing hook to Impl::next, which logs it under its
// real name again.
constexpr const char* kFormTypeAside = "X-Fake-Cloud-Form-Type";

// Header names match without regard to case. The casts matter because tolower is undefined for
// negative char values.
bool same_name(const std::string& a, const std::string& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

int port_of(const sockaddr_storage& addr) {
    if (addr.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(addr).sin_port);
    if (addr.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(addr).sin6_port);
    // Matches no real port, so sockets of other families are passed over.
    return -1;
}

// Drops the server's connection to a client without an answer. httplib does not hand the socket to
// a handler, so it is found by its two ports; shutting it down (not closing it) leaves the
// descriptor to httplib, which closes it when its write fails.
void drop_connection(int local_port, int remote_port) {
#ifdef _WIN32
    // Sockets are handles there: multiples of 4.
    constexpr int kFirst = 4, kLast = 1 << 16, kStep = 4;
    constexpr int kShutBoth = SD_BOTH;
    using SockLen = int;
    const auto option = [](const linger& l) { return reinterpret_cast<const char*>(&l); };
#else
    constexpr int kFirst = 3, kLast = 4096, kStep = 1;
    constexpr int kShutBoth = SHUT_RDWR;
    using SockLen = socklen_t;
    const auto option = [](const linger& l) { return &l; };
#endif
    // Tries every possible descriptor in the range: getsockname fails on what is not a socket, and
    // getpeername on a listening one.
    for (int fd = kFirst; fd < kLast; fd += kStep) {
        sockaddr_storage local{}, peer{};
        SockLen len = sizeof local;
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) continue;
        len = sizeof peer;
        if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) continue;
        // When the client runs in this same process, both ends are found here with their ports
        // swapped: 5000/40000 on the server's side, 40000/5000 on the client's. Comparing in this
        // order picks the server's end.
        if (port_of(local) == local_port && port_of(peer) == remote_port) {
            // Linger switched on with zero seconds makes the later close reset the connection
            // instead of ending it in an orderly way.
            linger hard{1, 0};
            setsockopt(fd, SOL_SOCKET, SO_LINGER, option(hard), sizeof hard);
            shutdown(fd, kShutBoth);
            return;
        }
    }
}

Answer::Mode mode_named(const std::string& name) {
    if (name == "normal") return Answer::Mode::Normal;
    if (name == "endless") return Answer::Mode::EndlessBody;
    if (name == "hang") return Answer::Mode::Hang;
    if (name == "drop") return Answer::Mode::Drop;
    if (name == "cut") return Answer::Mode::CutBody;
    // A misspelt mode stops the loading of the script instead of passing as a normal answer.
    throw std::invalid_argument("unknown answer mode: " + name);
}

Answer answer_from_json(const nlohmann::json& j) {
    if (!j.is_object()) throw std::invalid_argument("an answer must be an object");
    Answer a;
    a.status = j.value("status", 200);
    // "json" wins over "body" and "content_type", which are then not read, and the content type
    // keeps the default of Answer.
    if (j.contains("json")) {
        a.body = j.at("json").dump();
    } else {
        a.body = j.value("body", std::string());
        a.content_type = j.value("content_type", std::string("text/plain"));
    }
    if (j.contains("headers")) {
        for (const auto& [name, value] : j.at("headers").items())
            a.headers.emplace_back(name, value.get<std::string>());
    }
    a.mode = mode_named(j.value("mode", std::string("normal")));
    a.held = j.value("held", false);
    return a;
}

// An answer that misbehaves in the way `mode` names.
Answer in_mode(Answer::Mode mode) {
    Answer a;
    a.mode = mode;
    return a;
}

}  // namespace

std::string resource_path(const std::string& resource) { return "/api/oauth/v2/resource/daveziz/" + resource; }

Answer Answer::json(int status, const nlohmann::json& body) {
    Answer a;
    a.status = status;
    a.body = body.dump();
    return a;
}
Answer Answer::text(int status, std::string body, std::string content_type) {
    Answer a;
    a.status = status;
    a.body = std::move(body);
    a.content_type = std::move(content_type);
    return a;
}
// The double braces build an object with one member: data [1,2] is sent as {"data":[1,2]}.
Answer Answer::data(const nlohmann::json& data) { return json(200, {{"data", data}}); }
Answer Answer::oauth_error(int status, const std::string& code) { return json(status, {{"error", code}}); }
Answer Answer::redirect(int status, std::string location) {
    Answer a = text(status, "");
    a.headers.emplace_back("Location", std::move(location));
    return a;
}
Answer Answer::endless_body() { return in_mode(Mode::EndlessBody); }
Answer Answer::hang() { return in_mode(Mode::Hang); }
Answer Answer::drop() { return in_mode(Mode::Drop); }
Answer Answer::cut_body() { return in_mode(Mode::CutBody); }
// Callable on a temporary only, as in Answer::text(200, "x").hold(), so the answer can be moved
// out instead of copied.
Answer Answer::hold() && {
    held = true;
    return std::move(*this);
}

std::optional<std::string> RecordedRequest::header(const std::string& name) const {
    for (const auto& [n, v] : headers) {
        // With a repeated header the first one counts.
        if (same_name(n, name)) return v;
    }
    return std::nullopt;
}

// Takes the raw body apart strictly, since the tests check what was really sent. A request that is
// not multipart gives an empty list quietly; a malformed body also records a test failure.
std::vector<ReceivedPart> RecordedRequest::parts() const {
    std::vector<ReceivedPart> out;
    const auto type = header("Content-Type");
    const std::string marker = "boundary=";
    if (!type || type->rfind("multipart/form-data", 0) != 0 || type->find(marker) == std::string::npos) return out;
    // The rest of the header value is taken as the boundary, so it has to come last and without
    // quotes: boundary=abc gives the delimiter --abc.
    const std::string delimiter = "--" + type->substr(type->find(marker) + marker.size());
    auto fail = [&](const char* why) {
        ADD_FAILURE() << "multipart body not well formed: " << why;
        return std::vector<ReceivedPart>{};
    };
    if (body.rfind(delimiter + "\r\n", 0) != 0) return fail("does not start with the boundary");
    // Skips the first delimiter and its CRLF. From here on `at` stands at the first header of a
    // part.
    std::size_t at = delimiter.size() + 2;
    for (;;) {
        const std::size_t head_end = body.find("\r\n\r\n", at);
        if (head_end == std::string::npos) return fail("headers without end");
        ReceivedPart part;
        for (std::size_t line = at; line < head_end;) {
            std::size_t eol = body.find("\r\n", line);
            // The last header line ends at head_end itself, as its CRLF is the first half of the
            // blank line; `line` then becomes head_end + 2 and the loop stops.
            if (eol == std::string::npos || eol > head_end) eol = head_end;
            const std::string text = body.substr(line, eol - line);
            const auto colon = text.find(": ");
            if (colon == std::string::npos) return fail("header line without a colon");
            part.headers.emplace_back(text.substr(0, colon), text.substr(colon + 2));
            line = eol + 2;
        }
        for (const auto& [name, value] : part.headers) {
            if (!same_name(name, "Content-Disposition")) continue;
            auto quoted = [&value](const std::string& key) -> std::optional<std::string> {
                // The leading "; " keeps a search for name from matching inside filename.
                const auto from = value.find("; " + key + "=\"");
                if (from == std::string::npos) return std::nullopt;
                // The 4 counts the semicolon, the space, the '=' and the opening quote: for name
                // the value starts 4 + 4 = 8 characters on.
                const auto begin = from + key.size() + 4;
                const auto end = value.find('"', begin);
                if (end == std::string::npos) return std::nullopt;
                return value.substr(begin, end - begin);
            };
            part.name = quoted("name").value_or("");
            part.filename = quoted("filename");
        }
        // The CRLF before a boundary belongs to the boundary, not to the data. An empty part
        // therefore has this text right after its blank line, at head_end + 4.
        const std::string next = "\r\n" + delimiter;
        const std::size_t data_end = body.find(next, head_end + 4);
        if (data_end == std::string::npos) return fail("part without a closing boundary");
        part.data = body.substr(head_end + 4, data_end - head_end - 4);
        out.push_back(std::move(part));
        at = data_end + next.size();
        // The closing boundary must be the very end of the body; text after it falls through to
        // the failure below.
        if (body.compare(at, 4, "--\r\n") == 0 && at + 4 == body.size()) return out;
        if (body.compare(at, 2, "\r\n") != 0) return fail("boundary followed by neither CRLF nor --");
        at += 2;
    }
}

// The state behind a FakeCloud. Everything below the mutex is read and written under it, as
// handlers for several connections can run at once.
struct FakeCloud::Impl {
    httplib::Server server;
    std::thread thread;

    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    // Keyed by method and path without the query. A key is in scripts or in responders, not in
    // both: script() and respond() each erase the other's entry.
    std::map<std::pair<std::string, std::string>, std::vector<Answer>> scripts;
    std::map<std::pair<std::string, std::string>, Responder> responders;
    // How many answers an endpoint has given since it was last scripted.
    std::map<std::pair<std::string, std::string>, std::size_t> served;
    std::vector<RecordedRequest> log;
    bool released = false;
    bool stopping = false;
    std::function<void(const RecordedRequest&)> observer;

    // The next answer of the endpoint, and logs the request.
    std::optional<Answer> next(const httplib::Request& req, std::string body) {
        RecordedRequest r;
        r.method = req.method;
        r.path = req.path;
        // req.path comes without the query, so it is cut from the raw target: /a?x=1 is logged as
        // path /a and query x=1.
        if (auto q = req.target.find('?'); q != std::string::npos) r.query = req.target.substr(q + 1);
        for (const auto& [n, v] : req.headers) r.headers.emplace_back(n == kFormTypeAside ? "Content-Type" : n, v);
        r.body = std::move(body);
        std::lock_guard lock(mutex);
        // Runs before the request is logged, so wait_for cannot count a request that the observer
        // has not finished with. The observer and the responder below run under the mutex and must
        // not call FakeCloud methods that lock it, or they would block for good.
        if (observer) observer(r);
        log.push_back(r);
        changed.notify_all();
        if (auto f = responders.find({req.method, req.path}); f != responders.end()) return f->second(r);
        auto it = scripts.find({req.method, req.path});
        if (it == scripts.end() || it->second.empty()) return std::nullopt;
        std::size_t& n = served[it->first];
        // The last answer repeats: with two answers, requests one to four get index 0, 1, 1, 1. An
        // empty script counts as none and was handled above.
        const Answer& a = it->second[std::min(n, it->second.size() - 1)];
        ++n;
        return a;
    }

    // Waits until released (or stopping); false when stopping.
    bool wait_released(bool for_ever) {
        std::unique_lock lock(mutex);
        // for_ever makes the wait deaf to release(), so that a hanging answer ends with the
        // destructor alone.
        changed.wait(lock, [&] { return stopping || (!for_ever && released); });
        return !stopping;
    }

    void handle(const httplib::Request& req, httplib::Response& res, std::string body) {
        auto answer = next(req, std::move(body));
        if (!answer) {
            res.status = 404;
            res.set_content(R"({"error":"not_scripted"})", "application/json");
            return;
        }
        // The request is already logged at this point, so a test can wait for it with wait_for and
        // then call release(). Once released, later held answers pass without waiting.
        if (answer->held && !wait_released(false)) return;
        res.status = answer->status;
        for (const auto& [n, v] : answer->headers) res.set_header(n, v);
        switch (answer->mode) {
            case Answer::Mode::Normal: res.set_content(answer->body, answer->content_type); return;
            case Answer::Mode::Hang: wait_released(true); return;
            case Answer::Mode::Drop: drop_connection(req.local_port, req.remote_port); return;
            case Answer::Mode::EndlessBody:
                res.set_chunked_content_provider(answer->content_type, [this](std::size_t, httplib::DataSink& sink) {
                    // Shared by every endless answer, so that a long run does not build the 64 KiB
                    // again each time.
                    static const std::string chunk(64 * 1024, ' ');
                    {
                        // The mutex is held for this check alone: the write can block on a slow
                        // client and would stall every other request.
                        std::lock_guard lock(mutex);
                        if (stopping) return false;
                    }
                    return sink.write(chunk.data(), chunk.size());
                });
                return;
            case Answer::Mode::CutBody:
                // The head promises 1000 bytes, so the client can tell that the body was cut
                // short.
                res.set_content_provider(1000, answer->content_type,
                                         [](std::size_t, std::size_t, httplib::DataSink& sink) {
                                             sink.write("{\"data\":", 8);
                                             return false;  // closes the connection with 992 bytes still owed
                                         });
                return;
        }
    }
};

FakeCloud::FakeCloud(int port) : impl_(std::make_unique<Impl>()) {
    auto& server = impl_->server;
    // Idle keep-alive connections must not hold up the destructor for long.
    server.set_keep_alive_timeout(1);
    // httplib writes an answer's head and body apart; with Nagle's rule on, the body waits for the
    // client's delayed ACK of the head (about 40 ms on loopback) on every kept-alive connection,
    // which would make the fake cloud, not the program, the slowest part of any upload.
    server.set_tcp_nodelay(true);
    // The raw pointer stays valid because Impl owns the server, and the destructor joins its
    // thread before Impl goes.
    auto handler = [impl = impl_.get()](const httplib::Request& req, httplib::Response& res) {
        impl->handle(req, res, req.body);
    };
    // httplib takes a multipart form apart and leaves the body empty, also for a content reader;
    // the tests need the raw bytes. So before routing, the form's Content-Type is moved aside (the
    // body is then read as it is) and put back when the request is logged. The request object is
    // httplib's own non-const one, handed to this hook as const only.
    server.set_pre_routing_handler([](const httplib::Request& req, httplib::Response&) {
        auto& headers = const_cast<httplib::Headers&>(req.headers);
        if (auto it = headers.find("Content-Type"); it != headers.end() && it->second.rfind("multipart/", 0) == 0) {
            headers.emplace(kFormTypeAside, it->second);
            headers.erase(it);
        }
        return httplib::Server::HandlerResponse::Unhandled;
    });
    // One handler takes every path for these four methods; what is not scripted gets the 404 from
    // Impl::handle.
    server.Get(".*", handler);
    server.Post(".*", handler);
    server.Put(".*", handler);
    server.Delete(".*", handler);
    // Port 0 lets the system choose a free one; a fixed port that is taken gives -1 and the
    // exception below. Binding comes before the thread, so base_url() has its port as soon as the
    // constructor returns.
    port_ = port == 0 ? server.bind_to_any_port("127.0.0.1") : (server.bind_to_port("127.0.0.1", port) ? port : -1);
    if (port_ <= 0) throw std::runtime_error("fake cloud: cannot listen on 127.0.0.1");
    impl_->thread = std::thread([&server] { server.listen_after_bind(); });
    // A stop before the loop runs would be lost, and the destructor would wait for ever.
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// The order matters: handlers stuck in wait_released or in an endless body must see `stopping`
// first, because the server's loop waits for its handlers to finish and join() waits for that
// loop.
FakeCloud::~FakeCloud() {
    {
        std::lock_guard lock(impl_->mutex);
        impl_->stopping = true;
    }
    impl_->changed.notify_all();
    impl_->server.stop();
    impl_->thread.join();
}

std::string FakeCloud::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

// Replaces what the endpoint had and starts again at the first answer. The log is kept, so counts
// go on from before.
void FakeCloud::script(const std::string& method, const std::string& path, std::vector<Answer> answers) {
    std::lock_guard lock(impl_->mutex);
    impl_->responders.erase({method, path});
    impl_->scripts[{method, path}] = std::move(answers);
    impl_->served[{method, path}] = 0;
}

void FakeCloud::respond(const std::string& method, const std::string& path, Responder responder) {
    std::lock_guard lock(impl_->mutex);
    impl_->scripts.erase({method, path});
    impl_->responders[{method, path}] = std::move(responder);
}

// Routes are put in place one by one, so when a later one is malformed and throws, those before it
// stay scripted. A route without a method means GET.
void FakeCloud::load_script(const nlohmann::json& document) {
    if (!document.is_object() || !document.contains("routes") || !document.at("routes").is_array()) {
        throw std::invalid_argument("a script is an object with an array \"routes\"");
    }
    for (const auto& route : document.at("routes")) {
        if (!route.is_object() || !route.contains("path") || !route.contains("answers") ||
            !route.at("answers").is_array()) {
            throw std::invalid_argument("a route needs \"path\" and an array \"answers\"");
        }
        std::vector<Answer> answers;
        for (const auto& a : route.at("answers")) answers.push_back(answer_from_json(a));
        script(route.value("method", std::string("GET")), route.at("path").get<std::string>(), std::move(answers));
    }
}

// Returns a copy, since handlers may append to the log as soon as the lock is gone.
std::vector<RecordedRequest> FakeCloud::requests() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->log;
}

std::vector<RecordedRequest> FakeCloud::requests_to(const std::string& method, const std::string& path) const {
    std::vector<RecordedRequest> out;
    // requests() gave a copy, so its entries can be moved out without touching the log.
    for (auto& r : requests()) {
        if (r.method == method && r.path == path) out.push_back(std::move(r));
    }
    return out;
}

std::size_t FakeCloud::count(const std::string& method, const std::string& path) const {
    return requests_to(method, path).size();
}

// Counts from the start of the log, so n is a total and not a number of new requests: after two
// earlier ones, waiting for the next takes n = 3. Returns at once when n is already reached, and
// false when the limit passes first.
bool FakeCloud::wait_for(const std::string& method, const std::string& path, std::size_t n,
                         std::chrono::milliseconds limit) const {
    std::unique_lock lock(impl_->mutex);
    return impl_->changed.wait_for(lock, limit, [&] {
        return static_cast<std::size_t>(
                   std::count_if(impl_->log.begin(), impl_->log.end(),
                                 [&](const RecordedRequest& r) { return r.method == method && r.path == path; })) >= n;
    });
}

// Lets every held answer go, now and later: the flag is not set back. Hanging answers stay as they
// are.
void FakeCloud::release() {
    {
        std::lock_guard lock(impl_->mutex);
        impl_->released = true;
    }
    impl_->changed.notify_all();
}

// Replaces the earlier observer; an empty function switches it off. Requests already logged are
// not shown to the new one.
void FakeCloud::on_request(std::function<void(const RecordedRequest&)> observer) {
    std::lock_guard lock(impl_->mutex);
    impl_->observer = std::move(observer);
}

}  // namespace fake_cloud
