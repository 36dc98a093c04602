// A scripted fake Velmor cloud on 127.0.0.1, to try the program against by hand and to drive it in
// end-to-end tests: point VELMOR_BASE_URL at the address it prints.
//
//   fake_cloud --script answers.json [--port 8080]
//   fake_cloud --practice practice.json [--port 8080]
//
// The script's form is FakeCloud::load_script's (tests/support/include/test_support/fake_cloud.hpp);
// a practice is a stateful account with control endpoints for a test (practice.hpp).
// Every request is printed as one line "METHOD path" as it arrives. SIGINT or SIGTERM ends it.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>

#include "practice.hpp"
#include "test_support/fake_cloud.hpp"

int main(int argc, char** argv) {
    std::string script_path;
    std::string practice_path;
    int port = 0;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string flag = argv[i];
        if (flag == "--script") {
            script_path = argv[i + 1];
        } else if (flag == "--practice") {
            practice_path = argv[i + 1];
        } else if (flag == "--port") {
            port = std::atoi(argv[i + 1]);
        } else {
            std::cerr << "unknown option " << flag << "\n";
            return 2;
        }
    }
    if (script_path.empty() == practice_path.empty()) {
        std::cerr << "usage: fake_cloud (--script answers.json | --practice practice.json) [--port N]\n";
        return 2;
    }

    // Block the stop signals before any thread starts, so that only sigwait below receives them.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    try {
        const std::string& path = script_path.empty() ? practice_path : script_path;
        std::ifstream in(path);
        if (!in) {
            std::cerr << "cannot read " << path << "\n";
            return 1;
        }
        const auto document = nlohmann::json::parse(in);
        fake_cloud::FakeCloud cloud(port);
        if (script_path.empty()) {
            fake_cloud::serve_practice(cloud, document);
        } else {
            cloud.load_script(document);
        }
        cloud.on_request(
            [](const fake_cloud::RecordedRequest& r) { std::cout << r.method << ' ' << r.path << std::endl; });
        std::cout << "Fake-Cloud: " << cloud.base_url() << std::endl;
        int received = 0;
        sigwait(&stop, &received);
    } catch (const std::exception& e) {
        std::cerr << "fake_cloud: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
