#include "connectors_gdt_submit_test_util.hpp"

namespace {

using namespace submit_test;

// Field by field: 8000, 8100 (the record's length), 8315, 8316, 9206, 9218, 3000, 3101, 3102,
// 3103, 3110, 8402; "ü" is 0x81 in code page 437 and C3 BC in UTF-8.
constexpr std::string_view kRequestCp437 =
    "01380006302\r\n0128100168\r\n0178315GERAET01\r\n0178316VELMORAT\r\n01092062\r\n014921802.10\r\n"
    "014300012345\r\n0153101M\x81ller\r\n0153102J\x81rgen\r\n017310301021980\r\n01031101\r\n0148402EKG01\r\n";
constexpr std::string_view kRequestUtf8 =
    "01380006302\r\n0128100170\r\n0178315GERAET01\r\n0178316VELMORAT\r\n01092063\r\n014921802.10\r\n"
    "014300012345\r\n0163101M\xC3\xBCller\r\n0163102J\xC3\xBCrgen\r\n017310301021980\r\n01031101\r\n0148402EKG01\r\n";

TEST_F(GdtSubmit, RequestFileBytesInCp437AndUtf8) {
    const util::Uuid job = util::Uuid::new_v4();
    ASSERT_TRUE(start(job, device()));
    EXPECT_EQ(read_file(request()), kRequestCp437);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].message, "6302 geschrieben");
    EXPECT_EQ(lines[0].job_id, job.to_string());

    auto utf8 = device({{"charset", "utf8"}, {"dateiname", "auftrag.gdt"}});
    ASSERT_TRUE(start(util::Uuid::new_v4(), utf8));
    EXPECT_EQ(read_file(export_dir() / "auftrag.gdt"), kRequestUtf8);
}

TEST_F(GdtSubmit, PresentRequestMeansBusyAndIsLeftAlone) {
    ASSERT_TRUE(start(util::Uuid::new_v4(), device()));
    const std::string first = read_file(request());

    records::ExamOrder second = order("99999");
    auto busy = run(connector.start_exam(ExamJob{util::Uuid::new_v4(), second}, device()));
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error(), DavezizorError::busy());
    EXPECT_EQ(busy.error().display(), "Gerät ist beschäftigt");
    EXPECT_EQ(read_file(request()), first);

    fs::remove(request());  // the device took the first request
    EXPECT_TRUE(run(connector.start_exam(ExamJob{util::Uuid::new_v4(), second}, device())));
    EXPECT_NE(read_file(request()).find("014300099999\r\n"), std::string::npos);
}

TEST_F(GdtSubmit, SubmissionFailures) {
    struct Case {
        const char* name;
        connectors::gdt::SettingValues overrides;
        DavezizorError error;
    };
    const std::string long_text(991, 'x');
    const std::vector<Case> cases = {
        {"settings do not parse", {{"export_dir", nullptr}}, DavezizorError::config("export_dir fehlt")},
        // Waited for as a busy device is: a share or medium briefly gone comes back.
        {"export directory missing", {{"export_dir", (dir / "fehlt").string()}}, DavezizorError::busy()},
        {"export directory not a folder",
         {{"export_dir", (dir / "datei").string()}},
         DavezizorError::io(std::error_code(ENOTDIR, std::generic_category()))},
    };
    test_support::write_file(dir / "datei", "x");
    for (const auto& c : cases) {
        auto r = start(util::Uuid::new_v4(), device(c.overrides));
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error(), c.error) << c.name << ": " << r.error().display();
    }
    // A content over 990 bytes cannot be written as a GDT line.
    records::ExamOrder too_long = order();
    too_long.untersuchungsart = long_text;
    auto r = run(connector.start_exam(ExamJob{util::Uuid::new_v4(), too_long}, device()));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(),
              "Konfigurationsfehler: 6302 konnte nicht erzeugt werden: Feldwert zu lang: max. 990 Bytes, gefunden 991 "
              "Bytes");
    EXPECT_TRUE(fs::is_empty(export_dir()));
}

// A name that can never name a request file, or a folder at the name, must fail the job at once,
// not look like a busy device (which would retry until the job times out).
TEST_F(GdtSubmit, NamesThatCannotBeAFileAreConfigErrors) {
    fs::create_directories(export_dir() / "ordner");
    struct Case {
        std::string name;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"", "Ungültiger Dateiname der Auftragsdatei: \"\""},
        {".", "Ungültiger Dateiname der Auftragsdatei: \".\""},
        {"ordner/", "Ungültiger Dateiname der Auftragsdatei: \"ordner/\""},
        {"ordner\\", "Ungültiger Dateiname der Auftragsdatei: \"ordner\\\\\""},
        {"ordner/.", "Ungültiger Dateiname der Auftragsdatei: \"ordner/.\""},
    };
    for (const auto& c : cases) {
        auto exam = start(util::Uuid::new_v4(), device({{"dateiname", c.name}}));
        ASSERT_FALSE(exam) << c.name;
        EXPECT_EQ(exam.error(), DavezizorError::config(c.text)) << c.name << ": " << exam.error().display();

        records::GdtFile file{c.name, "cp437", "6302", "QUJD", 3};
        auto ready = connectors::gdt::write_gdt_file(device(), file);
        ASSERT_FALSE(ready) << c.name;
        EXPECT_EQ(ready.error(), DavezizorError::config(c.text)) << c.name << ": " << ready.error().display();
    }
    // A folder at the name: the file cannot be created there, an I/O error, not a busy device.
    const DavezizorError is_dir = DavezizorError::io(std::error_code(EISDIR, std::generic_category()));
    auto exam = start(util::Uuid::new_v4(), device({{"dateiname", "ordner"}}));
    ASSERT_FALSE(exam);
    EXPECT_EQ(exam.error(), is_dir) << exam.error().display();
    auto ready = connectors::gdt::write_gdt_file(device(), records::GdtFile{"ordner", "cp437", "6302", "QUJD", 3});
    ASSERT_FALSE(ready);
    EXPECT_EQ(ready.error(), is_dir) << ready.error().display();
    EXPECT_EQ(names_in(export_dir()), std::vector<std::string>{"ordner"});
    EXPECT_TRUE(fs::is_empty(export_dir() / "ordner"));
}

