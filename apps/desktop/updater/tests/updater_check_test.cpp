// The check against the update server, the guarded check with download and staging, and the
// update-now command, all against a real server on 127.0.0.1.
#include <gtest/gtest.h>

#include <thread>

#include "update_fixture.hpp"
#include "velmor_daveziz_lib/updater/updater.hpp"

namespace {

namespace fs = std::filesystem;
using namespace velmor_daveziz_lib::updater;
using update_test::Harness;
using update_test::UpdateServer;

// Handed to the tests that call check() directly, since it takes its timeout as an argument; the
// run_check tests get their limits from the harness context instead.
constexpr std::chrono::milliseconds kTimeout{15'000};

using Answer = std::expected<std::optional<UpdateStatus>, std::string>;

// Wraps a status in both layers of Answer. The outer one tells success from an error text, the
// inner one tells a reported status from nullopt, which is what the command answers while another
// check is running.
Answer answer(UpdateStatus status) { return std::optional(std::move(status)); }

// Builds the two setting readers the update-now command calls. Both lambdas capture by copy, so
// they stay valid after the parameters are gone, and both succeed; readers that fail are written
// out in the test that needs them.
UpdatePreferences preferences(bool auto_update, std::string channel = "stable") {
    return {[auto_update] { return std::expected<bool, std::string>(auto_update); },
            [channel] { return std::expected<std::string, std::string>(channel); }};
}

// The URL is made in two steps: the channel goes in first, while {{target}} and {{arch}} stay as
// placeholders until resolve_endpoint_url fills them in. The expected text takes the architecture
// from build_arch() but spells out "linux", so it holds on any Linux machine the tests are built
// for.
TEST(UpdaterCheck, EndpointNamesChannelTargetAndArchitecture) {
    const std::string url = update_endpoint_url("https://updates.example", "beta");
    EXPECT_EQ(url, "https://updates.example/daveziz/pointer-beta-{{target}}-{{arch}}/current/latest.json");
    EXPECT_EQ(resolve_endpoint_url(url), "https://updates.example/daveziz/pointer-beta-linux-" +
                                             std::string(build_arch()) + "/current/latest.json");
}

TEST(UpdaterCheck, AnswersOfTheEndpoint) {
    Harness h;
    const std::string sig = h.key.sign("paket");
    const std::string path = UpdateServer::manifest_path("stable");
    struct Case {
        const char* name;
        UpdateServer::Answer answer;
        std::optional<std::string> offered;  // the version offered, when the check succeeds
        std::string error;                   // else the error text begins with this
    };
    // An empty error text marks a row where the check succeeds, and offered then decides between
    // an update and none. In a row with an error text, offered is not looked at.
    const Case cases[] = {
        {"no update", {204, ""}, std::nullopt, ""},
        {"newer, platforms form", {200, update_test::manifest("1.2.0", "https://x/p", sig)}, "1.2.0", ""},
        {"newer, top-level form", {200, update_test::manifest("1.2.0", "https://x/p", sig, false)}, "1.2.0", ""},
        {"same version", {200, update_test::manifest("1.0.0", "https://x/p", sig)}, std::nullopt, ""},
        {"older", {200, update_test::manifest("0.9.0", "https://x/p", sig)}, std::nullopt, ""},
        {"only build metadata newer", {200, update_test::manifest("1.0.0+7", "https://x/p", sig)}, "1.0.0+7", ""},
        // The signature is judged when a package is downloaded, so nothing newer is no update.
        {"same version, signature no Base64",
         {200, R"({"version":"1.0.0","url":"https://x/p","signature":"kein Base64!"})"},
         std::nullopt,
         ""},
        {"older, empty signature",
         {200, fmt::format(R"({{"version":"0.9.0","platforms":{{"{}":{{"url":"https://x/p","signature":""}}}}}})",
                           platform_key())},
         std::nullopt,
         ""},
        {"newer, signature no Base64",
         {200, R"({"version":"1.2.0","url":"https://x/p","signature":"kein Base64!"})"},
         "1.2.0",
         ""},
        {"server error", {500, "{}"}, std::nullopt, std::string(kBadReleaseJson)},
        {"missing manifest", {404, ""}, std::nullopt, std::string(kBadReleaseJson)},
        {"no url", {200, R"({"version":"1.2.0","signature":"eA=="})"}, std::nullopt, std::string(kUrlMissing)},
        {"no signature",
         {200, R"({"version":"1.2.0","url":"https://x/p"})"},
         std::nullopt,
         std::string(kSignatureMissing)},
        {"no entry for this platform",
         {200, R"({"version":"1.2.0","platforms":{"windows-x86_64":{"url":"https://x","signature":"eA=="}}})"},
         std::nullopt,
         "Das Update-Manifest bietet nichts für linux-"},
        {"key given twice",
         {200, R"({"version":"1.2.0","version":"1.3.0","url":"https://x/p","signature":"eA=="})"},
         std::nullopt,
         "Update-Manifest ist ungültig"},
        {"not JSON", {200, "<html>"}, std::nullopt, "Update-Manifest ist ungültig"},
        {"version no semantic version",
         {200, update_test::manifest("v2", "https://x/p", sig)},
         std::nullopt,
         "Update-Manifest nennt keine gültige Version"},
    };
    // All rows share one server and one path; each answer() call replaces the answer of the row
    // before.
    for (const auto& c : cases) {
        h.server.answer(path, c.answer);
        // The running version is 1.0.0 in every row: 1.2.0 is offered, 0.9.0 is not. Semantic
        // Versioning gives 1.0.0+7 the same precedence as 1.0.0, yet it has to be offered, so the
        // comparison must take build metadata into account.
        const auto result = check(h.stable_url(), "1.0.0", kTimeout);
        if (c.error.empty()) {
            // The text after << is evaluated when the assertion fails, which is the one case where
            // result holds an error to read. ASSERT also ends the test here, so the next line does
            // not dereference a failed result.
            ASSERT_TRUE(result) << c.name << ": " << result.error();
            // Reduces the offered status to its version, so that "1.2.0" or nullopt can be
            // compared with the row directly.
            EXPECT_EQ(result->has_value() ? std::optional((*result)->version) : std::nullopt, c.offered) << c.name;
        } else {
            ASSERT_FALSE(result) << c.name;
            // A prefix is enough because some messages go on with details that vary, such as the
            // architecture after "linux-" or the JSON parser's own words.
            EXPECT_TRUE(result.error().starts_with(c.error)) << c.name << ": " << result.error();
        }
    }
    // The comma expression sets the answer while the third argument is evaluated, which happens
    // before check() is entered. A new answer is needed because the last row left a manifest with
    // an invalid version at this path. The dereference moves the optional out of the temporary, so
    // offer owns its value.
    const auto offer =
        *check(h.stable_url(), "1.0.0",
               (h.server.answer(path, {200, update_test::manifest("1.2.0", "https://x/p", sig)}), kTimeout));
    EXPECT_EQ(offer->url, "https://x/p");
    // The offer carries the signature still in Base64, encoded over the whole signature file.
    // Decoding waits for the download, which is why a manifest with an unusable signature can
    // still be reported as an offer.
    EXPECT_EQ(offer->signature, minisign::encode_base64(update_test::bytes_of(sig)));
    EXPECT_EQ(offer->notes, "Fehlerbehebungen");
}

// Plain http goes only to a loopback host, decided on the host name as for every request of the
// program: names that merely start like one ("127.evil.example") or differ in case ("LOCALHOST")
// are refused before any connection, for the endpoint and for the package address a manifest names.
TEST(UpdaterCheck, RefusesAnythingButHttpsBeforeAnyRequest) {
    Harness h;
    const std::string port = h.server.base().substr(h.server.base().rfind(':') + 1);
    // The names that resemble a loopback host carry the port of the running server. If one of them
    // were let through and resolved to this machine, the request would show up in the server's
    // list.
    const std::vector<std::string> refused = {"http://updates.example",   "ftp://updates.example",
                                              "http://10.0.0.1",          "http://127.evil.example:" + port,
                                              "http://LOCALHOST:" + port, "http://127.0.0.1.evil.example:" + port};
    for (const auto& base : refused) {
        // Comparing with kInsecureEndpoint matters: a name that cannot be resolved would fail as
        // well, but with a different error, and would not show that the host rule refused it.
        const auto result = check(update_endpoint_url(base, "stable"), "1.0.0", kTimeout);
        ASSERT_FALSE(result) << base;
        EXPECT_EQ(result.error(), kInsecureEndpoint) << base;
    }
    // Text that is no URL at all has to fail with another error, so that a typing mistake is not
    // reported as a missing https.
    const auto not_url = check("kein url", "1.0.0", kTimeout);
    ASSERT_FALSE(not_url);
    EXPECT_NE(not_url.error(), kInsecureEndpoint);
    EXPECT_TRUE(h.server.requests().empty());

    // The counterpart to the refusals: plain http passes for localhost and for the server's own
    // address. The 204 makes the check succeed without an offer, so success here means that the
    // request really got through.
    for (const auto& base : {"http://localhost:" + port, h.server.base()}) {
        h.server.answer(UpdateServer::manifest_path("stable"), {204, ""});
        const auto result = check(update_endpoint_url(base, "stable"), "1.0.0", kTimeout);
        ASSERT_TRUE(result) << base << ": " << result.error();
        EXPECT_FALSE(result->has_value()) << base;
    }
}

// The manifest itself comes from an allowed address; it is the package address inside it that
// breaks the rule. So the check succeeds, and the refusal shows up as a failed download in the
// status.
TEST(UpdaterRunCheck, APackageAddressOutsideTheRuleIsNeverFetched) {
    const std::string plain_refused =
        "Update 1.2.0 konnte nicht geladen werden: HTTP-Anfrage fehlgeschlagen: "
        "Unverschlüsseltes HTTP ist nur für lokale Adressen erlaubt";
    for (const std::string host : {"LOCALHOST", "127.evil.example", "127.0.0.1.evil.example"}) {
        // A new harness for each host, so that the request list and the status hold nothing from
        // the host before.
        Harness h;
        const std::string port = h.server.base().substr(h.server.base().rfind(':') + 1);
        // The package is there to be fetched. Its absence from the request list therefore shows
        // that it was not asked for.
        h.server.answer("/packages/1.2.0.bin", {200, "paket", "application/octet-stream"});
        // The signature matches the served bytes, which leaves the address as the one reason to
        // refuse.
        h.server.answer(UpdateServer::manifest_path("stable"),
                        {200, update_test::manifest("1.2.0", "http://" + host + ":" + port + "/packages/1.2.0.bin",
                                                    h.key.sign("paket"))});
        // Done says that the manifest was fetched and judged. A download that fails afterwards is
        // reported through the status, not through the outcome's kind.
        EXPECT_EQ(run_check(h.ctx, h.stable_url(), "stable", true).kind, CheckOutcome::Done) << host;
        EXPECT_EQ(h.status.get(), (UpdateStatus{UpdateState::Failed, "1.2.0", plain_refused})) << host;
        EXPECT_EQ(h.server.requests(), std::vector<std::string>{UpdateServer::manifest_path("stable")}) << host;
        EXPECT_FALSE(read_staged(h.dir.path())) << host;
    }
}

TEST(UpdaterRunCheck, APackageLargerThanItsLimitIsNotStaged) {
    Harness h;
    // A copy of the context, so the lower limit applies to this call alone and h.ctx keeps its
    // own.
    auto ctx = h.ctx;
    // "paket" has 5 bytes, one more than allowed. The signature is valid, so the size is what
    // stops it.
    ctx.settings.download.max_bytes = 4;
    h.server.offer("stable", "1.2.0", "paket", h.key.sign("paket"));
    EXPECT_EQ(run_check(ctx, h.stable_url(), "stable", true).kind, CheckOutcome::Done);
    EXPECT_EQ(
        h.status.get(),
        (UpdateStatus{
            UpdateState::Failed, "1.2.0",
            "Update 1.2.0 konnte nicht geladen werden: HTTP-Anfrage fehlgeschlagen: Antwort größer als 4 Bytes"}));
    EXPECT_FALSE(read_staged(h.dir.path()));
}

// The whole path with downloading switched on: read the manifest, fetch the package, verify it,
// write the staged files, set the status to Ready and record one event.
TEST(UpdaterRunCheck, StagesANewerSignedPackage) {
    Harness h;
    h.server.offer("stable", "1.2.0", "paket-1.2.0", h.key.sign("paket-1.2.0"));
    const auto outcome = run_check(h.ctx, h.stable_url(), "stable", true);
    EXPECT_EQ(outcome.kind, CheckOutcome::Done);
    EXPECT_EQ(h.status.get(), (UpdateStatus{UpdateState::Ready, "1.2.0", std::nullopt}));
    EXPECT_EQ(test_support::read_file(staged_bin_path(h.dir.path())), "paket-1.2.0");
    const auto staged = read_staged(h.dir.path());
    ASSERT_TRUE(staged);
    EXPECT_EQ(staged->version, "1.2.0");
    EXPECT_EQ(staged->channel, "stable");
    // An exact number can be expected because the time is supplied through the context and not
    // read from the system clock.
    EXPECT_EQ(staged->staged_at, 1'700'000'000u);
    EXPECT_FALSE(staged->install_failed);
    // An event is compared as its kind, a colon and its text. The vector has one element, so a
    // second event would fail the test too.
    EXPECT_EQ(h.recorded(), std::vector<std::string>{
                                "update_staged: Update 1.2.0 liegt bereit und wird beim nächsten Start eingespielt"});
    EXPECT_FALSE(h.check_running.load());
}

TEST(UpdaterRunCheck, APackageThatDoesNotVerifyIsNeverStaged) {
    struct Case {
        const char* name;
        // A function rather than a string, because the signing key belongs to the harness, and
        // that is created anew for each row inside the loop.
        std::function<std::string(const Harness&)> signature;
        std::string reason;
    };
    // The first row has the right key id and fails at the signature itself. The second signs the
    // right bytes with the same key under another id and is refused all the same, so the id counts
    // on its own and not just as a hint.
    const Case cases[] = {
        {"signature of other bytes", [](const Harness& h) { return h.key.sign("anderes paket"); },
         "Signatur des Updates stimmt nicht"},
        {"foreign key id", [](const Harness& h) { return h.key.with_other_id().sign("paket"); },
         "Update ist mit einem fremden Schlüssel signiert"},
        {"foreign key", [](const Harness&) { return update_test::TestKey().sign("paket"); },
         "Update ist mit einem fremden Schlüssel signiert"},
    };
    for (const auto& c : cases) {
        Harness h;
        // An older package is staged first, so that the test can tell a download that was dropped
        // from one that damaged what was already there.
        h.stage("1.1.0", "alt");
        h.server.offer("stable", "1.2.0", "paket", c.signature(h));
        EXPECT_EQ(run_check(h.ctx, h.stable_url(), "stable", true).kind, CheckOutcome::Done) << c.name;
        // The same message goes into the status and, behind its kind, into the recorded event.
        const std::string message = "Update 1.2.0 konnte nicht geladen werden: " + c.reason;
        EXPECT_EQ(h.status.get(), (UpdateStatus{UpdateState::Failed, "1.2.0", message})) << c.name;
        EXPECT_EQ(h.recorded(), std::vector<std::string>{"update_download_failed: " + message}) << c.name;
        // What was staged before stays as it was.
        EXPECT_EQ(read_staged(h.dir.path())->version, "1.1.0") << c.name;
        EXPECT_EQ(test_support::read_file(staged_bin_path(h.dir.path())), "alt") << c.name;
    }
}

TEST(UpdaterRunCheck, ASignatureThatIsNoSignatureFileFailsTheDownloadBeforeItsRequest) {
    Harness h;
    h.stage("1.1.0", "alt");
    h.server.answer("/packages/1.2.0.bin", {200, "paket", "application/octet-stream"});
    // The manifest is written by hand so that its signature field can hold text that is not
    // Base64. The doubled braces are how fmt writes a literal brace.
    h.server.answer(UpdateServer::manifest_path("stable"),
                    {200, fmt::format(R"({{"version":"1.2.0","url":"{}","signature":"kein Base64!"}})",
                                      h.server.url("/packages/1.2.0.bin"))});
    EXPECT_EQ(run_check(h.ctx, h.stable_url(), "stable", true).kind, CheckOutcome::Done);
    const std::string message = "Update 1.2.0 konnte nicht geladen werden: Signaturdatei des Updates ist ungültig";
    EXPECT_EQ(h.status.get(), (UpdateStatus{UpdateState::Failed, "1.2.0", message}));
    EXPECT_EQ(h.recorded(), std::vector<std::string>{"update_download_failed: " + message});
    // The package is available, yet the manifest is the sole request: the signature has to be
    // decoded and parsed before the download starts, so nothing is transferred that could not be
    // verified afterwards.
    EXPECT_EQ(h.server.requests(), std::vector<std::string>{UpdateServer::manifest_path("stable")});
    EXPECT_EQ(read_staged(h.dir.path())->version, "1.1.0");
}

TEST(UpdaterRunCheck, APackageOfAnotherVersionThanOfferedIsNeverStaged) {
    Harness h;
    const test_support::TempDir dir;
    // The other tests stage plain text such as "paket", which no version could be read from. With
    // this installer in the context, the version of the package itself is held against the offered
    // one. dir is declared first and so outlives the installer.
    ProgramFileInstaller installer(dir / "velmor-daveziz", h.key.setting());
    const auto ctx = h.with_installer(installer);
    // Offered as newer than the running 1.0.0 only by its build metadata, but the program itself
    // is 1.0.0: staged, it would be installed at every start.
    const std::string same = update_test::program_package("1.0.0");
    // The bytes are correctly signed, so download and signature both pass. What remains is the
    // version, and 1.0.0 does not equal 1.0.0+2: build metadata counts in this comparison.
    h.server.offer("stable", "1.0.0+2", same, h.key.sign(same));
    EXPECT_EQ(run_check(ctx, h.stable_url(), "stable", true).kind, CheckOutcome::Done);
    const std::string message =
        "Update 1.0.0+2 konnte nicht geladen werden: Das Update-Paket ist Version 1.0.0, angeboten als 1.0.0+2";
    EXPECT_EQ(h.status.get(), (UpdateStatus{UpdateState::Failed, "1.0.0+2", message}));
    EXPECT_EQ(h.recorded(), std::vector<std::string>{"update_download_failed: " + message});
    EXPECT_FALSE(read_staged(h.dir.path()));

    // The program that is what it is offered as is staged.
    const std::string its_own = update_test::program_package("1.0.0+2");
    // The same version is offered again with other bytes. The refusal before must not be
    // remembered, since a failed download, unlike a failed installation, may be tried again.
    h.server.offer("stable", "1.0.0+2", its_own, h.key.sign(its_own));
    run_check(ctx, h.stable_url(), "stable", true);
    EXPECT_EQ(h.status.get(), (UpdateStatus{UpdateState::Ready, "1.0.0+2", std::nullopt}));
    EXPECT_EQ(test_support::read_file(staged_bin_path(h.dir.path())), its_own);
}

TEST(UpdaterRunCheck, DownloadAnsweredWithAnErrorStatusNamesIt) {
    Harness h;
    h.server.offer("stable", "1.2.0", "paket", h.key.sign("paket"));
    // Has to come after offer(), which also sets an answer for the package path; in the other
    // order the 404 would be replaced by the package.
    h.server.answer("/packages/1.2.0.bin", {404, "weg"});
    run_check(h.ctx, h.stable_url(), "stable", true);
    // The message carries code and reason of the HTTP status; the body "weg" does not appear in
    // it.
    const std::string message =
        "Update 1.2.0 konnte nicht geladen werden: `Download request failed with status: 404 Not Found`";
    EXPECT_EQ(h.status.get(), (UpdateStatus{UpdateState::Failed, "1.2.0", message}));
    EXPECT_EQ(h.recorded(), std::vector<std::string>{"update_download_failed: " + message});
}

TEST(UpdaterRunCheck, StagingFailureIsRecorded) {
    Harness h;
    // A plain file takes the name of the directory the staged files go into. Download and
    // signature check succeed, and the first step to fail is writing to disk.
    test_support::write_file(h.dir / "updates", "kein Verzeichnis");
    h.server.offer("stable", "1.2.0", "paket", h.key.sign("paket"));
    run_check(h.ctx, h.stable_url(), "stable", true);
    const auto status = h.status.get();
    EXPECT_EQ(status.state, UpdateState::Failed);
    ASSERT_TRUE(status.message);
    // What follows the prefix comes from the failed file operation, so it is not compared word for
    // word.
    EXPECT_TRUE(status.message->starts_with("Update 1.2.0 konnte nicht abgelegt werden: ")) << *status.message;
    // ASSERT, because the next line reads element 0.
    ASSERT_EQ(h.recorded().size(), 1u);
    EXPECT_EQ(h.recorded()[0], "update_stage_failed: " + *status.message);
}

TEST(UpdaterRunCheck, StatusWithoutDownloadComesFromTheStagedFiles) {
    struct Case {
        const char* name;
        std::optional<std::string> staged;  // version staged
        bool install_failed;
        bool offer;
        UpdateStatus expected;
    };
    const Case cases[] = {
        {"nothing staged, no offer", std::nullopt, false, false, {UpdateState::Idle, std::nullopt, std::nullopt}},
        {"nothing staged, offer", std::nullopt, false, true, {UpdateState::Available, "1.2.0", std::nullopt}},
        {"older staged, offer", "1.1.0", false, true, {UpdateState::Ready, "1.1.0", std::nullopt}},
        {"staged, no offer", "1.1.0", false, false, {UpdateState::Ready, "1.1.0", std::nullopt}},
        {"failed staged, offer",
         "1.1.0",
         true,
         true,
         {UpdateState::Failed, "1.1.0", "Update 1.1.0 konnte nicht eingespielt werden und wird nicht erneut geladen"}},
    };
    for (const auto& c : cases) {
        Harness h;
        // A row without a staged version leaves the data directory without staged files.
        if (c.staged) h.stage(*c.staged, "alt", c.install_failed);
        if (c.offer) {
            h.server.offer("stable", "1.2.0", "paket", h.key.sign("paket"));
        } else {
            h.server.answer(UpdateServer::manifest_path("stable"), {204, ""});
        }
        // The last argument switches the download off. The manifest is still fetched, which the
        // request count of 1 below confirms.
        EXPECT_EQ(run_check(h.ctx, h.stable_url(), "stable", false).kind, CheckOutcome::Done) << c.name;
        EXPECT_EQ(h.status.get(), c.expected) << c.name;
        EXPECT_TRUE(h.recorded().empty()) << c.name;
        EXPECT_EQ(h.server.requests().size(), 1u) << c.name;  // the manifest only
    }
}

TEST(UpdaterRunCheck, AVersionThatFailedToInstallIsNotFetchedAgain) {
    Harness h;
    // The version marked as failed is the very one offered. Without this stop, each check would
    // load the same package again only for it to fail again at installation.
    h.stage("1.2.0", "alt", true);
    h.server.offer("stable", "1.2.0", "paket", h.key.sign("paket"));
    run_check(h.ctx, h.stable_url(), "stable", true);
    EXPECT_EQ(h.status.get(),
              (UpdateStatus{UpdateState::Failed, "1.2.0",
                            "Update 1.2.0 konnte nicht eingespielt werden und wird nicht erneut geladen"}));
    EXPECT_EQ(h.server.requests(), std::vector<std::string>{UpdateServer::manifest_path("stable")});
    // The failure to install is not news at this point, so repeating it in the status records no
    // further event.
    EXPECT_TRUE(h.recorded().empty());

    // Another failed version, or the same one not failed, is fetched and staged afresh.
    for (const auto& [staged, failed] : {std::pair{"1.1.0", true}, std::pair{"1.2.0", false}}) {
        Harness g;
        g.stage(staged, "alt", failed);
        g.server.offer("stable", "1.2.0", "paket", g.key.sign("paket"));
        run_check(g.ctx, g.stable_url(), "stable", true);
        // staged_at is taken from the record under test, so the comparison covers the other three
        // fields. In the row with 1.1.0 it also shows that install_failed goes back to false with
        // the new package.
        EXPECT_EQ(read_staged(g.dir.path()),
                  (StagedUpdate{"1.2.0", "stable", read_staged(g.dir.path())->staged_at, false}));
        EXPECT_EQ(test_support::read_file(staged_bin_path(g.dir.path())), "paket");
        EXPECT_EQ(g.recorded().size(), 1u);
    }
}

TEST(UpdaterRunCheck, AFailedCheckLeavesTheStatusAndReleasesTheFlag) {
    Harness h;
    // Set by hand, with no staged files behind it. If the failed check worked the status out
    // afresh from disk, Ready would be lost.
    h.status.set({UpdateState::Ready, "1.1.0", std::nullopt});
    // A port nobody listens on: bound and closed again.
    const std::string dead = [] {
        // The returned string is built before s is destroyed, so it still names the address while
        // the port is already closed when run_check uses it.
        UpdateServer s;
        return s.base();
    }();
    const auto outcome = run_check(h.ctx, update_endpoint_url(dead, "stable"), "stable", true);
    ASSERT_EQ(outcome.kind, CheckOutcome::Failed);
    // German words for the cause, with the address; curl's English text stays in the log.
    EXPECT_EQ(outcome.error,
              "HTTP-Anfrage fehlgeschlagen: Server " + dead.substr(dead.find("//") + 2) + " nicht erreichbar");
    EXPECT_EQ(h.recorded(), std::vector<std::string>{"update_check_failed: " + outcome.error});
    EXPECT_EQ(h.status.get(), (UpdateStatus{UpdateState::Ready, "1.1.0", std::nullopt}));
    // The flag has to be released on the error path as well; left set, it would make later checks
    // answer Busy.
    EXPECT_FALSE(h.check_running.load());
}

TEST(UpdaterRunCheck, ASecondCheckWhileOneRunsIsBusyAtOnce) {
    Harness h;
    h.server.offer("stable", "1.2.0", "paket", h.key.sign("paket"));
    // Keeps the server from answering until release(), so the first check stays in progress for as
    // long as the test needs it.
    h.server.hold();
    // Written by the thread and read after join(), so the two accesses do not overlap.
    CheckOutcome first;
    std::thread running([&] { first = run_check(h.ctx, h.stable_url(), "stable", true); });
    // Once the request has arrived, the first check is certain to hold the flag. Without this wait
    // the second call could get there first and be the one that runs.
    ASSERT_TRUE(h.server.wait_for_requests(1));
    EXPECT_EQ(run_check(h.ctx, h.stable_url(), "stable", true).kind, CheckOutcome::Busy);
    // The command reports a running check as success without a status, not as an error.
    EXPECT_EQ(check_for_update_now(h.ctx, preferences(true), true), Answer(std::nullopt));
    // Before join(), since the thread is waiting for the answer held back here.
    h.server.release();
    running.join();
    EXPECT_EQ(first.kind, CheckOutcome::Done);
    EXPECT_EQ(h.recorded().size(), 1u);  // only the first one staged
    // Manifest and package of the first check; the two refused calls sent nothing.
    EXPECT_EQ(h.server.requests().size(), 2u);
    EXPECT_FALSE(h.check_running.load());
}

TEST(UpdaterCheckNow, AnswersByTheOutcome) {
    {
        Harness h;  // auto_update on stages even with download false
        h.server.offer("stable", "1.2.0", "paket", h.key.sign("paket"));
        // A download happens when either the setting or the argument asks for it: on with false
        // gives Ready, off with false gives Available, off with true gives Ready.
        EXPECT_EQ(check_for_update_now(h.ctx, preferences(true), false),
                  answer(UpdateStatus{UpdateState::Ready, "1.2.0", std::nullopt}));
    }
    {
        Harness h;  // auto_update off: only reported
        h.server.offer("stable", "1.2.0", "paket", h.key.sign("paket"));
        EXPECT_EQ(check_for_update_now(h.ctx, preferences(false), false),
                  answer(UpdateStatus{UpdateState::Available, "1.2.0", std::nullopt}));
        EXPECT_FALSE(read_staged(h.dir.path()));
        // ... and downloaded on request.
        EXPECT_EQ(check_for_update_now(h.ctx, preferences(false), true),
                  answer(UpdateStatus{UpdateState::Ready, "1.2.0", std::nullopt}));
    }
    {
        Harness h;  // the channel setting picks the endpoint
        h.server.offer("beta", "1.3.0-beta.1", "paket", h.key.sign("paket"));
        // The pre-release 1.3.0-beta.1 ranks below 1.3.0 but above the running 1.0.0, so it counts
        // as newer.
        EXPECT_EQ(check_for_update_now(h.ctx, preferences(false, "beta"), false),
                  answer(UpdateStatus{UpdateState::Available, "1.3.0-beta.1", std::nullopt}));
        EXPECT_EQ(h.server.requests(), std::vector<std::string>{UpdateServer::manifest_path("beta")});
    }
    {
        Harness h;  // nothing offered, nothing staged
        h.server.answer(UpdateServer::manifest_path("stable"), {204, ""});
        // A default status means Idle. It differs from the empty answer, which stands for a check
        // already running.
        EXPECT_EQ(check_for_update_now(h.ctx, preferences(true), true), answer(UpdateStatus{}));
    }
    {
        Harness h;  // a failed check is the command's error; the status stays
        h.server.answer(UpdateServer::manifest_path("stable"), {503, ""});
        EXPECT_EQ(check_for_update_now(h.ctx, preferences(true), true),
                  Answer(std::unexpected(std::string(kBadReleaseJson))));
        EXPECT_EQ(h.status.get(), UpdateStatus{});
    }
}

// Each of the two settings fails once while the other is readable, so neither can be skipped or
// replaced by a default. The reader's error text has to come back unchanged.
TEST(UpdaterCheckNow, UnreadableSettingsEndItBeforeAnyRequest) {
    Harness h;
    const UpdatePreferences no_channel{
        [] { return std::expected<bool, std::string>(true); },
        [] { return std::expected<std::string, std::string>(std::unexpected("I/O-Fehler: x")); }};
    const UpdatePreferences no_auto{[] { return std::expected<bool, std::string>(std::unexpected("JSON-Fehler: y")); },
                                    [] { return std::expected<std::string, std::string>("stable"); }};
    EXPECT_EQ(check_for_update_now(h.ctx, no_channel, true), Answer(std::unexpected(std::string("I/O-Fehler: x"))));
    EXPECT_EQ(check_for_update_now(h.ctx, no_auto, true), Answer(std::unexpected(std::string("JSON-Fehler: y"))));
    // The scheduled check hands nothing back here, so its effect is judged by what is absent: no
    // request, no event, and no flag left set.
    scheduled_check(h.ctx, no_channel);
    scheduled_check(h.ctx, no_auto);
    EXPECT_TRUE(h.server.requests().empty());
    EXPECT_TRUE(h.recorded().empty());
    EXPECT_FALSE(h.check_running.load());
}

}  // namespace
