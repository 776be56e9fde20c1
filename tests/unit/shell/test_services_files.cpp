// The services that write desktop files and start desktop tools: login start, deep-link
// registration, the system opener. Each test works in a fresh temporary HOME / XDG data home and
// puts recording stand-ins for the desktop tools on PATH.
#include <fcntl.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <list>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "shell/core.hpp"
#include "shell/services/detail.hpp"
#include "shell/services/services.hpp"
#include "test_support.hpp"

namespace fs = std::filesystem;
using namespace qmr::shell;
using namespace qmr::shell::services;

namespace {

// Reads the whole file as raw bytes so tests can compare exact content, trailing newline included.
// A path that cannot be opened gives an empty string; `alive` below relies on this when a
// process's /proc entry has gone.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The temporary stream is closed at the end of this statement, so the text is fully written before
// the next line reads or runs the file. An existing file is truncated first.
void write_file(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

using qmr::test::ScopedEnv;

// Runs `body`, which must not wait on the FIFO at `fifo`: should it still be running after five
// seconds, both ends of the FIFO are opened for it (a reader waiting for a writer then reads the
// end of the data, a writer waiting for a reader gets one), so that the test ends either way.
// Gives whether it returned within the five seconds.
template <class Body>
bool returns_without_waiting_on(const fs::path& fifo, Body body) {
    using namespace std::chrono_literals;
    // Shared by both threads. The main thread sets it only after `body` returns, and the release
    // thread's loops end on it.
    std::atomic<bool> done{false};
    std::thread release([&] {
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        // Polls every 10 ms. A body that returns early sets `done`, so the thread skips the FIFO
        // loop and ends at once.
        while (!done && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(10ms);
        // A non-blocking read open of a FIFO succeeds with no writer present. It releases a body
        // blocked opening the FIFO for writing. It stays open until `done` so that body's writes
        // always have a reader.
        const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);  // kept till the end
        while (!done) {
            // Since `reader` is open, this write open succeeds. Opening and closing a writer wakes
            // a body blocked opening for read, which then sees end of data. It repeats every 10 ms
            // in case the body opens the FIFO again.
            const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
            if (writer >= 0) ::close(writer);
            std::this_thread::sleep_for(10ms);
        }
        if (reader >= 0) ::close(reader);
    });
    const auto started = std::chrono::steady_clock::now();
    body();
    // Only `body` is timed, not the join. The limit equals the release deadline, so a body that
    // needed the FIFO opened for it reports false.
    const bool prompt = std::chrono::steady_clock::now() - started < 5s;
    // Must come before the join, or the loop at the release thread's `while (!done)` would never
    // end.
    done = true;
    release.join();
    return prompt;
}

// With `named` false only the package identity carries a product name.
// NameFallsBackToTheEntryFileName shows that this name is not used for the handler's Name. The
// "deep-link" entry supplies the single scheme "qmr" that DeepLinkTest expects.
std::shared_ptr<AppCore> make_core(bool named = true) {
    CoreParts parts;
    if (named) parts.context.configuration.product_name = "QMR";
    parts.context.configuration.app_identifier = "com.example.qmrtest";
    parts.context.configuration.services["deep-link"] = {{"desktop", {{"schemes", {"qmr"}}}}};
    parts.context.package_identity.product_name = "QMR";
    return AppCore::create(std::move(parts));
}

class TempHome : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp replaces the X's in place, so the pattern must be a writable array rather than a
        // string literal.
        char pattern[] = "/tmp/qmr-services-XXXXXX";
        root_ = mkdtemp(pattern);
        home_ = root_ / "home";
        bin_ = root_ / "bin";
        fs::create_directories(home_ / ".config");
        fs::create_directories(bin_);
        log_ = root_ / "tools.log";
        env_.emplace_back("HOME", home_.string());
        // Points at a directory that is never created, so tests can check it stays absent and
        // hence unused.
        env_.emplace_back("XDG_CONFIG_HOME", (root_ / "elsewhere").string());
        env_.emplace_back("XDG_DATA_HOME", (root_ / "data").string());
        // PATH holds only the test's bin directory. Only scripts made by `fake_tool` can be found,
        // and removing one makes that tool fail to start.
        env_.emplace_back("PATH", bin_.string());
        // Unset, so the services fall back to the running executable unless a test sets APPIMAGE
        // itself.
        env_.emplace_back("APPIMAGE", std::nullopt);
    }
    void TearDown() override {
        // The environment is restored before the directory is deleted.
        env_.clear();
        fs::remove_all(root_);
    }