// The system calls end a path at a NUL byte: such a name must not write, or delete, the file that
// its part before the NUL names.
TEST_F(GdtSubmit, NulBytesInTheRequestPathWriteAndDeleteNothing) {
    const std::string name("EXPORT.GDT\0.bak", 15);
    const DavezizorError bad_name =
        DavezizorError::config("Ungültiger Dateiname der Auftragsdatei: \"EXPORT.GDT\\0.bak\"");
    auto exam = start(util::Uuid::new_v4(), device({{"dateiname", name}}));
    ASSERT_FALSE(exam);
    EXPECT_EQ(exam.error(), bad_name) << exam.error().display();
    records::GdtFile file{std::nullopt, "cp437", "6302", "QUJD", 3};  // no name of its own: dateiname
    auto ready = connectors::gdt::write_gdt_file(device({{"dateiname", name}}), file);
    ASSERT_FALSE(ready);
    EXPECT_EQ(ready.error(), bad_name) << ready.error().display();
    EXPECT_TRUE(fs::is_empty(export_dir()));

    // In the export directory's path: cut at the NUL, it would name the file export/NEU.GDT.
    const std::string cut_dir = (export_dir() / "NEU.GDT").string() + std::string("\0/sub", 5);
    const DavezizorError invalid = DavezizorError::io(std::error_code(EINVAL, std::generic_category()));
    exam = start(util::Uuid::new_v4(), device({{"export_dir", cut_dir}}));
    ASSERT_FALSE(exam);
    EXPECT_EQ(exam.error(), invalid) << exam.error().display();
    ready = connectors::gdt::write_gdt_file(device({{"export_dir", cut_dir}}), file);
    ASSERT_FALSE(ready);
    EXPECT_EQ(ready.error(), invalid) << ready.error().display();
    EXPECT_TRUE(fs::is_empty(export_dir()));
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"export"});

    // Cancel finds nothing there and leaves the file at the part before the NUL.
    const util::Uuid job = util::Uuid::new_v4();
    ASSERT_TRUE(start(job, device()));
    lines.clear();
    ASSERT_TRUE(cancel(job, device({{"dateiname", name}})));
    EXPECT_EQ(read_file(request()), kRequestCp437);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].message, "Cancel: 6302-Datei nicht mehr vorhanden (ok)");
}

// ---- the file work runs off the event loop

// The connector's requests are written on another thread than the event loop's, and the caller
// resumes on the loop.
TEST_F(GdtSubmit, RequestsAreWrittenOffTheEventLoop) {
    async_test::Runtime rt(2);
    std::atomic<int> on_loop{0}, off_loop{0};
    FileOps ops = connectors::gdt::system_file_ops();
    ops.write = [&](int fd, const void* data, std::size_t size) {
        (rt.io.get_executor().running_in_this_thread() ? on_loop : off_loop).fetch_add(1);
        return system_write(fd, data, size);
    };
    GdtDavezizor on_pool("", &ledger, ops);
    const util::Uuid job = util::Uuid::new_v4();
    bool resumed_on_loop = false;
    auto started = rt.run([](GdtDavezizor& c, ExamJob j, records::DeviceConfig d, asio::io_context& io,
                             bool& resumed) -> asio::awaitable<std::expected<void, DavezizorError>> {
        auto r = co_await c.start_exam(std::move(j), std::move(d));
        resumed = io.get_executor().running_in_this_thread();
        co_return r;
    }(on_pool, ExamJob{job, order()}, device(), rt.io, resumed_on_loop));
    ASSERT_TRUE(started);
    EXPECT_TRUE(resumed_on_loop);
    EXPECT_EQ(on_loop.load(), 0);
    EXPECT_GE(off_loop.load(), 1);
    EXPECT_EQ(read_file(request()), kRequestCp437);
    EXPECT_TRUE(rt.run(on_pool.cancel_exam(CancelJob{job, records::JobStatus::SentToDevice}, device())));
    EXPECT_FALSE(fs::exists(request()));
}

// An abort while the request is being written ends the caller at once; the write already under way
// completes on its own thread, so the request appears whole and recorded (a later cancel finds it),
// never half.
TEST_F(GdtSubmit, AnAbortDuringASlowWriteEndsTheCallerAtOnceAndLeavesNoHalfRequest) {
    async_test::Runtime rt(2);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    auto entered = std::make_shared<std::atomic<bool>>(false);
    gdt_test::ReleaseOnExit guard{release};
    FileOps ops = connectors::gdt::system_file_ops();
    ops.write = [released, entered](int fd, const void* data, std::size_t size) {
        entered->store(true);
        released.wait();
        return system_write(fd, data, size);
    };
    GdtDavezizor slow("", &ledger, ops);
    const util::Uuid job = util::Uuid::new_v4();
    auto task = async::spawn(rt.executor(), slow.start_exam(ExamJob{job, order()}, device()));
    async_test::eventually([&] { return entered->load(); });
    ASSERT_TRUE(entered->load());
    task.abort();
    ASSERT_TRUE(task.join_blocking(async_test::kPatience));
    auto value = task.take_value();
    ASSERT_TRUE(value);
    ASSERT_FALSE(*value);
    EXPECT_EQ(value->error().code(), std::errc::operation_canceled);
    EXPECT_FALSE(fs::exists(request()));  // nothing under the device's name while the write is held

    release.set_value();
    // The ledger entry is the step's last work.
    async_test::eventually([&] { return ledger.written_by(request(), job).has_value(); });
    EXPECT_EQ(names_in(export_dir()), std::vector<std::string>{"EXPORT.GDT"});  // no temporary left
    EXPECT_EQ(read_file(request()), kRequestCp437);
    EXPECT_TRUE(cancel(job, device()));
    EXPECT_FALSE(fs::exists(request()));
}

// ---- a request that could not be written completely is removed again

struct WriteFault {
    std::string name;
    FileOps ops;
};

std::vector<WriteFault> write_faults() {
    FileOps sys = connectors::gdt::system_file_ops();
    FileOps short_then_full = sys;
    short_then_full.write = [calls = 0](int fd, const void* data, std::size_t size) mutable -> std::ptrdiff_t {
        if (calls++ == 0) return system_write(fd, data, size / 2);  // half, then the disk is full
        errno = ENOSPC;
        return -1;
    };
    FileOps takes_nothing = sys;
    takes_nothing.write = [](int, const void*, std::size_t) -> std::ptrdiff_t { return 0; };
    FileOps flush_fails = sys;
    flush_fails.fsync = [](int) {
        errno = EIO;
        return -1;
    };
    std::vector<WriteFault> faults = {{"short write, then ENOSPC", short_then_full},
                                      {"write takes nothing", takes_nothing},
                                      {"fsync fails", flush_fails}};
    // The same where the folder refuses hard links and the request is written in place.
    const FileOps no_links = fsutil_test::refusing({.link = true});
    for (std::size_t i = 0, n = faults.size(); i < n; ++i) {
        FileOps ops = faults[i].ops;
        ops.link = no_links.link;
        faults.push_back({faults[i].name + ", without links", ops});
    }
    return faults;
}

TEST_F(GdtSubmit, HalfWrittenRequestIsRemovedAndDoesNotBlockTheNext) {
    for (const auto& fault : write_faults()) {
        const util::Uuid job = util::Uuid::new_v4();
        auto r = connectors::gdt::submit_exam_order(job, order(), device(), ledger, fault.ops);
        ASSERT_FALSE(r) << fault.name;
        EXPECT_EQ(r.error().kind(), DavezizorError::Kind::Io) << fault.name;
        EXPECT_TRUE(fs::is_empty(export_dir())) << fault.name;  // neither the request nor a temporary
        EXPECT_FALSE(ledger.written_by(request(), job)) << fault.name;

        records::GdtFile file{std::nullopt, "cp437", "6302", "QUJD", 3};
        auto ready = connectors::gdt::write_gdt_file(device(), file, fault.ops);
        ASSERT_FALSE(ready) << fault.name;
        EXPECT_EQ(ready.error().kind(), DavezizorError::Kind::Io) << fault.name;
        EXPECT_TRUE(fs::is_empty(export_dir())) << fault.name;

        ASSERT_TRUE(start(util::Uuid::new_v4(), device())) << fault.name;
        EXPECT_EQ(read_file(request()), kRequestCp437) << fault.name;
        fs::remove(request());
    }
}

