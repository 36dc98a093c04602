/*
 * Starts child processes, waits for them and kills them, and lets a process end itself at once,
 * with one implementation for Windows and one for POSIX systems. The RunningChild constructor
 * leaves either a handle to a running process or, when the start failed, a finished result with
 * waited_ set. wait() collects the end and stores it, so later calls return the same result, and
 * once waited_ is set the handle is not used again. run_program adds a time limit on top, and the
 * destructor at the end, shared by both systems, kills and collects a child that nobody waited
 * for.
 */
#include "test_support/child_process.hpp"

#include <cerrno>
#include <cstdlib>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#include <tlhelp32.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;
#endif

namespace test_support {

#ifdef _WIN32

namespace {

std::wstring wide(const std::string& text) {
    // MultiByteToWideChar fails on a length of zero, so empty text is answered here. The first
    // call below measures, the second fills; with an explicit length neither counts a NUL.
    if (text.empty()) return {};
    const int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
    return out;
}

// One argument as the C runtime splits a command line back: in double quotes, backslashes before
// a quote doubled, a quote escaped.
void append_argument(std::wstring& line, const std::wstring& arg) {
    line += L'"';
    std::size_t backslashes = 0;
    for (const wchar_t c : arg) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        // Backslashes are special only before a quote: one backslash and a quote become 1 * 2 + 1
        // = 3 backslashes and the quote. Before other characters the count stays as it was.
        if (c == L'"') backslashes = backslashes * 2 + 1;
        line.append(backslashes, L'\\');
        backslashes = 0;
        line += c;
    }
    line.append(backslashes * 2, L'\\');
    line += L'"';
}

// The environment block: this process's variables (minus those replaced) and the added ones.
std::wstring environment_block(const Variables& variables) {
    std::vector<std::wstring> entries;
    if (wchar_t* block = GetEnvironmentStringsW()) {
        // The block is a row of NUL-terminated strings ended by an empty one, so each step skips
        // the text and its NUL.
        for (const wchar_t* e = block; *e != L'\0'; e += wcslen(e) + 1) entries.emplace_back(e);
        FreeEnvironmentStringsW(block);
    }
    std::wstring out;
    for (const auto& e : entries) {
        bool replaced = false;
        for (const auto& [name, value] : variables) {
            const std::wstring n = wide(name);
            // Names are compared without regard to case, as Windows treats them. The '=' must
            // follow at once, so that replacing PATH leaves PATHEXT in place.
            replaced = replaced ||
                       (e.size() > n.size() && _wcsnicmp(e.c_str(), n.c_str(), n.size()) == 0 && e[n.size()] == L'=');
        }
        if (!replaced) out += e + L'\0';
    }
    for (const auto& [name, value] : variables) out += wide(name) + L'=' + wide(value) + L'\0';
    // An empty string, that is a second NUL, ends the block.
    out += L'\0';
    return out;
}

}  // namespace

// 137 is the code that kill() and end_abruptly() pass to TerminateProcess; a program that exits
// with 137 by itself reads the same.
bool Ended::ended_abruptly() const { return how == Exited && value == 137; }

RunningChild::RunningChild(const std::filesystem::path& program, const std::vector<std::string>& args,
                           const ChildOptions& options) {
    std::wstring line;
    append_argument(line, program.wstring());
    for (const auto& a : args) {
        line += L' ';
        append_argument(line, wide(a));
    }
    std::wstring env = environment_block(options.variables);
    // The child receives the null device by inheritance, so the handle must be created
    // inheritable.
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE null_device =
        CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = options.quiet_stdout ? null_device : GetStdHandle(STD_OUTPUT_HANDLE);
    startup.hStdError = options.quiet_stderr ? null_device : GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION process{};
    // CreateProcessW may write into the command line, so it gets the string's own buffer. The
    // environment is UTF-16, which has to be announced by the flag.
    started_ = CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE, CREATE_UNICODE_ENVIRONMENT,
                              env.data(), nullptr, &startup, &process) != 0;
    // Read before CloseHandle, which could replace the error code.
    const DWORD start_error = GetLastError();
    if (null_device != INVALID_HANDLE_VALUE) CloseHandle(null_device);
    if (!started_) {
        ended_ = Ended{Ended::NotStarted, static_cast<int>(start_error)};
        waited_ = true;
        return;
    }
    // The thread handle is not needed; the process handle stays open until wait() closes it.
    CloseHandle(process.hThread);
    handle_ = reinterpret_cast<std::intptr_t>(process.hProcess);
}

void RunningChild::kill() {
    if (!waited_) TerminateProcess(reinterpret_cast<HANDLE>(handle_), 137);
}