    // A stand-in for a desktop tool: appends its name and arguments, one a line, then exits 1
    // (a failing tool must not fail what started it).
    void fake_tool(const std::string& name) {
        const fs::path tool = bin_ / name;
        // Prints the tool's name and then each argument, each on its own line. For example,
        // `xdg-mime default x.desktop x-scheme-handler/qmr` appends four lines. The script exits 1
        // so tests can show that a failing tool does not fail its caller.
        write_file(tool, "#!/bin/sh\nprintf '%s\\n' '" + name + "' \"$@\" >> '" + log_.string() +
                             "'\nexit 1\n");
        // Without the execute bit the exec fails, and the tool would count as unable to start.
        fs::permissions(tool, fs::perms::owner_all);
    }
    // Each log line is one name or argument. A log that does not exist yet gives an empty vector,
    // which several tests check for.
    std::vector<std::string> tool_log() const {
        std::vector<std::string> lines;
        std::ifstream in(log_);
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

    fs::path root_, home_, bin_, log_;
    // A list, whose elements never move as more are added. Each ScopedEnv restores its variable
    // when it is destroyed.
    std::list<ScopedEnv> env_;
};

// --- Exec quoting ---------------------------------------------------------------------------

// Reads an Exec value back the way a desktop does: string escapes, then the quoting (which is
// a subset of the shell's double-quote rules), then "%%" as "%".
std::vector<std::string> parse_exec(const std::string& raw_value) {
    GKeyFile* keys = g_key_file_new();
    // Wraps the value in a one-key group so that GKeyFile applies its string escapes, the first
    // layer a desktop removes.
    const std::string text = "[E]\nExec=" + raw_value + "\n";
    EXPECT_TRUE(
        g_key_file_load_from_data(keys, text.c_str(), text.size(), G_KEY_FILE_NONE, nullptr));
    // get_string removes the key-file escapes; for example, four backslashes become two. The tests
    // below use get_value when they need the raw bytes instead.
    gchar* value = g_key_file_get_string(keys, "E", "Exec", nullptr);
    std::string exec = value ? value : "";
    g_free(value);
    g_key_file_unref(keys);
    gchar** argv = nullptr;
    std::vector<std::string> args;
    // Applies the shell double-quote rules. Input that will not parse, such as an unbalanced
    // quote, leaves `args` empty, so the comparison in the test fails.
    if (g_shell_parse_argv(exec.c_str(), nullptr, &argv, nullptr)) {
        for (gchar** a = argv; *a; ++a) {
            std::string arg = *a;
            // Erases the first "%" of each pair, and `++at` then steps past the one that remains.
            // "100%%/q" becomes "100%/q", and "%%%%" becomes "%%".
            for (std::size_t at = 0; (at = arg.find("%%", at)) != std::string::npos; ++at)
                arg.erase(at, 1);
            args.push_back(arg);
        }
        g_strfreev(argv);
    }
    return args;
}

TEST(ExecArgument, BareUnlessAReservedCharacterNeedsQuotes) {
    struct Case {
        std::string argument;
        std::string expected;
    };
    // Expected values pass through two layers, key file then shell. `"/a\\"b"` in the file becomes
    // `"/a\"b"` after key-file unescaping, then `/a"b` after shell parsing. A single backslash in
    // the path likewise needs four in the file.
    const Case cases[] = {
        {"/usr/bin/qmr-desktop", "/usr/bin/qmr-desktop"},
        {"--autostart", "--autostart"},
        {"/opt/QMR-1.0_x+y,z=w@v:u/qmr", "/opt/QMR-1.0_x+y,z=w@v:u/qmr"},
        {"/opt/Qmr\xc3\xa9/qmr", "/opt/Qmr\xc3\xa9/qmr"},  // non-ASCII needs no quotes
        {"/opt/100%/qmr", "/opt/100%%/qmr"},               // "%%" quoted or not
        {"/opt/My App/qmr", "\"/opt/My App/qmr\""},
        {"/a\tb", "\"/a\\tb\""},
        {"/a\nb", "\"/a\\nb\""},
        {"/a\"b", "\"/a\\\\\"b\""},
        {"/a'b", "\"/a'b\""},
        {"/a\\b", "\"/a\\\\\\\\b\""},
        {"/a$b`c", "\"/a\\\\$b\\\\`c\""},
        {"/a%b$c", "\"/a%%b\\\\$c\""},
        {"", "\"\""},
    };
    // The argument is streamed on failure so the failing case can be identified.
    for (const auto& c : cases)
        EXPECT_EQ(services::detail::exec_argument(c.argument), c.expected) << c.argument;
    // Every other reserved character quotes the argument and stays as it is inside the quotes.
    for (char reserved : std::string_view("><~|&;*?#()")) {
        const std::string path = std::string("/a") + reserved + "b";
        EXPECT_EQ(services::detail::exec_argument(path), "\"" + path + "\"") << path;
    }
}

TEST(ExecArgument, HostilePathsReadBackAsOneArgument) {
    const std::string paths[] = {
        "/opt/My App/qmr-desktop",
        "/tmp/a\"; rm -rf ~; \"b",
        "/tmp/$(touch x)/`id`",
        "/tmp/100% %u %f/q",
        "/tmp/back\\slash\\",
        "/tmp/line\nbreak\tand tab",
        "/tmp/100%/q",
        "/usr/bin/qmr-desktop",
    };
    for (const auto& path : paths) {
        // Each path must read back as exactly two arguments. Nothing in it may split the program
        // path, merge it with the next word, or be taken as the `%u` field code.
        const auto args = parse_exec(services::detail::exec_argument(path) + " %u");
        ASSERT_EQ(args.size(), 2u) << path;
        EXPECT_EQ(args[0], path);
        EXPECT_EQ(args[1], "%u");
    }
}

TEST(ObjectPath, DotsAndDashes) {
    // Dots become path separators and dashes become underscores. The first case has neither dashes
    // nor extra characters, so it checks the plain mapping.
    EXPECT_EQ(services::detail::object_path_for("com.quillmere.desktop.SingleInstance"),
              "/com/quillmere/desktop/SingleInstance");
    EXPECT_EQ(services::detail::object_path_for("org.my-app.x-y.SingleInstance"),
              "/org/my_app/x_y/SingleInstance");
}

// --- login start ----------------------------------------------------------------------------

class LoginStartTest : public TempHome {
  protected:
    // `initialise` must succeed with the core before `enable`, `disable` or `is_enabled` are
    // called.
    void SetUp() override {
        TempHome::SetUp();
        core_ = make_core();
        AppHandle app(core_);
        ASSERT_TRUE(service_.initialise(app));
    }
    // The entry sits under HOME's .config whatever XDG_CONFIG_HOME says, and is named after the
    // product name.
    fs::path entry() const { return home_ / ".config" / "autostart" / "QMR.desktop"; }