// ---- where a request may go, and how it appears

// A link inside the export directory, or a name that climbs out of it, must never let a request
// land elsewhere: neither a name from the cloud nor the dateiname setting.
TEST_F(GdtSubmit, RequestsStayBeneathTheExportDirectory) {
    const fs::path outside = dir / "outside";
    fs::create_directories(outside);
    fs::create_directories(export_dir() / "real");
    const DavezizorError loop = DavezizorError::io(std::error_code(ELOOP, std::generic_category()));
    auto trav = [](std::string name) {
        return DavezizorError::config("Ungültiger Dateiname (Traversal-Schutz): " + name);
    };
    struct Case {
        std::string name;
        DavezizorError error;
    };
    std::vector<Case> cases = {
        {"real/../link/A.GDT", trav("real/../link/A.GDT")},
        {"../outside/A.GDT", trav("../outside/A.GDT")},
        {"..\\outside\\A.GDT", trav("..\\outside\\A.GDT")},
        {(outside / "A.GDT").string(), trav((outside / "A.GDT").string())},
        {"C:\\outside\\A.GDT", trav("C:\\outside\\A.GDT")},
        {"\\\\server\\share\\A.GDT", trav("\\\\server\\share\\A.GDT")},
    };
    std::vector<std::string> in_export{"real"};
    // Links on the way, where the system makes them (not under Wine).
    if (test_support::symlinks_supported()) {
        test_support::create_directory_symlink(outside, export_dir() / "link");
        test_support::create_directory_symlink(export_dir() / "real", export_dir() / "inner-link");
        cases.push_back({"link/A.GDT", loop});
        cases.push_back({"link\\A.GDT", loop});
        cases.push_back({"inner-link/A.GDT", loop});  // even a link that stays inside is not followed
        in_export = {"inner-link", "link", "real"};
    }
    for (const auto& c : cases) {
        // As dateiname, for an exam order and for a ready-made file without a name of its own...
        auto exam = start(util::Uuid::new_v4(), device({{"dateiname", c.name}}));
        ASSERT_FALSE(exam) << c.name;
        EXPECT_EQ(exam.error(), c.error) << c.name << ": " << exam.error().display();
        auto unnamed = connectors::gdt::write_gdt_file(device({{"dateiname", c.name}}),
                                                       records::GdtFile{std::nullopt, "cp437", "6302", "QUJD", 3});
        ASSERT_FALSE(unnamed) << c.name;
        EXPECT_EQ(unnamed.error(), c.error) << c.name << ": " << unnamed.error().display();
        // ...and as the cloud's own file name.
        auto named = connectors::gdt::write_gdt_file(device(), records::GdtFile{c.name, "cp437", "6302", "QUJD", 3});
        ASSERT_FALSE(named) << c.name;
        EXPECT_EQ(named.error().kind(), c.error.kind()) << c.name << ": " << named.error().display();
    }
    EXPECT_TRUE(fs::is_empty(outside));
    EXPECT_TRUE(fs::is_empty(export_dir() / "real"));
    EXPECT_EQ(names_in(export_dir()), in_export);
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"export", "outside"}));
}

// Whatever lies at the name, a link included, means the device has not taken its last request.
TEST_F(GdtSubmit, AnyEntryAtTheNameIsBusyAndStays) {
    const fs::path outside = dir / "outside.gdt";
    struct Case {
        const char* name;
        std::function<void()> make;
    };
    std::vector<Case> cases = {
        {"a file", [&] { write_file(request(), "alt"); }},
    };
    // Where the system makes links (not under Wine).
    if (test_support::symlinks_supported()) {
        cases.push_back({"a link to a file elsewhere", [&] {
                             write_file(outside, "alt");
                             test_support::create_symlink(outside, request());
                         }});
        cases.push_back({"a dangling link", [&] { test_support::create_symlink(outside, request()); }});
    }
    for (const auto& c : cases) {
        fs::remove(outside);
        c.make();
        const bool had_outside = fs::exists(outside);
        auto exam = start(util::Uuid::new_v4(), device());
        ASSERT_FALSE(exam) << c.name;
        EXPECT_TRUE(exam.error().is_busy()) << c.name << ": " << exam.error().display();
        EXPECT_EQ(fs::exists(outside), had_outside) << c.name;
        if (had_outside) {
            EXPECT_EQ(read_file(outside), "alt") << c.name;
        }
        EXPECT_EQ(names_in(export_dir()), std::vector<std::string>{"EXPORT.GDT"}) << c.name;
        fs::remove(request());
    }
}

// A device polling the folder must find the whole request or none: while the bytes are being
// written and flushed, nothing is at the request's name yet, and afterwards only the request is.
TEST_F(GdtSubmit, RequestAppearsWholeOrNotAtAll) {
    std::vector<std::string> seen;  // what a reader of the request's name found meanwhile
    fs::path watched = request();
    auto look = [&] {
        std::error_code ec;
        seen.push_back(fs::exists(watched, ec) ? read_file(watched) : "<none>");
        for (const auto& name : names_in(export_dir()))
            EXPECT_EQ(name.front(), '.') << "visible while writing: " << name;
    };
    FileOps ops = connectors::gdt::system_file_ops();
    ops.write = [&](int fd, const void* data, std::size_t size) -> std::ptrdiff_t {
        look();
        return system_write(fd, data, std::min<std::size_t>(size, 16));  // a few bytes at a time
    };
    ops.fsync = [&](int fd) {
        look();
        return system_fsync(fd);
    };

    ASSERT_TRUE(connectors::gdt::submit_exam_order(util::Uuid::new_v4(), order(), device(), ledger, ops));
    ASSERT_GT(seen.size(), 3u);
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "<none>"), static_cast<std::ptrdiff_t>(seen.size()));
    EXPECT_EQ(read_file(request()), kRequestCp437);
    EXPECT_EQ(names_in(export_dir()), std::vector<std::string>{"EXPORT.GDT"});

    // The same for a ready-made file, and a present request still means busy, with nothing left over.
    fs::remove(request());
    seen.clear();
    watched = export_dir() / "LABOR.GDT";
    records::GdtFile lab{"LABOR.GDT", "cp437", "6310", "AAH/R0RUDQo=", 8};
    ASSERT_TRUE(connectors::gdt::write_gdt_file(device(), lab, ops));
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "<none>"), static_cast<std::ptrdiff_t>(seen.size()));
    auto again = connectors::gdt::write_gdt_file(device(), lab, ops);
    ASSERT_FALSE(again);
    EXPECT_TRUE(again.error().is_busy());
    EXPECT_EQ(names_in(export_dir()), std::vector<std::string>{"LABOR.GDT"});
}

// ---- ready-made GDT files

