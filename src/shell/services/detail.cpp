#include "shell/services/detail.hpp"

#include <fcntl.h>
#include <glib.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <thread>

#include "common/files.hpp"
#include "common/os_error.hpp"
#include "shell/dirs.hpp"
#include "shell/glib_ptr.hpp"
#include "shell/process.hpp"

namespace qmr::shell::services::detail {
namespace {

std::string error_text(const GErrorPtr& error) {
    return error ? error->message : "unknown error";
}

constexpr std::string_view kDesktopEntry = "Desktop Entry";
// A desktop entry holds a few hundred bytes; a larger file at the handler's path is not ours.
constexpr std::size_t kMaxEntryBytes = 1024 * 1024;
// How long a tool ended past its deadline may take to go.
constexpr std::chrono::seconds kReapTimeout{1};

}  // namespace

std::string make_valid_utf8(std::string_view text) {
    if (g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr))
        return std::string(text);
    GCharPtr valid(g_utf8_make_valid(text.data(), static_cast<gssize>(text.size())));
    return valid.get();
}

namespace {

// The running executable's path (/proc/self/exe).
Result<std::string> executable_path() {
    char buffer[PATH_MAX];
    ssize_t length = readlink("/proc/self/exe", buffer, sizeof buffer);
    if (length < 0) return fail(os_error_text(errno));
    if (static_cast<std::size_t>(length) >= sizeof buffer) return fail(os_error_text(ENAMETOOLONG));
    return std::string(buffer, static_cast<std::size_t>(length));
}

}  // namespace

std::string executable_name() {
    auto path = executable_path();
    if (!path) return {};
    return std::filesystem::path(*path).filename().string();
}

Result<std::string> program_path() {
    // An AppImage runs from a temporary mount; the desktop must start the image itself.
    if (const char* appimage = std::getenv("APPIMAGE"); appimage && *appimage)
        return std::string(appimage);
    return executable_path();
}

std::vector<std::string> own_command_line() {
    std::vector<std::string> args = process_arguments();
    for (std::string& arg : args) arg = make_valid_utf8(arg);
    return args;
}

std::string own_working_directory() {
    std::unique_ptr<char, decltype(&std::free)> cwd(getcwd(nullptr, 0), &std::free);
    if (!cwd || !g_utf8_validate(cwd.get(), -1, nullptr)) return {};
    return cwd.get();
}

Result<std::filesystem::path> home_directory() {
    if (const char* home = std::getenv("HOME"); home && *home) return std::filesystem::path(home);
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    int error = getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found);
    if (found && found->pw_dir && *found->pw_dir) return std::filesystem::path(found->pw_dir);
    if (error != 0) return fail(os_error_text(error));
    return fail("home directory not found");
}

Result<std::filesystem::path> user_data_directory() {
    // Read now, not cached: the environment may change between calls.
    auto current = [](const char* name) -> const char* { return std::getenv(name); };
    if (auto data = variable_base_directory(BaseDirectory::data, current)) return *data;
    auto home = home_directory();
    if (!home) return fail(home.error());
    return *home / home_relative_base_directory(BaseDirectory::data);
}

namespace {

// A text escaped as a desktop entry string value (backslash, line breaks, tab).
std::string escape_string_value(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        switch (c) {
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\r':
                out += "\\r";
                break;
            case ' ':
                out += i == 0 ? "\\s" : " ";
                break;
            default:
                out += c;
        }
    }
    return out;
}

}  // namespace

std::string exec_argument(std::string_view argument) {
    constexpr std::string_view reserved = " \t\n\r\"'\\><~|&;$*?#()`";
    bool quote = argument.empty() || argument.find_first_of(reserved) != std::string_view::npos;
    std::string out;
    if (quote) out += '"';
    for (char c : argument) {
        if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) out += '\\';
        if (c == '%') out += '%';  // a literal percent sign is "%%"; field codes start with "%"
        out += c;
    }
    if (quote) out += '"';
    // The quoting above is read after the string-value escapes are undone.
    return escape_string_value(out);
}

std::string autostart_entry(std::string_view product_name, std::string_view program,
                            const std::vector<std::string>& args) {
    std::string exec = exec_argument(program);
    for (const auto& arg : args) {
        exec += ' ';  // appended, not " " + string: GCC 12 warns wrongly on that form
        exec += exec_argument(arg);
    }
    std::string name = escape_string_value(product_name);
    return "[Desktop Entry]\nType=Application\nVersion=1.0\nName=" + name + "\nComment=" + name +
           "startup script\nExec=" + exec + "\nStartupNotify=false\nTerminal=false";
}