    std::shared_ptr<AppCore> core_;
    // This argument is appended after the program on the Exec line.
    LoginStart service_{{"--autostart"}};
};

TEST_F(LoginStartTest, EnableWritesTheEntryExactly) {
    ScopedEnv appimage("APPIMAGE", "/opt/QMR/qmr-desktop.AppImage");
    ASSERT_EQ(service_.is_enabled(), false);
    ASSERT_TRUE(service_.enable());
    // The comparison is byte-exact, so the Comment text as written and the lack of a final newline
    // are both part of what is checked.
    EXPECT_EQ(read_file(entry()),
              "[Desktop Entry]\nType=Application\nVersion=1.0\nName=QMR\nComment=QMRstartup "
              "script\nExec=/opt/QMR/qmr-desktop.AppImage --autostart\nStartupNotify=false\n"
              "Terminal=false");
    EXPECT_EQ(service_.is_enabled(), true);
    EXPECT_FALSE(fs::exists(root_ / "elsewhere")) << "XDG_CONFIG_HOME must not be used";
}

TEST_F(LoginStartTest, EnableUsesTheExecutableWithoutAppImage) {
    ASSERT_TRUE(service_.enable());
    const std::string text = read_file(entry());
    // /proc/self/exe names the test binary. Without APPIMAGE, the entry runs whichever executable
    // called `enable`.
    const auto exe = fs::read_symlink("/proc/self/exe").string();
    const auto at = text.find("\nExec=");
    ASSERT_NE(at, std::string::npos);
    // `at + 6` skips "\nExec=", and the length reaches the next newline. Only the Exec value is
    // parsed.
    const auto args = parse_exec(text.substr(at + 6, text.find('\n', at + 1) - at - 6));
    EXPECT_EQ(args, (std::vector<std::string>{exe, "--autostart"}));
}

TEST_F(LoginStartTest, ProgramPathCannotChangeTheCommand) {
    // Quotes, `$HOME` and `%` in the program path must come back verbatim, with no expansion and
    // no extra arguments.
    ScopedEnv appimage("APPIMAGE", "/opt/My \"QMR\"/$HOME/50%/qmr.AppImage");
    ASSERT_TRUE(service_.enable());
    const std::string text = read_file(entry());
    const auto at = text.find("\nExec=");
    const auto args = parse_exec(text.substr(at + 6, text.find('\n', at + 1) - at - 6));
    EXPECT_EQ(args,
              (std::vector<std::string>{"/opt/My \"QMR\"/$HOME/50%/qmr.AppImage", "--autostart"}));
}

TEST_F(LoginStartTest, PermissionsFollowTheCreationMask) {
    // With mask 022 the directory must be 0755 and the file 0644. With 077 they must be 0700 and
    // 0600.
    for (mode_t mask : {mode_t(022), mode_t(077)}) {
        // Removed each round so the directory is created anew under the current mask.
        fs::remove_all(home_ / ".config" / "autostart");
        mode_t old = umask(mask);
        auto enabled = service_.enable();
        // Restored before the assertion, so a failing case does not leave the process mask
        // changed.
        umask(old);
        ASSERT_TRUE(enabled) << enabled.error();
        struct stat dir {
        }, file{};
        ASSERT_EQ(stat((home_ / ".config" / "autostart").c_str(), &dir), 0);
        ASSERT_EQ(stat(entry().c_str(), &file), 0);
        EXPECT_EQ(dir.st_mode & 0777, 0777 & ~mask);
        EXPECT_EQ(file.st_mode & 0777, 0666 & ~mask);
    }
}

TEST_F(LoginStartTest, EnableTruncatesAnOlderEntry) {
    ScopedEnv appimage("APPIMAGE", "/q");
    fs::create_directories(entry().parent_path());
    // 4096 bytes is longer than the new entry. Without truncation, trailing tildes would survive
    // past the new text.
    write_file(entry(), std::string(4096, '~'));
    ASSERT_TRUE(service_.enable());
    EXPECT_EQ(read_file(entry()).substr(0, 16), "[Desktop Entry]\n");
    EXPECT_EQ(read_file(entry()).find('~'), std::string::npos);
}

TEST_F(LoginStartTest, DisableRemovesAndSucceedsWhenAbsent) {
    ASSERT_TRUE(service_.enable());
    ASSERT_TRUE(service_.disable());
    EXPECT_FALSE(fs::exists(entry()));
    EXPECT_EQ(service_.is_enabled(), false);
    // Disabling an absent entry succeeds, and so does disabling with no .config directory at all.
    EXPECT_TRUE(service_.disable());    // already absent
    fs::remove_all(home_ / ".config");  // nothing at all
    EXPECT_TRUE(service_.disable());
}

// A fresh account whose XDG_CONFIG_HOME lies elsewhere may have no ~/.config at all.
TEST_F(LoginStartTest, EnableMakesTheMissingConfigDirectory) {
    fs::remove_all(home_ / ".config");
    const mode_t old = umask(022);
    auto enabled = service_.enable();
    umask(old);
    ASSERT_TRUE(enabled) << enabled.error();
    EXPECT_EQ(read_file(entry()).substr(0, 16), "[Desktop Entry]\n");
    EXPECT_EQ(service_.is_enabled(), true);
    // 0755 comes from the 022 mask set just before `enable`.
    EXPECT_EQ(fs::status(home_ / ".config").permissions(), fs::perms(0755));
    EXPECT_FALSE(fs::exists(root_ / "elsewhere"));
}

TEST_F(LoginStartTest, SystemErrorsCarryTheirNumber) {
    // A file where ~/.config belongs.
    fs::remove_all(home_ / ".config");
    write_file(home_ / ".config", "x");
    auto enabled = service_.enable();
    ASSERT_FALSE(enabled);
    // System errors use the form "<message> (os error N)". Here N is ENOTDIR's number, 20.
    EXPECT_EQ(enabled.error(), "Not a directory (os error 20)");
    fs::remove(home_ / ".config");

    // An entry that is a directory can be neither written nor removed.
    fs::create_directories(entry() / "inner");
    enabled = service_.enable();
    ASSERT_FALSE(enabled);
    EXPECT_EQ(enabled.error(), "Is a directory (os error 21)");
    auto disabled = service_.disable();
    ASSERT_FALSE(disabled);
    EXPECT_EQ(disabled.error(), "Is a directory (os error 21)");
}

// The entry is a file the desktop reads: only a regular file counts as one. Anything else at its
// path is neither waited on nor replaced by a save that asks for start at login; a dangling link
// gets its file, as any write through it would.
TEST_F(LoginStartTest, OnlyARegularFileAtTheEntrysPathIsAnEntry) {
    const fs::path elsewhere = root_ / "elsewhere";
    // Uses lstat so a link reports as a link, not as its target.
    auto kind_of = [](const fs::path& path) {
        struct stat info {};
        EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
        return info.st_mode & S_IFMT;
    };
    struct Case {
        std::string what;
        std::function<void()> make;
        std::string answer;  // of enable: "ok" or the error text
        std::function<void()> check;
    };
    const Case cases[] = {
        {"FIFO", [&] { ASSERT_EQ(::mkfifo(entry().c_str(), 0600), 0); },
         "Invalid argument (os error 22)", [&] { EXPECT_EQ(kind_of(entry()), S_IFIFO); }},
        {"link to a FIFO",
         [&] {
             ASSERT_EQ(::mkfifo((elsewhere / "fifo").c_str(), 0600), 0);
             fs::create_symlink(elsewhere / "fifo", entry());
         },
         "Invalid argument (os error 22)",
         [&] {
             EXPECT_EQ(kind_of(entry()), S_IFLNK);
             EXPECT_EQ(kind_of(elsewhere / "fifo"), S_IFIFO);
         }},
        {"dangling link", [&] { fs::create_symlink(elsewhere / "QMR.desktop", entry()); }, "ok",
         [&] {
             EXPECT_EQ(kind_of(entry()), S_IFLNK);
             EXPECT_EQ(read_file(elsewhere / "QMR.desktop").substr(0, 16), "[Desktop Entry]\n");
             EXPECT_EQ(service_.is_enabled(), true);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Both directories are made fresh for each case so nothing is left over from the previous
        // one.
        fs::remove_all(entry().parent_path());
        fs::remove_all(elsewhere);
        fs::create_directories(entry().parent_path());
        fs::create_directories(elsewhere);
        ASSERT_NO_FATAL_FAILURE(c.make());
        // A FIFO, a link to one, or a dangling link does not count as an enabled entry before
        // `enable` runs.
        EXPECT_EQ(service_.is_enabled(), false);
        qmr::Result<void> enabled;
        // Run under the FIFO guard, so an `enable` that blocks opening a FIFO fails the test
        // instead of hanging it.
        EXPECT_TRUE(returns_without_waiting_on(entry(), [&] { enabled = service_.enable(); }));
        EXPECT_EQ(enabled ? "ok" : enabled.error(), c.answer);
        c.check();
    }
}

// --- deep-link registration -----------------------------------------------------------------

class DeepLinkTest : public TempHome {
  protected:
    void SetUp() override {
        TempHome::SetUp();
        core_ = make_core();
        AppHandle app(core_);
        ASSERT_TRUE(service_.initialise(app));
        // Overrides the APPIMAGE unset in TempHome::SetUp for every test of this fixture. It is
        // restored at TearDown.
        env_.emplace_back("APPIMAGE", "/opt/QMR/qmr.AppImage");
        fake_tool("update-desktop-database");
        fake_tool("xdg-mime");
        // The handler lives under XDG_DATA_HOME's applications directory. Its name is the test
        // binary's file name plus "-handler.desktop".
        applications_ = root_ / "data" / "applications";
        handler_ = applications_ /
                   (fs::read_symlink("/proc/self/exe").filename().string() + "-handler.desktop");
    }

    std::shared_ptr<AppCore> core_;
    DeepLink service_;
    fs::path applications_, handler_;
};

TEST_F(DeepLinkTest, SchemesComeFromTheConfiguration) {
    EXPECT_EQ(service_.schemes(), (std::vector<std::string>{"qmr"}));
    // A core with no configuration gives no scheme list at all, rather than an empty one.
    auto bare = AppCore::create({});
    DeepLink none;
    AppHandle app(bare);
    ASSERT_TRUE(none.initialise(app));
    EXPECT_EQ(none.schemes(), std::nullopt);
}

TEST_F(DeepLinkTest, CreatesTheHandlerAndRunsBothTools) {
    ASSERT_TRUE(service_.register_scheme("qmr"));
    EXPECT_EQ(read_file(handler_),
              "[Desktop Entry]\nType=Application\nName=QMR\nExec=/opt/QMR/qmr.AppImage %u\n"
              "Terminal=false\nMimeType=x-scheme-handler/qmr\nNoDisplay=true\n");
    // Six lines: update-desktop-database with the applications directory, then `xdg-mime default
    // <handler> x-scheme-handler/qmr`. The order shows the database update runs first, and both
    // scripts exit 1 while registration still succeeds.
    EXPECT_EQ(tool_log(), (std::vector<std::string>{
                              "update-desktop-database", applications_.string(), "xdg-mime",
                              "default", handler_.filename().string(), "x-scheme-handler/qmr"}));
}

// The program goes bare onto the Exec line unless a character needs quotes, so that openers
// which split the line themselves can run it; either way it reads back as one argument.
TEST_F(DeepLinkTest, ExecLineQuotesTheProgramOnlyWhenNeeded) {
    struct Case {
        std::string program;
        std::string exec;  // the Exec value as written in the file
    };
    const Case cases[] = {
        {"/opt/QMR/qmr-desktop", "/opt/QMR/qmr-desktop %u"},
        {"/opt/QMR 1.0/qmr.AppImage", "\"/opt/QMR 1.0/qmr.AppImage\" %u"},
        {"/opt/\"QMR\"/qmr", "\"/opt/\\\\\"QMR\\\\\"/qmr\" %u"},
        {"/opt/QMR's/qmr", "\"/opt/QMR's/qmr\" %u"},
        {"/opt/100%/qmr", "/opt/100%%/qmr %u"},
        {"/opt/$HOME/qmr", "\"/opt/\\\\$HOME/qmr\" %u"},
        {"/opt/a;b/qmr", "\"/opt/a;b/qmr\" %u"},
        {"/opt/~qmr/qmr", "\"/opt/~qmr/qmr\" %u"},
    };
    for (const auto& c : cases) {
        ScopedEnv appimage("APPIMAGE", c.program);
        // Removed so each case writes a new file instead of merging into the previous one.
        fs::remove(handler_);
        ASSERT_TRUE(service_.register_scheme("qmr")) << c.program;
        GKeyFile* keys = g_key_file_new();
        ASSERT_TRUE(g_key_file_load_from_file(keys, handler_.c_str(), G_KEY_FILE_NONE, nullptr));
        // get_value returns the Exec text as stored, escapes included, so it can be compared with
        // the written form. parse_exec then decodes it.
        gchar* exec = g_key_file_get_value(keys, "Desktop Entry", "Exec", nullptr);
        EXPECT_STREQ(exec, c.exec.c_str()) << c.program;
        EXPECT_EQ(parse_exec(exec ? exec : ""), (std::vector<std::string>{c.program, "%u"}));
        g_free(exec);
        g_key_file_unref(keys);
    }
}

TEST_F(DeepLinkTest, NameFallsBackToTheEntryFileName) {
    DeepLink unnamed;
    AppHandle app(make_core(/*named=*/false));
    ASSERT_TRUE(unnamed.initialise(app));
    ASSERT_TRUE(unnamed.register_scheme("qmr"));
    // The fallback Name is the whole file name, ".desktop" included.
    EXPECT_NE(read_file(handler_).find("\nName=" + handler_.filename().string() + "\n"),
              std::string::npos);
}

TEST_F(DeepLinkTest, MergesIntoAnExistingEntry) {
    struct Case {
        std::string before;
        std::string mime;  // MimeType after
    };
    // Absent schemes are put in front of an existing MimeType list, and a list that already holds
    // the scheme stays as it is. An Exec naming the same program in quotes is still rewritten to
    // the current form.
    const Case cases[] = {
        {"[Desktop Entry]\n# ours\nType=Application\nName=Other\nExec=/old/qmr %u\n"
         "MimeType=text/plain;\n",
         "x-scheme-handler/qmr;text/plain;"},
        {"[Desktop Entry]\nName=Other\nExec=\"/opt/QMR/qmr.AppImage\" %u\n",
         "x-scheme-handler/qmr;"},
        {"[Desktop Entry]\nName=Other\nMimeType=text/plain;x-scheme-handler/qmr;\n",
         "text/plain;x-scheme-handler/qmr;"},
    };
    fs::create_directories(applications_);
    for (const auto& c : cases) {
        write_file(handler_, c.before);
        ASSERT_TRUE(service_.register_scheme("qmr"));
        GKeyFile* keys = g_key_file_new();
        ASSERT_TRUE(g_key_file_load_from_file(keys, handler_.c_str(), G_KEY_FILE_NONE, nullptr));
        gchar* mime = g_key_file_get_value(keys, "Desktop Entry", "MimeType", nullptr);
        gchar* exec = g_key_file_get_value(keys, "Desktop Entry", "Exec", nullptr);
        gchar* name = g_key_file_get_value(keys, "Desktop Entry", "Name", nullptr);
        EXPECT_STREQ(mime, c.mime.c_str()) << c.before;
        EXPECT_STREQ(exec, "/opt/QMR/qmr.AppImage %u") << c.before;
        // Keys the registration does not manage keep their values.
        EXPECT_STREQ(name, "Other") << "other keys stay";
        g_free(mime);
        g_free(exec);
        g_free(name);
        g_key_file_unref(keys);
    }
    EXPECT_NE(read_file(handler_).find("[Desktop Entry]"), std::string::npos);
}

TEST_F(DeepLinkTest, LeavesAlone) {
    // Already registered with this program, and a file without a "Desktop Entry" section: the
    // file is not rewritten at all (same inode, same bytes); the tools still run.
    const std::string files[] = {
        "[Desktop Entry]\nExec=/opt/QMR/qmr.AppImage %u\nMimeType=x-scheme-handler/qmr;\n\n",
        "[Something Else]\nExec=/elsewhere %u\n",
    };
    fs::create_directories(applications_);
    for (const auto& text : files) {
        write_file(handler_, text);
        // Comparing inodes tells an untouched file from one replaced by a new file with the same
        // bytes.
        struct stat before {
        }, after{};
        ASSERT_EQ(stat(handler_.c_str(), &before), 0);
        // Removed so that the count of six covers only this call's two tool runs.
        fs::remove(log_);
        ASSERT_TRUE(service_.register_scheme("qmr"));
        ASSERT_EQ(stat(handler_.c_str(), &after), 0);
        EXPECT_EQ(before.st_ino, after.st_ino) << text;
        EXPECT_EQ(read_file(handler_), text);
        // Six lines mean both tools still ran with their full arguments.
        EXPECT_EQ(tool_log().size(), 6u);
    }
}

TEST_F(DeepLinkTest, ReplacesAFileThatIsNotIni) {
    fs::create_directories(applications_);
    write_file(handler_, "this is not a key file\n");
    ASSERT_TRUE(service_.register_scheme("qmr"));
    // 33 bytes are "[Desktop Entry]\n" (16) plus "Type=Application\n" (17).
    EXPECT_EQ(read_file(handler_).substr(0, 33), "[Desktop Entry]\nType=Application\n");
}

// Only a regular file is read as the existing entry: a FIFO there (which nothing ever writes)
// counts as no entry, and the registration writes one in its place.
TEST_F(DeepLinkTest, AFifoAtTheEntrysPathCountsAsNoEntry) {
    fs::create_directories(applications_);
    ASSERT_EQ(::mkfifo(handler_.c_str(), 0600), 0);
    qmr::Result<void> registered;
    EXPECT_TRUE(returns_without_waiting_on(handler_,
                                           [&] { registered = service_.register_scheme("qmr"); }));
    ASSERT_TRUE(registered) << registered.error();
    // symlink_status checks that a regular file now stands at the path, and the FIFO is gone.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(handler_)));
    EXPECT_EQ(read_file(handler_),
              "[Desktop Entry]\nType=Application\nName=QMR\nExec=/opt/QMR/qmr.AppImage %u\n"
              "Terminal=false\nMimeType=x-scheme-handler/qmr\nNoDisplay=true\n");
    EXPECT_EQ(tool_log().size(), 6u);
}

// A tool that never ends (here one waiting for a child that never ends) is ended at its
// deadline together with what it started, and the registration goes on as after a tool that
// failed.
TEST_F(DeepLinkTest, AToolThatNeverEndsIsEndedWithWhatItStarted) {
    const fs::path pids = root_ / "pids";
    // The script starts a long sleep in the background, then records the child's pid first and its
    // own second, so `started[0]` is the child and `started[1]` is the tool.
    write_file(bin_ / "update-desktop-database", "#!/bin/sh\n/bin/sleep 100000 &\necho $! >> '" +
                                                     pids.string() + "'\necho $$ >> '" +
                                                     pids.string() + "'\nwait\n");
    fs::permissions(bin_ / "update-desktop-database", fs::perms::owner_all);
    const auto left_behind = [&] {
        std::vector<pid_t> found;
        std::ifstream in(pids);
        for (pid_t pid; in >> pid;) found.push_back(pid);
        return found;
    };
    // The state letter follows the last ") " in /proc/<pid>/stat. A zombie counts as ended, and a
    // vanished process yields an empty string, which counts as not alive.
    const auto alive = [](pid_t pid) {
        const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
        const auto end = stat.rfind(')');
        return end != std::string::npos && stat.compare(end, 3, ") Z") != 0;
    };

    const auto started_at = std::chrono::steady_clock::now();
    // Run on another thread so that a registration that never returns is bounded by the 60-second
    // wait below.
    auto registered =
        std::async(std::launch::async, [&] { return service_.register_scheme("qmr"); });
    const bool ended = registered.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    const auto waited = std::chrono::steady_clock::now() - started_at;
    if (!ended)
        for (pid_t pid : left_behind()) ::kill(pid, SIGKILL);  // lets the test end
    ASSERT_TRUE(ended) << "the registration still waits for the tool";
    const auto result = registered.get();
    ASSERT_TRUE(result) << result.error();
    // The registration may not give up on the tool before its timeout.
    EXPECT_GE(waited, detail::kToolTimeout) << "the tool had its time";
    // This tool's script writes nothing to the log. Only xdg-mime appears, which shows
    // registration went on after the timeout.
    EXPECT_EQ(tool_log(),
              (std::vector<std::string>{"xdg-mime", "default", handler_.filename().string(),
                                        "x-scheme-handler/qmr"}));
    const auto started = left_behind();
    ASSERT_EQ(started.size(), 2u);
    // Waits up to 500 × 20 ms, that is 10 s, for both processes to end.
    for (int i = 0; i < 500 && (alive(started[0]) || alive(started[1])); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(alive(started[0])) << "the tool's child";
    EXPECT_FALSE(alive(started[1])) << "the tool";
}

TEST_F(DeepLinkTest, ToolsThatCannotStartFailTheRegistration) {
    fs::remove(bin_ / "update-desktop-database");
    auto result = service_.register_scheme("qmr");
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().find("update-desktop-database"), std::string::npos) << result.error();
    EXPECT_NE(result.error().find("No such file or directory"), std::string::npos);
    // The first tool failing to start stops the registration before xdg-mime runs.
    EXPECT_TRUE(tool_log().empty()) << "nothing after the tool that did not start";

    fake_tool("update-desktop-database");
    fs::remove(bin_ / "xdg-mime");
    result = service_.register_scheme("qmr");
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().find("xdg-mime"), std::string::npos) << result.error();
}

TEST_F(DeepLinkTest, RefusesASchemeThatIsNotOne) {
    // Refused cases: empty, a space, a newline that would start a new line in the entry, a leading
    // digit, and a slash. None writes a file or runs a tool.
    for (const char* scheme : {"", "q m r", "qmr\nExec=evil", "1qmr", "qmr/x"}) {
        EXPECT_FALSE(service_.register_scheme(scheme)) << scheme;
    }
    EXPECT_FALSE(fs::exists(handler_));
    EXPECT_TRUE(tool_log().empty());
}

TEST_F(DeepLinkTest, DataDirectoryCannotBeCreated) {
    // A file where XDG_DATA_HOME should be makes the applications directory impossible to create
    // (ENOTDIR, 20).
    write_file(root_ / "data", "a file where the directory should be");
    auto result = service_.register_scheme("qmr");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Not a directory (os error 20)");
}

// --- system opener --------------------------------------------------------------------------

class OpenerTest : public TempHome {
  protected:
    // The launcher runs detached: wait for its record to appear.
    std::vector<std::string> wait_for_log(std::size_t lines) {
        // Polls up to 200 × 25 ms, that is 5 s, since the launched tool runs detached and logs
        // after `open_url` returns.
        for (int i = 0; i < 200 && tool_log().size() < lines; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        return tool_log();
    }
};

TEST_F(OpenerTest, FirstLauncherThatStartsGetsTheUrl) {
    const std::string url = "https://example.com/a b?$(x)";
    struct Case {
        std::vector<std::string> installed;
        std::vector<std::string> expected;
    };
    // Preference order is xdg-open, gio, gnome-open, kde-open, and each has its own argument form.
    // The URL's space and `$(x)` must arrive as one unexpanded argument.
    const Case cases[] = {
        {{"xdg-open", "gio", "kde-open"}, {"xdg-open", url}},
        {{"gio", "gnome-open"}, {"gio", "open", url}},
        {{"gnome-open", "kde-open"}, {"gnome-open", url}},
        {{"kde-open"}, {"kde-open", "--", url}},
    };
    for (const auto& c : cases) {
        // The bin directory is emptied each round so that only the listed tools can be found.
        for (const auto& entry : fs::directory_iterator(bin_)) fs::remove(entry.path());
        fs::remove(log_);
        for (const auto& tool : c.installed) fake_tool(tool);
        // Succeeds even though the script exits 1: starting the launcher is what counts.
        ASSERT_TRUE(open_url(url));
        EXPECT_EQ(wait_for_log(c.expected.size()), c.expected);
    }
}

TEST_F(OpenerTest, NoLauncherFailsWithTheLastError) {
    // PATH holds no tools. The error names kde-open, the last one tried.
    auto result = open_url("https://example.com/");
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().find("kde-open"), std::string::npos) << result.error();
}

}  // namespace