TEST_F(GdtSubmit, ReadyMadeFileIsWrittenExactlyUnderItsName) {
    const std::string bytes("\x00\x01\xFFGDT\r\n", 8);
    struct Case {
        const char* name;
        std::optional<std::string> filename;
        connectors::gdt::SettingValues overrides;
        fs::path expected;
    };
    fs::create_directories(export_dir() / "sub");
    const std::vector<Case> cases = {
        {"own name", "LABOR.GDT", {}, export_dir() / "LABOR.GDT"},
        {"no name: dateiname", std::nullopt, {{"dateiname", "auftrag.gdt"}}, export_dir() / "auftrag.gdt"},
        {"no name, no dateiname", std::nullopt, {}, export_dir() / "EXPORT.GDT"},
        {"only export_dir needed",
         std::nullopt,
         {{"import_dir", nullptr}, {"gdt_id_edv", nullptr}},
         export_dir() / "EXPORT.GDT"},
        {"a leading . component", "./punkt.gdt", {}, export_dir() / "punkt.gdt"},
        {"a sub-directory component", "sub/in-sub.gdt", {}, export_dir() / "sub" / "in-sub.gdt"},
        // The device never sees a file literally named "sub\\...": the backslash separates.
        {"a Windows sub-directory component", "sub\\windows.gdt", {}, export_dir() / "sub" / "windows.gdt"},
        {"no name: a dateiname with folders",
         std::nullopt,
         {{"dateiname", ".\\sub\\auftrag.gdt"}},
         export_dir() / "sub" / "auftrag.gdt"},
    };
    for (const auto& c : cases) {
        records::GdtFile file{c.filename, "cp437", "6310", "AAH/R0RUDQo=", 8};
        auto r = connectors::gdt::write_gdt_file(device(c.overrides), file);
        ASSERT_TRUE(r) << c.name << ": " << r.error().display();
        EXPECT_EQ(read_file(c.expected), bytes) << c.name;
        // A second one at the same name is busy.
        auto again = connectors::gdt::write_gdt_file(device(c.overrides), file);
        ASSERT_FALSE(again) << c.name;
        EXPECT_TRUE(again.error().is_busy()) << c.name;
        fs::remove(c.expected);
        EXPECT_EQ(names_in(export_dir()), std::vector<std::string>{"sub"}) << c.name;
    }
}

// A cloud file whose name Windows cannot hold fails its job with the same text as the setting
// would, and writes nothing.
TEST_F(GdtSubmit, ReadyMadeFileWithANameWindowsForbidsFails) {
    const std::string forbidden = "Ungültiger Dateiname der Auftragsdatei (unter Windows nicht erlaubtes Zeichen ";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"Befund 12:30.gdt", forbidden + ":): \"Befund 12:30.gdt\""},
        {"sub/A?.GDT", forbidden + "?): \"sub/A?.GDT\""},
        {"A\tB.GDT", "Ungültiger Dateiname der Auftragsdatei (enthält ein Steuerzeichen): \"A\\tB.GDT\""},
    };
    for (const auto& [name, text] : cases) {
        auto ready = connectors::gdt::write_gdt_file(device(), records::GdtFile{name, "cp437", "6302", "QUJD", 3});
        ASSERT_FALSE(ready) << name;
        EXPECT_EQ(ready.error(), DavezizorError::config(text)) << name << ": " << ready.error().display();
        EXPECT_EQ(ready.error().display(), "Konfigurationsfehler: " + text) << name;
    }
    EXPECT_TRUE(fs::is_empty(export_dir()));
}

TEST_F(GdtSubmit, ReadyMadeFileFailures) {
    struct Case {
        const char* name;
        connectors::gdt::SettingValues overrides;
        records::GdtFile file;
        DavezizorError error;
    };
    const std::vector<Case> cases = {
        {"export_dir not a string",
         {{"export_dir", 1}},
         {std::nullopt, "", "", "QUJD", 3},
         DavezizorError::config("export_dir fehlt")},
        {"bad base64",
         {},
         {std::nullopt, "", "", "QUJD\n", 3},
         DavezizorError::config("content_base64 ist kein gültiges base64: unzulässiges Byte 0x0A an Position 4")},
        {"size",
         {},
         {std::nullopt, "", "", "QUJD", 4},
         DavezizorError::config("byte_size 4 passt nicht zu den 3 dekodierten Bytes")},
        {"traversal",
         {},
         {"../x.gdt", "", "", "QUJD", 3},
         DavezizorError::config("Ungültiger Dateiname (Traversal-Schutz): ../x.gdt")},
        {"missing sub-directory",
         {},
         {"fehlt/x.gdt", "", "", "QUJD", 3},
         DavezizorError::io(std::error_code(ENOENT, std::generic_category()))},
        {"missing sub-directory, Windows",
         {},
         {"fehlt\\x.gdt", "", "", "QUJD", 3},
         DavezizorError::io(std::error_code(ENOENT, std::generic_category()))},
        {"relative export_dir",
         {{"export_dir", "export"}},
         {std::nullopt, "", "", "QUJD", 3},
         DavezizorError::config(R"(export_dir: Pfad muss absolut sein: "export")")},
    };
    for (const auto& c : cases) {
        auto r = connectors::gdt::write_gdt_file(device(c.overrides), c.file);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error(), c.error) << c.name << ": " << r.error().display();
    }
    EXPECT_TRUE(fs::is_empty(export_dir()));
}

// ---- decode_gdt_file