Result<void> write_handler_entry(const std::filesystem::path& file, std::string_view name,
                                 std::string_view program, std::string_view mime_type) {
    // Bare unless quoting is needed: some openers (xdg-open on a desktop it does not know) read
    // the Exec line themselves and cannot run a quoted program.
    const std::string exec = exec_argument(program) + " %u";
    const std::string mime(mime_type);
    GKeyFilePtr keys(g_key_file_new());
    GErrorPtr error;
    // Anything but a small regular file (a FIFO would stall the start) counts as no entry.
    const auto existing = read_regular_file(file, kMaxEntryBytes);
    if (!existing ||
        !g_key_file_load_from_data(
            keys.get(), existing->data(), existing->size(),
            GKeyFileFlags(G_KEY_FILE_KEEP_COMMENTS | G_KEY_FILE_KEEP_TRANSLATIONS), nullptr)) {
        std::string text = "[Desktop Entry]\nType=Application\nName=" + escape_string_value(name) +
                           "\nExec=" + exec + "\nTerminal=false\nMimeType=" + mime +
                           "\nNoDisplay=true\n";
        if (!g_file_set_contents(file.c_str(), text.data(), static_cast<gssize>(text.size()),
                                 out(error)))
            return fail(error_text(error));
        return {};
    }
    const std::string group(kDesktopEntry);
    if (!g_key_file_has_group(keys.get(), group.c_str())) return {};  // not ours to change

    bool changed = false;
    GCharPtr old_mime(g_key_file_get_value(keys.get(), group.c_str(), "MimeType", nullptr));
    std::string old = old_mime ? old_mime.get() : "";
    bool listed = false;
    for (std::size_t start = 0; start <= old.size();) {
        std::size_t end = old.find(';', start);
        if (end == std::string::npos) end = old.size();
        if (std::string_view(old).substr(start, end - start) == mime) listed = true;
        start = end + 1;
    }
    if (!listed) {
        g_key_file_set_value(keys.get(), group.c_str(), "MimeType", (mime + ";" + old).c_str());
        changed = true;
    }
    GCharPtr old_exec(g_key_file_get_value(keys.get(), group.c_str(), "Exec", nullptr));
    if (!old_exec || exec != old_exec.get()) {
        g_key_file_set_value(keys.get(), group.c_str(), "Exec", exec.c_str());
        changed = true;
    }
    if (!changed) return {};
    gsize length = 0;
    GCharPtr data(g_key_file_to_data(keys.get(), &length, nullptr));
    if (!g_file_set_contents(file.c_str(), data.get(), static_cast<gssize>(length), out(error)))
        return fail(error_text(error));
    return {};
}

namespace {

// Owning wrappers of the spawn settings, released however run_and_wait returns.
struct SpawnActions {
    posix_spawn_file_actions_t actions{};
    SpawnActions() { posix_spawn_file_actions_init(&actions); }
    ~SpawnActions() { posix_spawn_file_actions_destroy(&actions); }
    SpawnActions(const SpawnActions&) = delete;
    SpawnActions& operator=(const SpawnActions&) = delete;
};

struct SpawnAttributes {
    posix_spawnattr_t attributes{};
    SpawnAttributes() { posix_spawnattr_init(&attributes); }
    ~SpawnAttributes() { posix_spawnattr_destroy(&attributes); }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;
};

// Reaps the child if it ends within `limit`; false when it is still running then.
bool reap_within(pid_t pid, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // A descriptor that becomes readable when the child ends; without one (an old kernel, a
    // filter), short naps.
    const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    bool ended = false;
    for (;;) {
        int status = 0;
        const pid_t reaped = waitpid(pid, &status, WNOHANG);
        if (reaped == pid || (reaped < 0 && errno != EINTR)) {
            ended = true;
            break;
        }
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        if (pidfd >= 0) {
            pollfd ready{pidfd, POLLIN, 0};
            poll(&ready, 1, static_cast<int>(left.count()));  // EINTR: looked at again above
        } else {
            std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(5)));
        }
    }
    if (pidfd >= 0) close(pidfd);
    return ended;
}

}  // namespace

Result<void> run_and_wait(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
    if (argv.empty()) return fail("no program to run");
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    // Nothing of ours reaches the tool: no input, output to nowhere, no other descriptors.
    SpawnActions files;
    posix_spawn_file_actions_addopen(&files.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&files.actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&files.actions, STDOUT_FILENO, STDERR_FILENO);
    posix_spawn_file_actions_addclosefrom_np(&files.actions, STDERR_FILENO + 1);
    // A process group of its own, so that what it starts can be ended with it; signals as a
    // fresh program expects them.
    SpawnAttributes attributes;
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setflags(&attributes.attributes, POSIX_SPAWN_SETPGROUP |
                                                         POSIX_SPAWN_SETSIGMASK |
                                                         POSIX_SPAWN_SETSIGDEF);
    posix_spawnattr_setpgroup(&attributes.attributes, 0);
    posix_spawnattr_setsigmask(&attributes.attributes, &none);
    posix_spawnattr_setsigdefault(&attributes.attributes, &all);

    pid_t pid = 0;
    if (int error = posix_spawnp(&pid, args[0], &files.actions, &attributes.attributes, args.data(),
                                 environ);
        error != 0)
        return fail("Failed to execute child process \"" + make_valid_utf8(argv[0]) +
                    "\": " + os_error_text(error));
    if (!reap_within(pid, limit)) {
        // Past its deadline the tool counts as one that failed: it and everything it started
        // in its group go, and the registration goes on.
        kill(-pid, SIGKILL);
        // Killed, it ends at once unless the kernel holds it in a wait of its own: then the
        // main loop reaps it whenever it ends.
        if (!reap_within(pid, kReapTimeout))
            g_child_watch_add(
                pid, [](GPid, gint, gpointer) noexcept {}, nullptr);
    }
    return {};  // a tool that ran and failed does not undo what was written
}

std::string object_path_for(std::string_view bus_name) {
    std::string path = "/";
    for (char c : bus_name) path += c == '.' ? '/' : c == '-' ? '_' : c;
    return path;
}

}  // namespace qmr::shell::services::detail
