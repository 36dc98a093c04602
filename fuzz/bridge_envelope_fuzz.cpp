// The page's messages from any bytes, through the bridge as the window hands them over: the first
// byte chooses the sending page (our own, a foreign one, one that only resembles ours), the rest is
// the message. Held to the envelope's contract: a parsed envelope has a positive id and object
// arguments; every Answer is sent at most once and always released, sent exactly when the message
// carried a usable id; a foreign page never reaches a command; a command's arguments are valid
// JSON whatever the message held. A breach ends the run.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "velmor_daveziz_lib/bridge/bridge.hpp"
#include "velmor_daveziz_lib/config/capabilities.hpp"

namespace {

namespace bridge = velmor_daveziz_lib::bridge;
namespace config = velmor_daveziz_lib::config;

constexpr std::string_view kOrigin = "velmor://localhost";
constexpr std::array<std::string_view, 3> kPages = {
    "velmor://localhost/index.html",
    "https://example.org/page",
    "velmor://localhost.example.org/",
};

[[noreturn]] void breach(const char* what) {
    std::fprintf(stderr, "%s\n", what);
    std::abort();
}

struct Counts {
    int sent = 0;
    int ended = 0;
    int dispatched = 0;
};

class CountingAnswer final : public bridge::Answer {
public:
    explicit CountingAnswer(Counts& counts) : counts_(counts) {}
    CountingAnswer(const CountingAnswer&) = delete;
    CountingAnswer& operator=(const CountingAnswer&) = delete;
    ~CountingAnswer() override { ++counts_.ended; }
    void send(const bridge::Outcome&) override { ++counts_.sent; }

private:
    Counts& counts_;
};

// Answers the one operation it knows, as the shell's dialogs do.
struct Plugins final : bridge::PluginHost {
    bool invoke(std::string_view operation, const nlohmann::json& args, const config::Scope*,
                const bridge::Reply& reply) override {
        if (operation != "plugin:dialog|open") return false;
        reply.ok(args.dump());
        return true;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view page = kPages[data[0] % kPages.size()];
    // In a buffer of its own exact size, so that a read beyond the text shows.
    const std::vector<char> bytes(data + 1, data + size);
    const std::string_view text(bytes.data(), bytes.size());

    const auto envelope = bridge::parse_envelope(text);
    if (envelope && (envelope->id == 0 || !envelope->args.is_object())) breach("an envelope without id or arguments");
    if (!envelope && envelope.error().id == std::uint64_t{0}) breach("a refused envelope with id 0");

    Counts counts;
    bridge::CommandTable commands;
    // dump() throws on text that is not UTF-8: the arguments must have come through the strict reader.
    commands.add_direct("echo", [&counts](const nlohmann::json& args) -> bridge::Outcome {
        ++counts.dispatched;
        return args.dump();
    });
    commands.add("drop", [&counts](const nlohmann::json&, const bridge::Reply&) { ++counts.dispatched; });
    Plugins plugins;
    // The window's thread is this one: a posted task runs at once.
    bridge::Bridge bridge(commands, plugins, config::grant_table(), std::string(kOrigin),
                          [](const std::function<void()>& task) { task(); });
    bridge.on_message(text, page, "main", std::make_unique<CountingAnswer>(counts));

    if (counts.ended != 1) breach("an Answer not released exactly once");
    if (counts.sent > 1) breach("an Answer sent twice");
    const bool usable_id = envelope.has_value() || envelope.error().id.has_value();
    const bool dropped = envelope && envelope->cmd == "drop" && counts.dispatched == 1;
    if (counts.sent != (usable_id && !dropped ? 1 : 0)) breach("a message answered other than its id says");
    if (page != kPages[0] && counts.dispatched != 0) breach("a foreign page reached a command");
    return 0;
}