TEST(GdtFileDecode, Base64AndNameGuards) {
    struct Case {
        const char* name;
        records::GdtFile file;
        std::optional<connectors::gdt::DecodedGdtFile> decoded;
        std::string error;
    };
    const std::string b64 = "content_base64 ist kein gültiges base64: ";
    const std::string trav = "Ungültiger Dateiname (Traversal-Schutz): ";
    auto f = [](std::optional<std::string> name, std::string content, std::uint64_t size) {
        return records::GdtFile{std::move(name), "cp437", "6302", std::move(content), size};
    };
    using D = connectors::gdt::DecodedGdtFile;
    const std::vector<Case> cases = {
        {"three bytes", f(std::nullopt, "QUJD", 3), D{"DEFAULT.GDT", "ABC"}, ""},
        {"empty content", f(std::nullopt, "", 0), D{"DEFAULT.GDT", ""}, ""},
        {"two pad characters", f(std::nullopt, "QQ==", 1), D{"DEFAULT.GDT", "A"}, ""},
        {"one pad character", f(std::nullopt, "QUI=", 2), D{"DEFAULT.GDT", "AB"}, ""},
        {"missing padding", f(std::nullopt, "QUI", 2), std::nullopt,
         b64 + "Länge 3 ist kein Vielfaches von 4 (Füllzeichen fehlen oder sind überzählig)"},
        {"superfluous padding", f(std::nullopt, "QUI==", 2), std::nullopt,
         b64 + "Länge 5 ist kein Vielfaches von 4 (Füllzeichen fehlen oder sind überzählig)"},
        {"a whole group of padding", f(std::nullopt, "QUJD====", 3), std::nullopt,
         b64 + "Füllzeichen '=' an unzulässiger Stelle (Position 4)"},
        {"pad inside", f(std::nullopt, "QU=D", 2), std::nullopt,
         b64 + "Füllzeichen '=' an unzulässiger Stelle (Position 2)"},
        {"pad in the middle", f(std::nullopt, "QQ==QUJD", 4), std::nullopt,
         b64 + "Füllzeichen '=' an unzulässiger Stelle (Position 2)"},
        {"non-zero trailing bits", f(std::nullopt, "QR==", 1), std::nullopt,
         b64 + "nicht kanonisch kodiert (ungenutzte Bits des letzten Zeichens nicht null)"},
        {"non-zero trailing bits, one pad", f(std::nullopt, "QUJ=", 2), std::nullopt,
         b64 + "nicht kanonisch kodiert (ungenutzte Bits des letzten Zeichens nicht null)"},
        {"line break", f(std::nullopt, "QUJD\r\nQUJD", 6), std::nullopt, b64 + "unzulässiges Byte 0x0D an Position 4"},
        {"blank", f(std::nullopt, "QU JD", 3), std::nullopt, b64 + "unzulässiges Byte 0x20 an Position 2"},
        {"URL-safe alphabet", f(std::nullopt, "-_-_", 3), std::nullopt, b64 + "unzulässiges Byte 0x2D an Position 0"},
        {"byte_size 100, 99 decoded", f(std::nullopt, std::string(132, 'A'), 100), std::nullopt,
         "byte_size 100 passt nicht zu den 99 dekodierten Bytes"},
        {"base64 is checked before the size and the name", f("../x", "QUJ", 7), std::nullopt,
         b64 + "Länge 3 ist kein Vielfaches von 4 (Füllzeichen fehlen oder sind überzählig)"},
        {"size before the name", f("../x", "QUJD", 7), std::nullopt,
         "byte_size 7 passt nicht zu den 3 dekodierten Bytes"},
        {"plain name", f("LABOR.GDT", "QUJD", 3), D{"LABOR.GDT", "ABC"}, ""},
        {"leading . component", f("./LABOR.GDT", "QUJD", 3), D{"./LABOR.GDT", "ABC"}, ""},
        {"leading . component, Windows", f(".\\LABOR.GDT", "QUJD", 3), D{".\\LABOR.GDT", "ABC"}, ""},
        {"sub-directory", f("sub\\LABOR.GDT", "QUJD", 3), D{"sub\\LABOR.GDT", "ABC"}, ""},
        {"dots inside a name", f("a..b.gdt", "QUJD", 3), D{"a..b.gdt", "ABC"}, ""},
        {"three dots", f("...", "QUJD", 3), D{"...", "ABC"}, ""},
        {"hidden name", f(".gdt", "QUJD", 3), D{".gdt", "ABC"}, ""},
        {"parent", f("../x.gdt", "QUJD", 3), std::nullopt, trav + "../x.gdt"},
        {"parent, Windows", f("..\\x.gdt", "QUJD", 3), std::nullopt, trav + "..\\x.gdt"},
        {"parent alone", f("..", "QUJD", 3), std::nullopt, trav + ".."},
        {"parent inside", f("a/../../x.gdt", "QUJD", 3), std::nullopt, trav + "a/../../x.gdt"},
        {"parent inside, Windows", f("a\\..\\x.gdt", "QUJD", 3), std::nullopt, trav + "a\\..\\x.gdt"},
        {"root", f("/etc/x.gdt", "QUJD", 3), std::nullopt, trav + "/etc/x.gdt"},
        {"root, Windows", f("\\x.gdt", "QUJD", 3), std::nullopt, trav + "\\x.gdt"},
        {"network share", f("\\\\server\\share\\x.gdt", "QUJD", 3), std::nullopt, trav + "\\\\server\\share\\x.gdt"},
        {"drive", f("C:\\x.gdt", "QUJD", 3), std::nullopt, trav + "C:\\x.gdt"},
        {"drive-relative", f("c:x.gdt", "QUJD", 3), std::nullopt, trav + "c:x.gdt"},
        {"drive with slash", f("D:/x.gdt", "QUJD", 3), std::nullopt, trav + "D:/x.gdt"},
        {"NUL byte", f(std::string("x.gdt\0/../y", 11), "QUJD", 3), std::nullopt,
         trav + std::string("x.gdt\0/../y", 11)},
        // The refusal names the file as the cloud sent it.
        {"line break and quote", f("../x\n\"forged\x1b", "QUJD", 3), std::nullopt,
         trav + "../x\n\"forged\x1b"
                ""},
    };
    for (const auto& c : cases) {
        auto d = connectors::gdt::decode_gdt_file(c.file, "DEFAULT.GDT");
        if (c.decoded) {
            ASSERT_TRUE(d) << c.name << ": " << d.error();
            EXPECT_EQ(*d, *c.decoded) << c.name;
        } else {
            ASSERT_FALSE(d) << c.name;
            EXPECT_EQ(d.error(), c.error) << c.name;
        }
    }
}

TEST(GdtFileDecode, DecodesEveryByteValue) {
    std::string all;
    for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
    // Encoded by libsodium itself would be circular; this is the RFC 4648 text of bytes 0..255.
    const std::string text =
        "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKissLS4vMDEyMzQ1Njc4OTo7PD0+P0BBQkNERUZHSElKS0xNTk9Q"
        "UVJTVFVWV1hZWltcXV5fYGFiY2RlZmdoaWprbG1ub3BxcnN0dXZ3eHl6e3x9fn+AgYKDhIWGh4iJiouMjY6PkJGSk5SVlpeYmZqbnJ2en6Ch"
        "oqOkpaanqKmqq6ytrq+wsbKztLW2t7i5uru8vb6/wMHCw8TFxsfIycrLzM3Oz9DR0tPU1dbX2Nna29zd3t/g4eLj5OXm5+jp6uvs7e7v8PHy"
        "8/T19vf4+fr7/P3+/w==";
    auto d = connectors::gdt::decode_base64_strict(text);
    ASSERT_TRUE(d) << d.error();
    EXPECT_EQ(*d, all);
}

// ---- cancel

TEST_F(GdtSubmit, CancelDeletesTheJobsOwnRequest) {
    const util::Uuid job = util::Uuid::new_v4();
    ASSERT_TRUE(start(job, device()));
    lines.clear();
    ASSERT_TRUE(cancel(job, device()));
    EXPECT_FALSE(fs::exists(request()));
    EXPECT_TRUE(fs::is_empty(export_dir()));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].message, "6302-Datei gelöscht (Cancel)");
    EXPECT_EQ(lines[0].job_id, job.to_string());
}

TEST_F(GdtSubmit, CancelAfterTheDeviceTookTheRequestIsOk) {
    const util::Uuid job = util::Uuid::new_v4();
    ASSERT_TRUE(start(job, device()));
    fs::remove(request());
    lines.clear();
    ASSERT_TRUE(cancel(job, device()));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].message, "Cancel: 6302-Datei nicht mehr vorhanden (ok)");
    EXPECT_EQ(lines[0].job_id, job.to_string());
    // Also for a job that never wrote anything.
    ASSERT_TRUE(cancel(util::Uuid::new_v4(), device()));
}