Ended RunningChild::wait() {
    if (waited_) return ended_;
    const auto process = reinterpret_cast<HANDLE>(handle_);
    WaitForSingleObject(process, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(process, &code);
    CloseHandle(process);
    // The handle is closed by now, so from here on kill() and the destructor must leave it alone.
    waited_ = true;
    ended_ = Ended{Ended::Exited, static_cast<int>(code)};
    return ended_;
}

Ended run_program(const std::filesystem::path& program, const std::vector<std::string>& args,
                  const ChildOptions& options) {
    RunningChild child(program, args, options);
    if (!child.started()) return child.wait();
    const auto process = reinterpret_cast<HANDLE>(child.handle());
    // On a timeout the child is killed and collected, but its 137 is dropped: the caller gets
    // StillRunning and can tell the limit from a crash.
    if (WaitForSingleObject(process, static_cast<DWORD>(options.limit.count())) != WAIT_OBJECT_0) {
        child.kill();
        child.wait();
        return Ended{Ended::StillRunning, 0};
    }
    return child.wait();
}

std::filesystem::path this_program() {
    std::wstring name(32768, L'\0');
    const DWORD n = GetModuleFileNameW(nullptr, name.data(), static_cast<DWORD>(name.size()));
    name.resize(n);
    return name;
}

void end_abruptly() {
    // The exit code a shell reports for a kill, so that both systems read alike.
    end_with(137);
}

namespace {

// A crash stops every thread of the process at the same moment. TerminateProcess on the own process
// has the other threads ended one at a time while the rest still run (Wine does so), and a thread
// that meets the heap as one just ended left it half-changed ends the process with a heap-corruption
// code of its own in place of the one asked for. So the others are held first.
void suspend_other_threads() {
    const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return;
    const DWORD process = GetCurrentProcessId();
    const DWORD self = GetCurrentThreadId();
    THREADENTRY32 entry{};
    // Thread32First fails unless the size is filled in.
    entry.dwSize = sizeof(entry);
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
        // The snapshot lists the threads of the whole system, hence the check of the owner.
        // Suspending the calling thread would stop this loop for good.
        if (entry.th32OwnerProcessID != process || entry.th32ThreadID == self) continue;
        if (const HANDLE thread = OpenThread(THREAD_SUSPEND_RESUME, FALSE, entry.th32ThreadID)) {
            SuspendThread(thread);
            CloseHandle(thread);
        }
    }
    CloseHandle(snapshot);
}

}  // namespace

void end_with(int code) {
    suspend_other_threads();
    TerminateProcess(GetCurrentProcess(), static_cast<UINT>(code));
    std::_Exit(code);  // not reached: TerminateProcess on the own process does not return
}

#else

namespace {

bool same_name(const std::string& entry, const std::string& name) {
    // The '=' right after the name keeps HOME from matching HOMEPAGE=x.
    return entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 && entry[name.size()] == '=';
}

}  // namespace

bool Ended::ended_abruptly() const { return how == Signalled && value == SIGKILL; }

RunningChild::RunningChild(const std::filesystem::path& program, const std::vector<std::string>& args,
                           const ChildOptions& options) {
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e) {
        bool replaced = false;
        for (const auto& [name, value] : options.variables) replaced = replaced || same_name(*e, name);
        if (!replaced) env_text.emplace_back(*e);
    }
    for (const auto& [name, value] : options.variables) env_text.push_back(name + "=" + value);
    std::vector<char*> envp;
    // The pointers refer into env_text, so it must be complete before they are taken: a later
    // push_back could move the strings. The same holds for arg_text below.
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string path = program.string();
    std::vector<std::string> arg_text{path};
    arg_text.insert(arg_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : arg_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (options.quiet_stdout) posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    if (options.quiet_stderr) posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    // posix_spawn returns the error number itself instead of setting errno, and it does not search
    // PATH.
    const int spawned = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    started_ = spawned == 0;
    if (!started_) {
        ended_ = Ended{Ended::NotStarted, spawned};
        waited_ = true;
        return;
    }
    handle_ = pid;
}

void RunningChild::kill() {
    // Once the child is collected, the system may give its pid to another process, which this
    // signal would then hit.
    if (!waited_) ::kill(static_cast<pid_t>(handle_), SIGKILL);
}

namespace {

Ended ended_of(int status) {
    if (WIFSIGNALED(status)) return Ended{Ended::Signalled, WTERMSIG(status)};
    return Ended{Ended::Exited, WEXITSTATUS(status)};
}

}  // namespace

Ended RunningChild::wait() {
    if (waited_) return ended_;
    int status = 0;
    while (::waitpid(static_cast<pid_t>(handle_), &status, 0) < 0) {
        // A signal that interrupts the call just means waiting again. Another error is stored as
        // the result with waited_ set, so that the destructor does not try once more.
        if (errno != EINTR) {
            waited_ = true;
            ended_ = Ended{Ended::NotStarted, errno};
            return ended_;
        }
    }
    waited_ = true;
    ended_ = ended_of(status);
    return ended_;
}

Ended run_program(const std::filesystem::path& program, const std::vector<std::string>& args,
                  const ChildOptions& options) {
    RunningChild child(program, args, options);
    if (!child.started()) return child.wait();
    const auto deadline = std::chrono::steady_clock::now() + options.limit;
    int status = 0;
    while (true) {
        const pid_t got = ::waitpid(static_cast<pid_t>(child.handle()), &status, WNOHANG);
        // An exit status can be collected just once, so it is handed to the child object here; a
        // later waitpid would fail.
        if (got > 0) return child.adopt(ended_of(status));
        if (got < 0 && errno != EINTR) return child.wait();
        // Checked after waitpid, so a child that has ended by this look is reported with its own
        // result even when the limit has passed.
        if (std::chrono::steady_clock::now() > deadline) {
            child.kill();
            child.wait();
            return Ended{Ended::StillRunning, 0};
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

std::filesystem::path this_program() { return std::filesystem::read_symlink("/proc/self/exe"); }

void end_abruptly() {
    ::kill(::getpid(), SIGKILL);
    std::_Exit(137);  // not reached
}

// Ends without atexit handlers, static destructors or flushing of stdio buffers.
void end_with(int code) { std::_Exit(code); }

#endif

// Without this a test that leaves early would leave a running process behind, or a zombie on
// POSIX. A failed start has waited_ set and needs nothing.
RunningChild::~RunningChild() {
    if (!waited_) {
        kill();
        wait();
    }
}

}  // namespace test_support