// A folder that cannot be seen may still hold the request: a cancel whose export folder is away
// (a share restarting) is Busy, asked again later, and withdraws the request once it is back. A
// sub-folder of dateiname missing below a folder that is there never held one: gone.
TEST_F(GdtSubmit, CancelWaitsForAnExportFolderThatIsAway) {
    struct Case {
        const char* name;
        std::string dateiname;
        bool folder_away;
        bool busy;
    };
    const std::vector<Case> cases{
        {"export folder away", "EXPORT.GDT", true, true},
        {"export folder away, request in a sub-folder", "sub/EXPORT.GDT", true, true},
        {"sub-folder missing below the export folder", "fehlt/EXPORT.GDT", false, false},
    };
    const fs::path away = dir / "export-away";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::create_directories(export_dir() / "sub");
        const auto d = device({{"dateiname", c.dateiname}});
        const util::Uuid job = util::Uuid::new_v4();
        if (c.busy) {
            ASSERT_TRUE(start(job, d));
        }
        if (c.folder_away) fs::rename(export_dir(), away);
        auto r = cancel(job, d);
        if (c.busy) {
            ASSERT_FALSE(r);
            EXPECT_TRUE(r.error().is_busy()) << r.error().display();
            fs::rename(away, export_dir());
            ASSERT_TRUE(cancel(job, d));
            EXPECT_FALSE(fs::exists(export_dir() / c.dateiname));
        } else {
            EXPECT_TRUE(r) << r.error().display();
        }
        fs::remove_all(export_dir());
    }
}

TEST_F(GdtSubmit, CancelNeverDeletesALaterJobsRequest) {
    const util::Uuid first = util::Uuid::new_v4();
    const util::Uuid second = util::Uuid::new_v4();
    ASSERT_TRUE(start(first, device()));
    fs::remove(request());  // the device took it
    ASSERT_TRUE(start(second, device()));
    const std::string seconds_request = read_file(request());

    lines.clear();
    ASSERT_TRUE(cancel(first, device()));
    EXPECT_EQ(read_file(request()), seconds_request);
    EXPECT_EQ(names_in(export_dir()), std::vector<std::string>{"EXPORT.GDT"});
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].message, "Cancel: 6302-Datei stammt nicht von diesem Job, bleibt liegen");
    // While the process runs, the ledger knows better than the bytes: both jobs' payloads produce
    // exactly these, and still the later job's request stays.
    ASSERT_TRUE(run(connector.cancel_exam(CancelJob{first, records::JobStatus::SentToDevice, order()}, device())));
    EXPECT_EQ(read_file(request()), seconds_request);
    EXPECT_EQ(names_in(export_dir()), std::vector<std::string>{"EXPORT.GDT"});

    ASSERT_TRUE(cancel(second, device()));
    EXPECT_FALSE(fs::exists(request()));
}

TEST_F(GdtSubmit, CancelLeavesAFileThatReplacedTheJobsOwn) {
    const util::Uuid job = util::Uuid::new_v4();
    ASSERT_TRUE(start(job, device()));

    // The device took the request and something else put a file of the same size at the name.
    fs::remove(request());
    const std::string other(kRequestCp437.size(), 'x');
    write_file(request(), other);
    ASSERT_TRUE(cancel(job, device()));
    EXPECT_EQ(read_file(request()), other);
    EXPECT_EQ(names_in(export_dir()), std::vector<std::string>{"EXPORT.GDT"});

    // A ready-made file written after the job's request was taken is not the job's either.
    fs::remove(request());
    const util::Uuid again = util::Uuid::new_v4();
    ASSERT_TRUE(start(again, device()));
    fs::remove(request());
    records::GdtFile lab{std::nullopt, "cp437", "6302", "QUJD", 3};
    ASSERT_TRUE(connectors::gdt::write_gdt_file(device(), lab));
    ASSERT_TRUE(cancel(again, device()));
    EXPECT_EQ(read_file(request()), "ABC");
}

TEST_F(GdtSubmit, CancelWithoutARecordLeavesTheFile) {
    // A request from an earlier run of the program: no one can tell which job wrote it.
    write_file(request(), std::string(kRequestCp437));
    ASSERT_TRUE(cancel(util::Uuid::new_v4(), device()));
    EXPECT_EQ(read_file(request()), kRequestCp437);
}

TEST_F(GdtSubmit, CancelOutlastsTheConnectorObject) {
    // The engine builds a new connector at every restart; the process-wide ledger remembers.
    const util::Uuid job = util::Uuid::new_v4();
    {
        GdtDavezizor before("");
        ASSERT_TRUE(run(before.start_exam(ExamJob{job, order()}, device())));
    }
    GdtDavezizor after("");
    ASSERT_TRUE(run(after.cancel_exam(CancelJob{job, records::JobStatus::SentToDevice}, device())));
    EXPECT_FALSE(fs::exists(request()));
}

TEST_F(GdtSubmit, CancelWithBrokenSettingsIsAConfigError) {
    auto r = cancel(util::Uuid::new_v4(), device({{"import_dir", nullptr}}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), DavezizorError::config("import_dir fehlt"));
}

// ---- cancel across a restart

// After a restart the ledger is empty; the job's payload and the device's settings tell whether
// the file at the name is the job's request.
TEST_F(GdtSubmit, CancelAfterARestartComparesWithTheJobsOwnBytes) {
    const records::GdtFileOrder lab{order().patient, records::GdtFile{"LABOR.GDT", "cp437", "6310", "QUJD", 3}};
    const records::GdtFileOrder lab_unnamed{order().patient,
                                            records::GdtFile{std::nullopt, "cp437", "6310", "QUJD", 3}};
    struct Case {
        const char* name;
        std::function<void()> written;  // by the run before the restart
        records::JobPayload payload;     // of the job cancelled after it
        fs::path left;                   // the file cancel must leave, if any
    };
    const std::vector<Case> cases = {
        {"the job's exam request", [&] { ASSERT_TRUE(submit_before_restart(order())); }, order(), {}},
        {"another patient's exam request", [&] { ASSERT_TRUE(submit_before_restart(order("99999"))); }, order(),
         request()},
        {"the job's ready-made file",
         [&] { ASSERT_TRUE(connectors::gdt::write_gdt_file(device(), lab.file)); },
         lab,
         {}},
        {"a ready-made file without a name, at dateiname",
         [&] { ASSERT_TRUE(connectors::gdt::write_gdt_file(device(), lab_unnamed.file)); },
         lab_unnamed,
         {}},
        {"an exam request where the job's ready-made file would be",
         [&] { ASSERT_TRUE(submit_before_restart(order())); }, lab_unnamed, request()},
        {"another file under the ready-made file's name", [&] { write_file(export_dir() / "LABOR.GDT", "ABD"); }, lab,
         export_dir() / "LABOR.GDT"},
        {"nothing to recognise the job by", [&] { ASSERT_TRUE(submit_before_restart(order())); },
         records::Invalid{"kaputt"}, request()},
    };
    for (const auto& c : cases) {
        c.written();
        const std::string before = c.left.empty() ? "" : read_file(c.left);
        RequestLedger after_restart;
        GdtDavezizor connector("", &after_restart);
        lines.clear();
        ASSERT_TRUE(run(connector.cancel_exam(
            CancelJob{util::Uuid::new_v4(), records::JobStatus::SentToDevice, c.payload}, device())))
            << c.name;
        ASSERT_EQ(lines.size(), 1u) << c.name;
        if (c.left.empty()) {
            EXPECT_EQ(lines[0].message, "6302-Datei gelöscht (Cancel)") << c.name;
            EXPECT_TRUE(fs::is_empty(export_dir())) << c.name;
        } else {
            EXPECT_EQ(lines[0].message, "Cancel: 6302-Datei stammt nicht von diesem Job, bleibt liegen") << c.name;
            EXPECT_EQ(read_file(c.left), before) << c.name;
            EXPECT_EQ(names_in(export_dir()), std::vector<std::string>{c.left.filename().string()}) << c.name;
            fs::remove(c.left);
        }
    }
}

// A crash while a cancel had the request set aside leaves it under a hidden name; the next start
// puts it back where its name is free.
TEST_F(GdtSubmit, HiddenRequestsGoBackAtTheNextStart) {
    const std::string earlier = util::Uuid::new_v4().to_string();  // the process before the crash
    const std::string self = connectors::gdt::this_process_tag();
    const util::Uuid job = util::Uuid::new_v4();
    fs::create_directories(export_dir() / "sub");
    struct Entry {
        fs::path path;
        std::string bytes;
    };
    const std::vector<Entry> before = {
        {export_dir() / (".velmor-cancel-" + earlier + "-0-EXPORT.GDT"), "set aside"},
        {export_dir() / (".velmor-cancel-" + earlier + "-1-LABOR.GDT"), "set aside, name taken"},
        {export_dir() / "LABOR.GDT", "a newer request"},
        {export_dir() / (".velmor-cancel-" + self + "-2-OWN.GDT"), "this process is still at work on it"},
        {export_dir() / (".velmor-cancel-" + self + "-6-STRANDED.GDT"), "this process could not put it back"},
        {export_dir() / (".velmor-tmp-" + earlier + "-3"), "half writ"},
        {export_dir() / (".velmor-tmp-" + self + "-4"), "being written"},
        {export_dir() / ".velmor-cancel-not-ours", "someone else's"},
        {export_dir() / "sub" / (".velmor-cancel-" + earlier + "-5-A.GDT"), "in dateiname's folder"},
        // the empty claim of a set-aside on a folder without links, the request still in place
        {export_dir() / (".velmor-cancel-" + earlier + "-6-LEER.GDT"), ""},
        // a job's request waiting for the engine's decision on its job
        {export_dir() / connectors::gdt::job_temp_name(job), "whole, not yet moved"},
    };
    for (const auto& e : before) write_file(e.path, e.bytes);
    // Work of this process in progress holds its names; what it gave up on holds none.
    auto& work = connectors::gdt::process_hidden_work();
    const auto own_cancel = work.claim(".velmor-cancel-" + self + "-2-OWN.GDT");
    const auto own_write = work.claim(".velmor-tmp-" + self + "-4");

    auto settings = connectors::gdt::parse_settings(device({{"dateiname", "sub\\A.GDT"}}).values);
    ASSERT_TRUE(settings);
    auto restored = connectors::gdt::restore_hidden_requests(*settings);
    ASSERT_TRUE(restored) << restored.error().display();
    EXPECT_EQ(*restored, 3u);

    EXPECT_EQ(read_file(request()), "set aside");
    EXPECT_EQ(read_file(export_dir() / "STRANDED.GDT"), "this process could not put it back");
    EXPECT_EQ(read_file(export_dir() / "sub" / "A.GDT"), "in dateiname's folder");
    EXPECT_EQ(read_file(export_dir() / "LABOR.GDT"), "a newer request");
    std::vector<std::string> kept = {".velmor-cancel-" + earlier + "-1-LABOR.GDT",
                                     ".velmor-cancel-" + self + "-2-OWN.GDT",
                                     ".velmor-cancel-not-ours",
                                     ".velmor-tmp-" + self + "-4",
                                     "EXPORT.GDT",
                                     "LABOR.GDT",
                                     "STRANDED.GDT",
                                     "sub",
                                     connectors::gdt::job_temp_name(job)};
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(names_in(export_dir()), kept);
    EXPECT_EQ(names_in(export_dir() / "sub"), std::vector<std::string>{"A.GDT"});

    // Once the newer request is taken, the hidden one's name is free for the start after.
    fs::remove(export_dir() / "LABOR.GDT");
    restored = connectors::gdt::restore_hidden_requests(*settings);
    ASSERT_TRUE(restored);
    EXPECT_EQ(*restored, 1u);
    EXPECT_EQ(read_file(export_dir() / "LABOR.GDT"), "set aside, name taken");
}

// What a job's request step does, by what an earlier step left (its intent, its hidden request):
// the device gets the request exactly once, and only a request whose intent is stored is moved.
TEST_F(GdtSubmit, AJobsRequestIsMovedIntoPlaceOnlyAfterItsIntentAndNeverWrittenTwice) {
    const auto expected = connectors::gdt::prepare_exam_request(order(), device());
    ASSERT_TRUE(expected);
    struct Case {
        const char* name;
        bool intent_stored;
        std::optional<std::string> hidden;  // what an earlier step left under the job's hidden name
        std::optional<std::string> at_name;  // what the device then finds at the request's name
        bool intent_asked;
    };
    const std::vector<Case> cases = {
        {"nothing before: written, intent, moved", false, std::nullopt, expected->bytes, true},
        {"hidden request without intent: the device never saw it, written anew", false, "stale", expected->bytes, true},
        {"intent and hidden request: moved as it lies, not written anew", true, "as written before",
         "as written before", false},
        {"intent without hidden request: moved before, nothing written", true, std::nullopt, std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(export_dir());
        fs::create_directories(export_dir());
        const util::Uuid job = util::Uuid::new_v4();
        const fs::path hidden = export_dir() / connectors::gdt::job_temp_name(job);
        if (c.hidden) write_file(hidden, *c.hidden);
        int asked = 0;
        connectors::DispatchSteps steps;
        steps.intent_stored = c.intent_stored;
        steps.store_intent = [&] {
            ++asked;
            // The request lies whole and flushed under its hidden name; the device sees nothing yet.
            EXPECT_EQ(read_file(hidden), expected->bytes);
            EXPECT_FALSE(fs::exists(request()));
            return true;
        };
        steps.drop_intent = [] {
            ADD_FAILURE() << "no name was taken";
            return true;
        };
        RequestLedger own;
        auto written = connectors::gdt::submit_exam_order(job, order(), device(), own, steps);
        ASSERT_TRUE(written) << written.error().display();
        EXPECT_EQ(asked, c.intent_asked ? 1 : 0);
        if (c.at_name) {
            EXPECT_EQ(read_file(request()), *c.at_name);
            EXPECT_TRUE(own.written_by(request(), job));
        } else {
            EXPECT_FALSE(own.written_by(request(), job));
        }
        EXPECT_EQ(names_in(export_dir()),
                  c.at_name ? std::vector<std::string>{"EXPORT.GDT"} : std::vector<std::string>{});
    }
}

// A restart after a stored intent that cannot tell whether its request moved (the share dropped
// during the move) leaves the job waiting (Busy), never delivered or failed: the hidden request
// stays, and the next step moves it into place.
TEST_F(GdtSubmit, ARestartThatCannotTellWhereTheRequestIsWaits) {
    const util::Uuid job = util::Uuid::new_v4();
    const fs::path hidden = export_dir() / connectors::gdt::job_temp_name(job);
    write_file(hidden, "as written before");
    connectors::DispatchSteps resumed;
    resumed.intent_stored = true;
    resumed.drop_intent = [] {
        ADD_FAILURE() << "no name was taken";
        return true;
    };
    FileOps share_gone = connectors::gdt::system_file_ops();
    share_gone.link = [](int, const char*, int, const char*) {
        errno = ENETUNREACH;
        return -1;
    };
    share_gone.rename = [](int, const char*, int, const char*, unsigned) {
        errno = ENETUNREACH;
        return -1;
    };
    RequestLedger own;
    auto waiting = connectors::gdt::submit_exam_order(job, order(), device(), own, resumed, share_gone);
    ASSERT_FALSE(waiting);
    EXPECT_TRUE(waiting.error().is_busy()) << waiting.error().display();
    EXPECT_EQ(names_in(export_dir()), std::vector<std::string>{connectors::gdt::job_temp_name(job)});

    auto moved = connectors::gdt::submit_exam_order(job, order(), device(), own, resumed);
    ASSERT_TRUE(moved) << moved.error().display();
    EXPECT_EQ(read_file(request()), "as written before");
}

// A step that cannot go on leaves a state the next step reads right: no intent without its
// request moved or still hidden, no hidden request of a job whose intent went.
TEST_F(GdtSubmit, AJobsRequestThatCannotBeMovedLeavesNoIntentWithoutItsRequest) {
    const util::Uuid job = util::Uuid::new_v4();
    const fs::path hidden = export_dir() / connectors::gdt::job_temp_name(job);
    const records::GdtFile lab{"LABOR.GDT", "cp437", "6302", "QUJD", 3};
    connectors::DispatchSteps steps;

    // The intent is refused: the hidden request goes, the device sees nothing; the job waits (Busy).
    steps.store_intent = [] { return false; };
    auto refused = connectors::gdt::write_gdt_file(job, device(), lab, steps);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().is_busy());
    EXPECT_EQ(names_in(export_dir()), std::vector<std::string>{});

    // Another request takes the name between the intent and the move: the intent goes first, then
    // the hidden request; when the intent cannot go, the hidden request stays for the retry.
    for (const bool dropped : {true, false}) {
        SCOPED_TRACE(dropped ? "intent dropped" : "intent could not be dropped");
        fs::remove_all(export_dir());
        fs::create_directories(export_dir());
        std::vector<std::string> calls;
        steps.store_intent = [&] {
            calls.push_back("store");
            write_file(export_dir() / "LABOR.GDT", "a request of another program");
            return true;
        };
        steps.drop_intent = [&] {
            calls.push_back("drop");
            EXPECT_TRUE(fs::exists(hidden));  // still there while the intent names it
            return dropped;
        };
        auto taken = connectors::gdt::write_gdt_file(job, device(), lab, steps);
        ASSERT_FALSE(taken);
        EXPECT_TRUE(taken.error().is_busy());
        EXPECT_EQ(calls, (std::vector<std::string>{"store", "drop"}));
        EXPECT_EQ(read_file(export_dir() / "LABOR.GDT"), "a request of another program");
        EXPECT_EQ(fs::exists(hidden), !dropped);
    }

    // A name already taken before anything is written: Busy, nothing asked, nothing written.
    steps.store_intent = [] {
        ADD_FAILURE() << "nothing was written";
        return true;
    };
    auto busy = connectors::gdt::write_gdt_file(util::Uuid::new_v4(), device(), lab, steps);
    ASSERT_FALSE(busy);
    EXPECT_TRUE(busy.error().is_busy());

    // One step at a time per job: a second step for the job while the first is at work is told Busy.
    fs::remove_all(export_dir());
    fs::create_directories(export_dir());
    std::optional<std::expected<void, DavezizorError>> second;
    steps.store_intent = [&] {
        connectors::DispatchSteps resumed;
        resumed.intent_stored = true;
        second = connectors::gdt::write_gdt_file(job, device(), lab, resumed);
        return true;
    };
    ASSERT_TRUE(connectors::gdt::write_gdt_file(job, device(), lab, steps));
    ASSERT_TRUE(second);
    ASSERT_FALSE(*second);
    EXPECT_TRUE(second->error().is_busy());
    EXPECT_EQ(names_in(export_dir()), std::vector<std::string>{"LABOR.GDT"});
}

// A request set aside by a cancel that could not put it back goes back before a later job's request
// takes its name: the later job waits (Busy) until the device has taken the earlier one.
TEST_F(GdtSubmit, ARequestLeftAsideGoesBackBeforeALaterJobsRequest) {
    const std::string aside = ".velmor-cancel-" + util::Uuid::new_v4().to_string() + "-0-EXPORT.GDT";
    write_file(export_dir() / aside, "the earlier request");
    RequestLedger own;
    const util::Uuid later = util::Uuid::new_v4();
    auto waiting = connectors::gdt::submit_exam_order(later, order(), device(), own, connectors::DispatchSteps{});
    ASSERT_FALSE(waiting);
    EXPECT_TRUE(waiting.error().is_busy());
    EXPECT_EQ(read_file(request()), "the earlier request");
    EXPECT_EQ(names_in(export_dir()), std::vector<std::string>{"EXPORT.GDT"});
    fs::remove(request());  // the device takes it
    ASSERT_TRUE(connectors::gdt::submit_exam_order(later, order(), device(), own, connectors::DispatchSteps{}));
    EXPECT_TRUE(own.written_by(request(), later));
}

// The engine clears the hidden requests of decided jobs, in the export directory and dateiname's
// folder; those of jobs still waiting, and other hidden names, stay.
TEST_F(GdtSubmit, HiddenRequestsOfDecidedJobsAreCleared) {
    fs::create_directories(export_dir() / "sub");
    const util::Uuid waiting = util::Uuid::new_v4(), done = util::Uuid::new_v4(), below = util::Uuid::new_v4();
    // Another job's id, so that the spelling stays a name of its own where names ignore case.
    const util::Uuid shouted = util::Uuid::new_v4();
    const std::string upper = connectors::gdt::job_temp_name(shouted).substr(0, 16) + [&] {
        std::string id = shouted.to_string();
        std::transform(id.begin(), id.end(), id.begin(), ::toupper);
        return id;
    }();
    for (const auto& path :
         {export_dir() / connectors::gdt::job_temp_name(waiting), export_dir() / connectors::gdt::job_temp_name(done),
          export_dir() / "sub" / connectors::gdt::job_temp_name(below), export_dir() / upper}) {
        write_file(path, "x");
    }
    auto settings = connectors::gdt::parse_settings(device({{"dateiname", "sub/A.GDT"}}).values);
    ASSERT_TRUE(settings);
    std::vector<util::Uuid> asked;
    auto cleared = connectors::gdt::clear_request_temps(*settings, [&](const util::Uuid& job) {
        asked.push_back(job);
        return job != waiting;
    });
    ASSERT_TRUE(cleared) << cleared.error().display();
    EXPECT_EQ(*cleared, 2u);
    EXPECT_EQ(asked.size(), 3u);  // another spelling of an id is no name of ours
    std::vector<std::string> left = {connectors::gdt::job_temp_name(waiting), upper, "sub"};
    std::sort(left.begin(), left.end());
    EXPECT_EQ(names_in(export_dir()), left);
    EXPECT_EQ(names_in(export_dir() / "sub"), std::vector<std::string>{});
}

}  // namespace
