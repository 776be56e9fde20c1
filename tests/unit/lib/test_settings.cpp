/*
 * Tests the desktop settings record. It is read from JSON text and from a parsed JSON value,
 * written in compact and pretty form, and saved to and loaded from a file in the config directory.
 * The text tests pin exact error messages with positions, defaults for missing members, and
 * refusal of duplicates, trailing text and invalid Unicode; they also check agreement with
 * nlohmann::json on randomly edited texts. The file tests run writers in forked children
 * (in_child), under time limits, kills, a file-size limit and a pwrite wrapper that fails on
 * demand. They check that a save leaves the old or the new text and no stray files.
 */
#include <dlfcn.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/settings.hpp"
#include "lib/settings_file.hpp"
#include "temp_config.hpp"

// Failed writes on purpose. This program's own pwrite stands in front of the system's; armed, it
// lets `failing_write_budget` more bytes through, cutting short the write that reaches it, fails
// the next call with `failing_write_error`, then stands aside. Of the code under test, only the
// in-place overwrite uses pwrite.
std::atomic<long> failing_write_budget{-1};  // below zero: not armed
// The errno that the armed wrapper reports when it fails a call.
std::atomic<int> failing_write_error{0};

// Defined with C linkage in the test program, this pwrite is found before the C library's. The
// library's own pwrite is looked up once through RTLD_NEXT and kept in a static.
extern "C" ssize_t pwrite(int fd, const void* buffer, size_t size, off_t offset) {
    using Pwrite = ssize_t (*)(int, const void*, size_t, off_t);
    static const auto real = reinterpret_cast<Pwrite>(::dlsym(RTLD_NEXT, "pwrite"));
    const long budget = failing_write_budget.load();
    // Budget used up: the wrapper disarms first, so the writer's later calls reach the real
    // pwrite, then fails this one call with the chosen errno.
    if (budget == 0) {
        failing_write_budget = -1;
        errno = failing_write_error.load();
        return -1;
    }
    // Armed with bytes left: the request is shortened so it ends at the budget. For example, a
    // budget of 50 on a 100-byte write lets 50 through, and the next call fails.
    if (budget > 0) size = std::min(size, static_cast<size_t>(budget));
    const ssize_t written = real(fd, buffer, size, offset);
    // Only bytes actually written use up the budget; a real error leaves it unchanged.
    if (budget > 0 && written > 0) failing_write_budget -= written;
    return written;
}

namespace qmr {
namespace {

using testing::TempConfigHome;
using namespace std::string_literals;

// The record with every field at its default: autostart off and the other three on. The fields are
// in the order autostart, closeToTray, notifications, notificationSound, as the pretty form shows.
constexpr DesktopSettings kDefaults{false, true, true, true};

// Bit 0 is autostart, bit 1 closeToTray, bit 2 notifications and bit 3 notificationSound. So 0 to
// 15 covers every record; for example, 5 gives {true, false, true, false}.
DesktopSettings record_from_bits(unsigned bits) {
    return DesktopSettings{(bits & 1) != 0, (bits & 2) != 0, (bits & 4) != 0, (bits & 8) != 0};
}

// Records are compared through their compact JSON, so a failure prints readable text.
std::string show(const DesktopSettings& s) {
    return settings_to_json(s);
}

// --- text form --------------------------------------------------------------------------------

struct TextAccepted {
    std::string text;
    DesktopSettings expected;
};

// Missing members take their defaults and unknown members of any depth are skipped. Keys must
// match exactly, in case and spelling, but only after escapes are resolved. An array fills fields
// in order, so [true,false] sets only autostart and closeToTray.
TEST(SettingsText, AcceptedTexts) {
    const std::vector<TextAccepted> cases = {
        {"{}", kDefaults},
        {"[]", kDefaults},
        {" \t\r\n{}\n", kDefaults},
        {R"({"autostart":true})", {true, true, true, true}},
        {"[true,false]", {true, false, true, true}},
        {"[ true , false , false , false ]", {true, false, false, false}},
        {R"({"closeToTray":false,"note":"x","deep":{"a":[1,{"b":null},-2.5e3,"\u00e9\n"],"c":{}}})",
         {false, false, true, true}},
        {R"({"CloseToTray":false,"close_to_tray":false,"closetotray":false})", kDefaults},
        {R"({"notificationSound":false,"notifications":false,"closeToTray":false,"autostart":true})",
         {true, false, false, false}},
        {R"({"clo\u0073eToTray":false})", {false, false, true, true}},  // keys are unescaped
        {"{\n  \"autostart\": true,\n  \"closeToTray\": false\n}\n", {true, false, true, true}},
        {R"({"x":[[[[[[[[[[]]]]]]]]]],"autostart":true})", {true, true, true, true}},
        {R"({"x":"\ud83d\ude00","y":[1e-999,"\u00e9"]})", kDefaults},
    };
    for (const auto& c : cases) {
        const auto got = settings_from_json(std::string_view(c.text));
        ASSERT_TRUE(got.has_value()) << c.text << " -> " << got.error();
        EXPECT_EQ(show(*got), show(c.expected)) << c.text;
    }
}

struct TextRefused {
    std::string text;
    std::string error;
};

// Each error names the kind found, what was expected, and a 1-based line and column. The positions
// are pinned exactly; for example, {"autostart":null} reports column 17, the last letter of null.
// A repeated field is an error of its own in the text form.
TEST(SettingsText, RefusedRecordsWithPosition) {
    const std::vector<TextRefused> cases = {
        // Wrong types.
        {R"({"autostart":null})", "invalid type: null, expected a boolean at line 1 column 17"},
        {R"({"autostart":0})", "invalid type: integer `0`, expected a boolean at line 1 column 14"},
        {R"({"autostart":"false"})",
         "invalid type: string \"false\", expected a boolean at line 1 column 20"},
        {R"({"autostart":[]})", "invalid type: sequence, expected a boolean at line 1 column 13"},
        {R"({"autostart":{}})", "invalid type: map, expected a boolean at line 1 column 13"},
        {R"([true,1.5])",
         "invalid type: floating point `1.5`, expected a boolean at line 1 column 9"},
        {"true",
         "invalid type: boolean `true`, expected struct DesktopSettings at line 1 column 4"},
        {"null", "invalid type: null, expected struct DesktopSettings at line 1 column 4"},
        {R"("x")",
         "invalid type: string \"x\", expected struct DesktopSettings at line 1 column 3"},
        {"-12", "invalid type: integer `-12`, expected struct DesktopSettings at line 1 column 3"},
        {"1e2",
         "invalid type: floating point `100.0`, expected struct DesktopSettings at line 1 "
         "column 3"},
        {"{\n  \"autostart\": 1\n}",
         "invalid type: integer `1`, expected a boolean at line 2 column 16"},
        // A repeated field.
        {R"({"autostart":true,"autostart":false})",
         "duplicate field `autostart` at line 1 column 29"},
        {R"({"notifications":true, "x":1, "notifications" :true})",
         "duplicate field `notifications` at line 1 column 46"},
    };
    for (const auto& c : cases) {
        const auto got = settings_from_json(std::string_view(c.text));
        ASSERT_FALSE(got.has_value()) << c.text;
        EXPECT_EQ(got.error(), c.error) << c.text;
    }
}

// The JSON reader's own syntax errors: their wording is the library's, and no caller shows it.
// Whether a reason ends with the position the reader names: "… at line N column M".
bool names_a_position(std::string_view text) {
    const auto at = text.rfind(" at line ");
    if (at == std::string_view::npos || at == 0) return false;
    std::string_view rest = text.substr(at + std::string_view(" at line ").size());
    // Consumes a run of ASCII digits from the front of rest and reports whether there was at least
    // one.
    auto number = [&rest] {
        std::size_t digits = 0;
        while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
        rest.remove_prefix(digits);
        return digits > 0;
    };
    if (!number() || !rest.starts_with(" column ")) return false;
    rest.remove_prefix(std::string_view(" column ").size());
    return number() && rest.empty();
}

// Whatever follows the value, even after a NUL byte, must be refused, as must a leading byte-order
// mark, a missing value and any syntax JSON does not allow. Only the presence of a position is
// checked, since the wording is the JSON library's.
TEST(SettingsText, RefusedSyntaxWithPosition) {
    const std::vector<std::string> cases = {
        // Length and trailing text.
        "[true,true,true,true,true]",
        "[true,true,true,true,]",
        "[true,]",
        R"({"autostart":true,})",
        "{} x",
        "{}{}",
        "{}\n// note",
        // The JSON library's reader stops at a NUL byte: what follows the value still counts.
        "{}\0"s,
        "{} \0 "s,
        "[true]\0{}"s,
        "\xEF\xBB\xBF{}",
        // Empty and cut-short texts.
        "",
        "  \n ",
        "{",
        R"({"autostart":true)",
        "[true",
        R"({"autos)",
        R"({"autostart":)",
        // Other syntax errors.
        R"({"autostart" true})",
        R"({"autostart":tru})",
        R"({"a":1 /*c*/})",
        "[true false]",
        "{autostart:true}",
        R"({"a":01})",
        R"({"a":[1,]})",
        R"({"a":{"b":1,}})",
        R"({"a":"\x"})",
        "{\"a\":\"\x01\"}",
        R"({"auto\ud800start":true})",
        "{\"a\xff\":true}",
        R"({"autostart":1e999})",
        // Strings that are not Unicode and numbers out of range, even where passed over.
        R"({"x":"\ud800"})",
        R"({"x":["\udc00"]})",
        R"({"x":1e999})",
    };
    // Each text is passed as a string_view with its full length, so embedded NUL bytes reach the
    // reader.
    for (const auto& text : cases) {
        const auto got = settings_from_json(std::string_view(text));
        ASSERT_FALSE(got.has_value()) << text;
        EXPECT_TRUE(names_a_position(got.error())) << text << " -> " << got.error();
    }
}

TEST(SettingsText, StringsAndLiteralsAreReadAsText) {
    // A const char* argument is read as JSON text too.
    EXPECT_EQ(settings_from_json("[true]").value_or(kDefaults),
              (DesktopSettings{true, true, true, true}));
    // Read as the text x, not as the JSON string "x" (whose type would be the failure).
    const auto x = settings_from_json(std::string("x"));
    ASSERT_FALSE(x.has_value());
    // A type error would begin with "invalid type"; a syntax error does not.
    EXPECT_FALSE(x.error().starts_with("invalid type")) << x.error();
}

TEST(SettingsText, DeepNestingInPassedOverValueIsRead) {
    // Nesting far beyond any thread stack's reach must neither crash nor be refused.
    const std::size_t depth = 200000;
    // 200000 opening and 200000 closing brackets inside the skipped member x, followed by a member
    // that must still take effect.
    std::string text =
        R"({"x":)" + std::string(depth, '[') + std::string(depth, ']') + R"(,"autostart":true})";
    auto got = settings_from_json(std::string_view(text));
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_TRUE(got->autostart);

    // The same brackets left open: refused, still without a crash.
    text = R"({"x":)" + std::string(depth, '[');
    got = settings_from_json(std::string_view(text));
    EXPECT_FALSE(got.has_value());
}

TEST(SettingsText, AgreesWithAnIndependentParserOnMutatedTexts) {
    // Small edits of well-formed texts (UTF-8 stays valid): whatever the text form accepts must
    // parse as a whole document and give the same record as the value form; whatever that parse
    // refuses, the text form refuses too. No edit may crash either way.
    const std::vector<std::string> seeds = {
        settings_to_pretty_json({true, false, true, false}),
        R"({"closeToTray":false,"x":[1,-2.5e3,{"y":"\u00e9\n"},null,true],"autostart":true})",
        "[true, false, true]",
    };
    // Edits draw from JSON punctuation, white space, digits and the letters of true, false and
    // null. The alphabet also includes a control byte, which JSON strings refuse.
    const std::string alphabet = "{}[]:,\"\\ \t\n-+.eE0123456789tfnulrsa/\x01";
    std::uint32_t seed = 12345;
    // A linear congruential generator with a fixed seed, so every run makes the same 10000 texts.
    // The low 8 bits are dropped because the low bits of such a generator repeat quickly.
    auto next = [&seed](std::uint32_t bound) {
        seed = seed * 1664525u + 1013904223u;
        return (seed >> 8) % bound;
    };
    for (int round = 0; round < 10000; ++round) {
        std::string text = seeds[next(static_cast<std::uint32_t>(seeds.size()))];
        // One to three edits per round, each replacing, deleting or inserting one byte. An index
        // equal to the size can only insert at the end.
        for (std::uint32_t edits = 1 + next(3); edits > 0; --edits) {
            const std::size_t at = next(static_cast<std::uint32_t>(text.size() + 1));
            const char c = alphabet[next(static_cast<std::uint32_t>(alphabet.size()))];
            switch (next(3)) {
                case 0:
                    if (at < text.size()) text[at] = c;
                    break;
                case 1:
                    if (at < text.size()) text.erase(at, 1);
                    break;
                default:
                    text.insert(at, 1, c);
                    break;
            }
        }
        const auto ours = settings_from_json(std::string_view(text));
        nlohmann::json theirs;
        try {
            // nlohmann::json::parse throws on any syntax error, and then ours must refuse as well.
            theirs = nlohmann::json::parse(text);
        } catch (const nlohmann::json::exception&) {
            EXPECT_FALSE(ours.has_value()) << text;
            continue;
        }
        // Acceptance by nlohmann does not require ours to accept, since duplicate keys, wrong
        // types and arrays of five elements are still ours to refuse. When ours does accept,
        // reading the parsed value must give the same record.
        if (ours.has_value()) {
            const auto from_value = settings_from_json(theirs);
            ASSERT_TRUE(from_value.has_value()) << text;
            EXPECT_EQ(*from_value, *ours) << text;
        }
    }
}

// --- value form -------------------------------------------------------------------------------

struct ValueCase {
    std::string json;
    std::optional<DesktopSettings> expected;
    // Compared only when expected is empty.
    std::string error;
};

// Here the input is already a parsed value. A repeated key has been folded into its last value, so
// no duplicate error can occur, and errors carry no position. Numbers and strings are echoed in
// the message as the rows show, for example 100.0 and the largest unsigned 64-bit integer.
TEST(SettingsValue, ReadsParsedValues) {
    const std::vector<ValueCase> cases = {
        {"{}", kDefaults, ""},
        {"[]", kDefaults, ""},
        {R"({"autostart":true})", DesktopSettings{true, true, true, true}, ""},
        {"[true,false]", DesktopSettings{true, false, true, true}, ""},
        {R"({"closeToTray":false,"other":"x","deep":{"a":[1,{}]}})",
         DesktopSettings{false, false, true, true}, ""},
        {R"({"CloseToTray":false,"close_to_tray":false})", kDefaults, ""},
        // A repeated key: the parsed object keeps the last value.
        {R"({"autostart":true,"autostart":false,"closeToTray":false})",
         DesktopSettings{false, false, true, true}, ""},
        // Members are checked in the byte order of their keys.
        {R"({"notifications":"a","autostart":"b"})", std::nullopt,
         R"(invalid type: string "b", expected a boolean)"},
        {R"({"notifications":"a","notificationSound":1})", std::nullopt,
         "invalid type: integer `1`, expected a boolean"},
        {"[true,true,true,true,true]", std::nullopt,
         "invalid length 5, expected fewer elements in array"},
        {"[1,2,3,4,5]", std::nullopt, "invalid type: integer `1`, expected a boolean"},
        {R"({"closeToTray":null})", std::nullopt, "invalid type: null, expected a boolean"},
        {R"({"closeToTray":0})", std::nullopt, "invalid type: integer `0`, expected a boolean"},
        {R"({"closeToTray":"false"})", std::nullopt,
         R"(invalid type: string "false", expected a boolean)"},
        {R"({"closeToTray":[]})", std::nullopt, "invalid type: sequence, expected a boolean"},
        {R"({"closeToTray":{}})", std::nullopt, "invalid type: map, expected a boolean"},
        {"true", std::nullopt, "invalid type: boolean `true`, expected struct DesktopSettings"},
        {"false", std::nullopt, "invalid type: boolean `false`, expected struct DesktopSettings"},
        {"null", std::nullopt, "invalid type: null, expected struct DesktopSettings"},
        {R"("on")", std::nullopt, R"(invalid type: string "on", expected struct DesktopSettings)"},
        {"-3", std::nullopt, "invalid type: integer `-3`, expected struct DesktopSettings"},
        {"18446744073709551615", std::nullopt,
         "invalid type: integer `18446744073709551615`, expected struct DesktopSettings"},
        {"1.5", std::nullopt,
         "invalid type: floating point `1.5`, expected struct DesktopSettings"},
        {"100.0", std::nullopt,
         "invalid type: floating point `100.0`, expected struct DesktopSettings"},
        {"1e300", std::nullopt,
         "invalid type: floating point `1e300`, expected struct DesktopSettings"},
        {"1.25e-7", std::nullopt,
         "invalid type: floating point `1.25e-7`, expected struct DesktopSettings"},
        {"0.00012", std::nullopt,
         "invalid type: floating point `0.00012`, expected struct DesktopSettings"},
        {R"("a\"b\\c\n\t\u0001\u007f'é")", std::nullopt,
         R"(invalid type: string "a\"b\\c\n\t\u{1}\u{7f}'é", expected struct DesktopSettings)"},
    };
    for (const auto& c : cases) {
        // The JSON library parses each row first, so this test sees only the value form.
        const auto value = nlohmann::json::parse(c.json);
        const auto got = settings_from_json(value);
        if (c.expected) {
            ASSERT_TRUE(got.has_value()) << c.json << " -> " << got.error();
            EXPECT_EQ(show(*got), show(*c.expected)) << c.json;
        } else {
            ASSERT_FALSE(got.has_value()) << c.json;
            EXPECT_EQ(got.error(), c.error) << c.json;
        }
    }
}

// --- writers ----------------------------------------------------------------------------------

TEST(SettingsWriters, DefaultsExactBytes) {
    // Two-space indent, one member per line, no trailing newline: 101 bytes for the defaults.
    const std::string pretty = settings_to_pretty_json(kDefaults);
    EXPECT_EQ(pretty,
              "{\n  \"autostart\": false,\n  \"closeToTray\": true,\n  \"notifications\": true,\n"
              "  \"notificationSound\": true\n}");
    EXPECT_EQ(pretty.size(), 101u);
    // All true is one byte shorter, since "true" has one letter fewer than "false".
    EXPECT_EQ(settings_to_pretty_json({true, true, true, true}).size(), 100u);

    const std::string compact = settings_to_json(kDefaults);
    EXPECT_EQ(
        compact,
        R"({"autostart":false,"closeToTray":true,"notifications":true,"notificationSound":true})");
    // Compact form: no spaces, same member order, 84 bytes for the defaults.
    EXPECT_EQ(compact.size(), 84u);
}

// Every record, through both writers and both readers, must come back equal, so writers and
// readers agree on names and order.
TEST(SettingsWriters, AllSixteenRecordsRoundTripThroughBothForms) {
    for (unsigned bits = 0; bits < 16; ++bits) {
        const DesktopSettings record = record_from_bits(bits);
        for (const std::string& text :
             {settings_to_json(record), settings_to_pretty_json(record)}) {
            const auto from_text = settings_from_json(std::string_view(text));
            ASSERT_TRUE(from_text.has_value()) << text;
            EXPECT_EQ(*from_text, record) << text;
            // The text is also read as a parsed value, so both forms are checked on the same
            // bytes.
            const auto from_value = settings_from_json(nlohmann::json::parse(text));
            ASSERT_TRUE(from_value.has_value()) << text;
            EXPECT_EQ(*from_value, record) << text;
        }
    }
}

// --- the file ---------------------------------------------------------------------------------

// The unprivileged user the tests drop to when they run as root.
constexpr uid_t kNobody = 65534;

// Runs `body` in a child process, as kNobody when `unprivileged` and running as root, and gives
// what it returned; nothing when the child did not end within `limit` (it is killed then) or
// ended in any other way than returning.
std::optional<std::string> in_child(const std::function<std::string()>& body,
                                    std::chrono::milliseconds limit, bool unprivileged = false) {
    // The child writes its answer into the pipe. The parent reads until end of file, which comes
    // when the child exits and its write end is closed.
    int channel[2];
    if (::pipe(channel) != 0) return std::nullopt;
    const pid_t child = ::fork();
    // In the child, supplementary groups are dropped first, then the group, then the user, since
    // after setuid the group could no longer change. Any failure exits with 2, so the parent gets
    // nothing.
    if (child == 0) {
        ::close(channel[0]);
        if (unprivileged && ::geteuid() == 0 &&
            (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)) {
            ::_exit(2);
        }
        // The test body runs in the child process.
        const std::string answer = body();
        // A short write exits with 3, so a partial answer is never taken as the whole one.
        const bool sent = ::write(channel[1], answer.data(), answer.size()) ==
                          static_cast<ssize_t>(answer.size());
        ::_exit(sent ? 0 : 3);
    }
    ::close(channel[1]);
    // The parent has closed its own write end, so the child's exit alone ends the reads.
    std::string answer;
    bool ended = false;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // A failed fork skips the loop. Each pass waits no longer than the time left. Running out of
    // time, or poll timing out, leaves ended false, and the child is then killed.
    while (child > 0 && !ended) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd ready{channel[0], POLLIN, 0};
        if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) == 0) break;
        char buffer[4096];
        const ssize_t got = ::read(channel[0], buffer, sizeof buffer);
        // A read interrupted by a signal is simply retried.
        if (got < 0 && errno == EINTR) continue;
        // Zero bytes means end of file: the child has exited or closed the pipe. A read error also
        // ends the wait.
        if (got <= 0) ended = true;
        if (got > 0) answer.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(channel[0]);
    if (child <= 0) return std::nullopt;
    // A child that did not finish in time is killed, and either way it is reaped, so no zombie
    // stays.
    if (!ended) ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    // Only a normal exit with status 0 gives the answer. A kill, an ending signal such as SIGXFSZ,
    // a failed drop of privileges or a short write gives nothing.
    if (!ended || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    return answer;
}

// Each test gets a fresh temporary config home and a test app whose handle the settings functions
// take. home is declared first, so it is built before test_app and destroyed after it.
class SettingsFile : public ::testing::Test {
  protected:
    TempConfigHome home;
    testing::TestApp test_app;
    shell::AppHandle app = test_app.handle();
};

TEST_F(SettingsFile, PathIsConfigDirectoryAndFileName) {
    // settings_path gives the path or the shell's error text.
    const auto path = settings_path(app);
    ASSERT_TRUE(path.has_value()) << path.error();
    EXPECT_EQ(*path, home.settings_file());
    EXPECT_FALSE(std::filesystem::exists(home.app_dir()));  // asking touches nothing
}

// An app with an empty name has no config path. The writer passes the shell's error text on
// unchanged, and the reader falls back to defaults instead of failing.
TEST_F(SettingsFile, PathErrorIsTheShellsText) {
    testing::TestApp nameless_app("");
    shell::AppHandle nameless = nameless_app.handle();
    const auto path = settings_path(nameless);
    ASSERT_FALSE(path.has_value());
    EXPECT_EQ(path.error(), "unknown path");
    EXPECT_EQ(write_settings(nameless, kDefaults).error(), "unknown path");
    EXPECT_EQ(read_settings(nameless), kDefaults);
}

// The first save creates the app directory and writes exactly the pretty form, with no trailing
// newline.
TEST_F(SettingsFile, WriteCreatesDirectoriesAndWritesPrettyForm) {
    ASSERT_TRUE(write_settings(app, kDefaults).has_value());
    EXPECT_EQ(testing::read_text(home.settings_file()), settings_to_pretty_json(kDefaults));
    EXPECT_EQ(std::filesystem::file_size(home.settings_file()), 101u);

    const DesktopSettings changed{true, false, true, false};
    ASSERT_TRUE(write_settings(app, changed).has_value());
    EXPECT_EQ(read_settings(app), changed);
    // No temporary file is left beside it.
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(home.app_dir()))
        ++entries;
    // The directory holds only the settings file, so a second save through a temporary leaves
    // nothing behind.
    EXPECT_EQ(entries, 1u);
}

// XDG_CONFIG_HOME is pointed at a/b, which does not exist yet, so the writer must create every
// missing level.
TEST_F(SettingsFile, WriteCreatesMissingAncestors) {
    const auto nested = home.root() / "a" / "b";
    ::setenv("XDG_CONFIG_HOME", nested.c_str(), 1);
    ASSERT_TRUE(write_settings(app, kDefaults).has_value());
    EXPECT_TRUE(std::filesystem::is_regular_file(nested / testing::kTestIdentifier /
                                                 "desktop-settings.json"));
}

// A file of mode 0640 keeps that mode after a save, whichever way the save writes it.
TEST_F(SettingsFile, WriteKeepsAnExistingFilesPermissions) {
    testing::write_text(home.settings_file(), "{}");
    std::filesystem::permissions(home.settings_file(), std::filesystem::perms(0640));
    ASSERT_TRUE(write_settings(app, {true, true, true, true}).has_value());
    EXPECT_EQ(std::filesystem::status(home.settings_file()).permissions(),
              std::filesystem::perms(0640));
    EXPECT_EQ(read_settings(app), (DesktopSettings{true, true, true, true}));
}

// The settings path is a link to a file outside the app directory. The save reaches the target,
// and the path stays a link.
TEST_F(SettingsFile, WriteThroughSymlinkKeepsTheLink) {
    const auto real = home.root() / "real-settings.json";
    testing::write_text(real, "{}");
    std::filesystem::create_directories(home.app_dir());
    std::filesystem::create_symlink(real, home.settings_file());
    ASSERT_TRUE(write_settings(app, {true, false, false, false}).has_value());
    EXPECT_TRUE(std::filesystem::is_symlink(home.settings_file()));
    EXPECT_EQ(testing::read_text(real), settings_to_pretty_json({true, false, false, false}));
}

// A regular file, made elsewhere and renamed in, stands where the app directory should be. The
// directory cannot be made, the error is the system's EEXIST text with its number, and the file
// keeps its content.
TEST_F(SettingsFile, RegularFileInPlaceOfDirectoryFailsWithSystemText) {
    testing::write_text(home.root() / "placeholder", "x");
    std::filesystem::create_directories(home.root());
    std::filesystem::rename(home.root() / "placeholder", home.app_dir());
    const auto written = write_settings(app, kDefaults);
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error(), "File exists (os error 17)");
    EXPECT_EQ(testing::read_text(home.app_dir()), "x");
}

// A directory at the file path: the save fails with the EISDIR text, and reading falls back to
// defaults.
TEST_F(SettingsFile, DirectoryAtFilePathFailsAndReadsDefaults) {
    std::filesystem::create_directories(home.settings_file());
    const auto written = write_settings(app, {true, true, true, true});
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error(), "Is a directory (os error 21)");
    EXPECT_EQ(read_settings(app), kDefaults);
}

// Anything other than one valid record gives the defaults, never a partly read record. This covers
// a byte-order mark, trailing text or NUL, a duplicate key, a wrong type, non-UTF-8 in a skipped
// member and five elements.
TEST_F(SettingsFile, ReadGivesDefaultsForEveryBadFile) {
    const std::vector<std::string> bad = {
        "",
        "\xEF\xBB\xBF{\"autostart\":true}",
        "{\"autostart\":true}x",
        "{\"autostart\":true}{}",
        "{\"autostart\":true}\0"s,
        "{\"autostart\":true,\"autostart\":true}",
        "{\"autostart\":true,\"closeToTray\":false,\"notifications\":1}",
        "{\"autostart\":true,\"x\":\"\xff\"}",  // not UTF-8, even where it would be passed over
        "[true,true,true,true,true]",
    };
    for (const auto& text : bad) {
        testing::write_text(home.settings_file(), text);
        EXPECT_EQ(read_settings(app), kDefaults) << text;
    }
    std::filesystem::remove(home.settings_file());
    EXPECT_EQ(read_settings(app), kDefaults);  // no file at all

    // A trailing newline is white space and is accepted; missing members take defaults.
    testing::write_text(home.settings_file(), "{\"autostart\":true,\"closeToTray\":false}\n");
    EXPECT_EQ(read_settings(app), (DesktopSettings{true, false, true, true}));
}

// Each kind of bad path must give defaults within 5 seconds. The read runs in a child, so a hang
// or a memory blow-up ends in in_child's timeout instead of stalling the run.
TEST_F(SettingsFile, ReadGivesDefaultsForSpecialAndOversizedFilesPromptly) {
    const std::string oversized = "{\"autostart\":true" + std::string(64 * 1024, ' ') + "}";
    // 17 bytes of {"autostart":true, then 65536 - 18 spaces, then the closing brace: exactly 65536
    // bytes, the largest size still read. oversized is 65554 bytes.
    const std::string largest = "{\"autostart\":true" + std::string(64 * 1024 - 18, ' ') + "}";
    struct Case {
        std::string what;
        std::function<void(const std::filesystem::path&)> make;
        DesktopSettings expected;
    };
    const std::vector<Case> cases = {
        // Nothing ever writes to it: a blocking open would wait for good.
        {"FIFO", [](const auto& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }, kDefaults},
        // Endless: an unbounded read would fill memory.
        {"link to /dev/zero",
         [](const auto& path) { std::filesystem::create_symlink("/dev/zero", path); }, kDefaults},
        {"directory", [](const auto& path) { std::filesystem::create_directory(path); }, kDefaults},
        {"file over 64 KiB", [&](const auto& path) { testing::write_text(path, oversized); },
         kDefaults},
        {"file of 64 KiB", [&](const auto& path) { testing::write_text(path, largest); },
         DesktopSettings{true, true, true, true}},
    };
    ASSERT_EQ(largest.size(), 64u * 1024);
    for (const auto& c : cases) {
        // remove_all, since an earlier case may have left a directory at the path.
        std::filesystem::remove_all(home.settings_file());
        std::filesystem::create_directories(home.app_dir());
        c.make(home.settings_file());
        const auto read =
            in_child([&] { return show(read_settings(app)); }, std::chrono::seconds(5));
        ASSERT_TRUE(read.has_value()) << c.what << ": read_settings did not return";
        EXPECT_EQ(*read, show(c.expected)) << c.what;
    }
}

// A directory that takes no new file, with or without a settings file that may be written.
TEST_F(SettingsFile, ReadOnlyDirectoryWritesTheFileInPlaceWhereItCan) {
    struct Case {
        std::string what;
        std::optional<std::filesystem::perms> file;  // none: no settings file
        std::string answer;
    };
    // In a directory that takes no new names, only an existing writable file can be saved, and
    // only in place. A read-only file or no file at all gives EACCES.
    const std::vector<Case> cases = {
        {"writable file", std::filesystem::perms(0644), "ok"},
        {"read-only file", std::filesystem::perms(0444), "Permission denied (os error 13)"},
        {"no file", std::nullopt, "Permission denied (os error 13)"},
    };
    const DesktopSettings changed{true, false, false, false};
    const bool as_root = ::geteuid() == 0;
    for (const auto& c : cases) {
        std::filesystem::remove_all(home.app_dir());
        std::filesystem::create_directories(home.app_dir());
        if (c.file) {
            testing::write_text(home.settings_file(), settings_to_pretty_json(kDefaults));
            std::filesystem::permissions(home.settings_file(), *c.file);
        }
        // Root is bound by no permission: the writer runs as an unprivileged owner.
        for (const auto& path : {home.root(), home.app_dir(), home.settings_file()}) {
            if (as_root && std::filesystem::exists(path)) {
                ASSERT_EQ(::chown(path.c_str(), kNobody, kNobody), 0) << path;
            }
        }
        // 0555 is set after the setup: no new names may be added to the directory, but existing
        // files keep their own modes.
        std::filesystem::permissions(home.app_dir(), std::filesystem::perms(0555));
        const auto answer = in_child(
            [&] {
                const auto written = write_settings(app, changed);
                return written ? std::string("ok") : written.error();
            },
            std::chrono::seconds(20), true);
        // The directory is made writable again before any assertion can return, so the fixture can
        // still remove the tree.
        std::filesystem::permissions(home.app_dir(), std::filesystem::perms(0755));

        ASSERT_TRUE(answer.has_value()) << c.what << ": the writer did not finish";
        EXPECT_EQ(*answer, c.answer) << c.what;
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(home.app_dir())) {
            names.push_back(entry.path().filename().string());
        }
        // Where a file exists, it is the only entry and holds the new text only if the save
        // succeeded. With no file, nothing at all is created.
        if (c.file) {
            EXPECT_EQ(names, std::vector<std::string>{"desktop-settings.json"}) << c.what;
            EXPECT_EQ(testing::read_text(home.settings_file()),
                      settings_to_pretty_json(c.answer == "ok" ? changed : kDefaults))
                << c.what;
        } else {
            EXPECT_TRUE(names.empty()) << c.what;
        }
    }
}

// What the write may do depends on what the path leads to: only a regular file the user may
// write is ever written, through links, and it stays the same file (its other names, owner and
// mode); everything else is left exactly as it was.
TEST_F(SettingsFile, WriteChangesOnlyWhatAnInPlaceWriteWould) {
    namespace fs = std::filesystem;
    const bool as_root = ::geteuid() == 0;
    const fs::path file = home.settings_file();
    const fs::path elsewhere = home.root() / "elsewhere";  // where links lead
    const std::string old_text = settings_to_pretty_json(kDefaults);
    const DesktopSettings changed{true, false, false, false};
    const std::string new_text = settings_to_pretty_json(changed);
    // lstat, so a link is described itself and not its target.
    auto status_of = [](const fs::path& path) {
        struct stat info {};
        EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
        return info;
    };
    // Only the file-type bits of the mode.
    auto kind_of = [&](const fs::path& path) { return status_of(path).st_mode & S_IFMT; };
    struct Case {
        std::string what;
        std::function<void()> make;   // puts something at the settings path
        bool unprivileged;            // the writer runs as an ordinary user (who owns it all)
        std::string answer;           // "ok" or the error text
        std::function<void()> check;  // what must hold afterwards
    };
    // The EINVAL text, given for every path that leads to something other than a regular file or a
    // directory.
    const std::string not_regular = "Invalid argument (os error 22)";
    std::vector<Case> cases = {
        {"FIFO", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }, false, not_regular,
         [&] { EXPECT_EQ(kind_of(file), S_IFIFO); }},
        {"link to a FIFO",
         [&] {
             ASSERT_EQ(::mkfifo((elsewhere / "fifo").c_str(), 0600), 0);
             fs::create_symlink(elsewhere / "fifo", file);
         },
         false, not_regular,
         [&] {
             EXPECT_EQ(kind_of(file), S_IFLNK);
             EXPECT_EQ(kind_of(elsewhere / "fifo"), S_IFIFO);
         }},
        // A device node of our own (the null device's numbers) where root may make one; a link
        // to the machine's own null device, which an ordinary user cannot replace, elsewhere.
        {"link to a device",
         [&] {
             const fs::path device = elsewhere / "null";
             if (as_root) {
                 ASSERT_EQ(::mknod(device.c_str(), S_IFCHR | 0666, ::makedev(1, 3)), 0);
             } else {
                 fs::create_symlink("/dev/null", device);
             }
             fs::create_symlink(device, file);
         },
         false, not_regular,
         [&] {
             EXPECT_EQ(kind_of(file), S_IFLNK);
             struct stat device {};
             ASSERT_EQ(::stat((elsewhere / "null").c_str(), &device), 0);
             EXPECT_TRUE(S_ISCHR(device.st_mode));
         }},
        {"socket",
         [&] {
             const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
             sockaddr_un address{};
             address.sun_family = AF_UNIX;
             // sun_path holds the path only if it fits with its terminating NUL.
             ASSERT_LT(file.string().size(), sizeof address.sun_path);
             std::strcpy(address.sun_path, file.c_str());
             // bind creates the socket file at the settings path, and the file stays after the
             // descriptor is closed.
             ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
             ::close(listener);
         },
         false, not_regular, [&] { EXPECT_EQ(kind_of(file), S_IFSOCK); }},
        {"directory", [&] { fs::create_directory(file); }, false, "Is a directory (os error 21)",
         [&] { EXPECT_EQ(kind_of(file), S_IFDIR); }},
        {"read-only file",
         [&] {
             testing::write_text(file, old_text);
             fs::permissions(file, fs::perms(0444));
         },
         true, "Permission denied (os error 13)",
         [&] {
             EXPECT_EQ(testing::read_text(file), old_text);
             EXPECT_EQ(status_of(file).st_mode & 07777, 0444u);
         }},
        {"dangling link", [&] { fs::create_symlink(elsewhere / "real.json", file); }, false, "ok",
         [&] {
             EXPECT_EQ(kind_of(file), S_IFLNK);
             EXPECT_EQ(testing::read_text(elsewhere / "real.json"), new_text);
         }},
        {"file with a second name",
         [&] {
             testing::write_text(file, old_text);
             // A second hard link makes the file one whose inode must survive the save.
             fs::create_hard_link(file, elsewhere / "second.json");
         },
         false, "ok",
         [&] {
             EXPECT_EQ(testing::read_text(elsewhere / "second.json"), new_text);
             EXPECT_EQ(status_of(file).st_ino, status_of(elsewhere / "second.json").st_ino);
         }},
    };
    // Root writing an ordinary user's file: it stays theirs.
    if (as_root) {
        cases.push_back({"file of another owner",
                         [&] {
                             testing::write_text(file, old_text);
                             ASSERT_EQ(::chown(file.c_str(), kNobody, kNobody), 0);
                         },
                         false, "ok",
                         [&] {
                             const auto info = status_of(file);
                             EXPECT_EQ(info.st_uid, kNobody);
                             EXPECT_EQ(info.st_gid, kNobody);
                             EXPECT_EQ(testing::read_text(file), new_text);
                         }});
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(home.app_dir());
        fs::remove_all(elsewhere);
        fs::create_directories(home.app_dir());
        fs::create_directories(elsewhere);
        // ASSERT inside make only returns from the lambda; this stops the case when setup failed.
        ASSERT_NO_FATAL_FAILURE(c.make());
        // lchown changes links themselves and leaves their targets alone. Afterwards the child,
        // dropped to kNobody, owns the whole tree it writes in.
        if (c.unprivileged && as_root) {
            for (const auto& path : {home.root(), home.app_dir(), elsewhere, file}) {
                ASSERT_EQ(::lchown(path.c_str(), kNobody, kNobody), 0) << path;
            }
        }
        // Taken before the save. Afterwards the path must lead to the same inode, so no case here
        // may be saved by putting a new file in its place.
        const ino_t inode = status_of(file).st_ino;
        const auto answer = in_child(
            [&] {
                const auto written = write_settings(app, changed);
                return written ? std::string("ok") : written.error();
            },
            std::chrono::seconds(20), c.unprivileged);
        ASSERT_TRUE(answer.has_value()) << "the writer did not finish";
        EXPECT_EQ(*answer, c.answer);
        EXPECT_EQ(status_of(file).st_ino, inode) << "the path leads to another file";
        c.check();
        // Nothing is left beside it.
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(home.app_dir())) {
            names.push_back(entry.path().filename().string());
        }
        // Even after a failure, the directory holds only the settings file's own name: no
        // temporary is left.
        EXPECT_EQ(names, std::vector<std::string>{"desktop-settings.json"});
    }
}

// Temporaries are named .desktop-settings.json.tmp-<pid>-<n>. The next save removes those whose
// process has ended and leaves any other name alone.
TEST_F(SettingsFile, WriteRemovesTemporariesThatEndedWritersLeft) {
    ASSERT_TRUE(write_settings(app, kDefaults).has_value());
    const pid_t ended = ::fork();  // a process id that no process holds once it is reaped
    if (ended == 0) ::_exit(0);
    ASSERT_GT(ended, 0);
    ::waitpid(ended, nullptr, 0);
    const std::string prefix = ".desktop-settings.json.tmp-";
    // A name with this very process's id is among those removed too.
    const std::vector<std::string> stale = {prefix + std::to_string(ended) + "-3",
                                            prefix + std::to_string(::getpid()) + "-0"};
    // A live writer's file (process 1 is always there) and other files stay.
    const std::vector<std::string> kept = {prefix + "1-0", "notes.txt",
                                           ".other.json.tmp-" + std::to_string(ended) + "-0"};
    for (const auto& name : stale) testing::write_text(home.app_dir() / name, "{");
    for (const auto& name : kept) testing::write_text(home.app_dir() / name, "{");

    ASSERT_TRUE(write_settings(app, {true, true, false, true}).has_value());
    // The removal is checked after a save that itself succeeds and reads back.
    for (const auto& name : stale) EXPECT_FALSE(std::filesystem::exists(home.app_dir() / name));
    for (const auto& name : kept) EXPECT_TRUE(std::filesystem::exists(home.app_dir() / name));
    EXPECT_EQ(read_settings(app), (DesktopSettings{true, true, false, true}));
}

// Both roads a save takes: a fresh file that takes the settings file's place, and an overwrite
// in place where the file has another name (a hard link) that must stay the same file.
struct Road {
    std::string what;
    bool in_place;
};
const Road kRoads[] = {{"replaced", false}, {"in place", true}};

// Gives the settings file a second name where the road writes in place.
void prepare_road(const Road& road, const TempConfigHome& home) {
    // Removed first, so a link left by the previous road or case cannot make the next one write in
    // place.
    std::filesystem::remove(home.root() / "second-name.json");
    if (road.in_place) {
        std::filesystem::create_hard_link(home.settings_file(), home.root() / "second-name.json");
    }
}

// The file holds `text`, followed by nothing but the newlines that an overwrite cut short by
// its end may leave.
bool holds(const std::string& file_text, const std::string& text) {
    // For example, "abc\n\n" holds "abc", but "abcx" does not.
    return file_text.starts_with(text) &&
           file_text.find_first_not_of('\n', text.size()) == std::string::npos;
}

// A child saves the two records in turn without end and is killed with SIGKILL at a random moment.
// After each kill, the file must hold one whole record, plus at most trailing newlines on the
// in-place road, and read back as one of them.
TEST_F(SettingsFile, KilledWritesLeaveTheOldOrTheNewSettingsAndNothingBehindAfterTheNextWrite) {
    // Texts of different lengths: the in-place road both grows and cuts the file.
    const DesktopSettings records[2] = {{true, true, true, true}, {false, false, false, false}};
    const std::string texts[2] = {settings_to_pretty_json(records[0]),
                                  settings_to_pretty_json(records[1])};
    // The two texts are 100 and 104 bytes long.
    ASSERT_NE(texts[0].size(), texts[1].size());
    for (const auto& road : kRoads) {
        SCOPED_TRACE(road.what);
        std::filesystem::remove_all(home.app_dir());
        ASSERT_TRUE(write_settings(app, records[0]).has_value());
        prepare_road(road, home);
        std::uint32_t seed = 2026;
        for (int round = 0; round < 100; ++round) {
            int saved[2];
            ASSERT_EQ(::pipe(saved), 0);
            const pid_t writer = ::fork();
            if (writer == 0) {
                ::close(saved[0]);
                for (unsigned n = 0;; ++n) {
                    (void)write_settings(app, records[(n + 1) % 2]);
                    // One byte goes down the pipe after the first save ends, so the parent can
                    // time its kill from a point where saving is under way.
                    if (n == 0 && ::write(saved[1], "s", 1) != 1) ::_exit(1);
                }
            }
            ASSERT_GT(writer, 0);
            ::close(saved[1]);
            // Once the writer is saving (a forked test process takes a while to get going), a
            // moment anywhere in a save or between saves.
            char byte = 0;
            // read gives 0 if the child died before saving, and the round then fails below.
            const bool saving = ::read(saved[0], &byte, 1) == 1;
            ::close(saved[0]);
            seed = seed * 1664525u + 1013904223u;
            // A pause of 0 to 1999 microseconds before the kill.
            if (saving) ::usleep((seed >> 8) % 2000);
            ::kill(writer, SIGKILL);
            ::waitpid(writer, nullptr, 0);
            ASSERT_TRUE(saving) << "round " << round << ": the writer never saved";
            const std::string text = testing::read_text(home.settings_file());
            ASSERT_TRUE(holds(text, texts[0]) || holds(text, texts[1]))
                << "round " << round << ": \"" << text << "\"";
            const DesktopSettings read = read_settings(app);
            ASSERT_TRUE(read == records[0] || read == records[1]) << "round " << round;
        }
        // One clean save after the kills. It must write the exact text, reach the second name too,
        // and leave no temporary that a kill left behind.
        ASSERT_TRUE(write_settings(app, records[0]).has_value());
        EXPECT_EQ(testing::read_text(home.settings_file()), texts[0]);
        if (road.in_place) {
            EXPECT_EQ(testing::read_text(home.root() / "second-name.json"), texts[0]);
        }
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(home.app_dir())) {
            names.push_back(entry.path().filename().string());
        }
        EXPECT_EQ(names, std::vector<std::string>{"desktop-settings.json"});
    }
}

// A write that fails part-way in place (a full or failing disk): what was written is put back, so
// the file holds the old text, and the error is the write's.
TEST_F(SettingsFile, InPlaceWriteThatFailsPartWayLeavesTheOldText) {
    const std::string old_text = settings_to_pretty_json(kDefaults);
    const DesktopSettings longer{false, false, false, false};
    const DesktopSettings shorter{true, true, true, true};
    struct Case {
        std::string what;
        DesktopSettings record;
        long budget;
        int error;
    };
    // Budgets are bytes let through before the failing call. 50 cuts the 100-byte shorter text
    // midway. 100 passes it whole, so the failure falls in the padding that follows.
    const std::vector<Case> cases = {
        {"shorter text, nothing written", shorter, 0, EIO},
        {"shorter text, cut short in the text", shorter, 50, EIO},
        {"shorter text, cut short in the padding", shorter, 100, ENOSPC},
        {"longer text, no room at all", longer, 0, ENOSPC},
        {"longer text, part of the room", longer, 2, ENOSPC},
        {"longer text, cut short in the text", longer, 3 + 60, EIO},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(home.app_dir());
        ASSERT_TRUE(write_settings(app, kDefaults).has_value());
        // The hard link sends each save under test down the in-place road.
        prepare_road(kRoads[1], home);
        // The error is set first and the wrapper armed only after the setup save, so only the save
        // under test meets the failure.
        failing_write_error = c.error;
        failing_write_budget = c.budget;
        const auto written = write_settings(app, c.record);
        // exchange(-1) both disarms the wrapper for the next case and shows whether it fired,
        // since firing resets it to -1 itself.
        const bool fired = failing_write_budget.exchange(-1) == -1;
        EXPECT_TRUE(fired) << "the write did not reach the failure";
        ASSERT_FALSE(written.has_value());
        // The error is the errno's system text with its number, the same shape as the other os
        // errors.
        EXPECT_EQ(written.error(), std::system_category().message(c.error) + " (os error " +
                                       std::to_string(c.error) + ")");
        EXPECT_EQ(testing::read_text(home.settings_file()), old_text);
        // The second name shows the old text too, so it was restored in the same file.
        EXPECT_EQ(testing::read_text(home.root() / "second-name.json"), old_text);
        // The next write goes through.
        ASSERT_TRUE(write_settings(app, c.record).has_value());
        EXPECT_EQ(read_settings(app), c.record);
    }
}

// A file-size limit stands in for a full disk: the write cannot be made whole. The kernel cuts a
// write at the limit short and ends the process with SIGXFSZ on the next one, unless the signal
// is ignored; the writer runs with it as a process starts, in a child of its own.
TEST_F(SettingsFile, WriteBeyondTheFileSizeLimitLeavesTheOldFileAndGivesTheError) {
    const DesktopSettings old_record = kDefaults;
    const DesktopSettings longer{false, false, false, false};
    const DesktopSettings shorter{true, true, true, true};
    const std::string old_text = settings_to_pretty_json(old_record);
    ASSERT_EQ(old_text.size(), 101u);
    // The all-false record is 104 bytes and the all-true one 100, around the old 101.
    ASSERT_EQ(settings_to_pretty_json(longer).size(), 104u);
    ASSERT_EQ(settings_to_pretty_json(shorter).size(), 100u);
    const std::string too_large = "File too large (os error 27)";
    struct Case {
        std::string what;
        DesktopSettings record;
        rlim_t limit;
        std::string answer[2];  // replaced, in place
    };
    const std::vector<Case> cases = {
        {"limit below both texts", longer, 40, {too_large, too_large}},
        {"limit between the old and the new length", longer, 102, {too_large, too_large}},
        {"limit at the new length", longer, 104, {"ok", "ok"}},
        // In place the old text's end lies beyond the limit, and the file may not be cut first.
        {"limit at the new length, the old one longer", shorter, 100, {"ok", too_large}},
        {"limit at the old length, new text shorter", shorter, 101, {"ok", "ok"}},
    };
    for (const auto& road : kRoads) {
        for (const auto& c : cases) {
            SCOPED_TRACE(road.what + ", " + c.what);
            std::filesystem::remove_all(home.app_dir());
            ASSERT_TRUE(write_settings(app, old_record).has_value());
            prepare_road(road, home);
            const auto answer = in_child(
                [&] {
                    ::signal(SIGXFSZ, SIG_DFL);
                    // Soft and hard limits are both set, in bytes, and hold only in this child.
                    const rlimit limit{c.limit, c.limit};
                    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return std::string("setrlimit");
                    const auto written = write_settings(app, c.record);
                    return written ? std::string("ok") : written.error();
                },
                std::chrono::seconds(20));
            ASSERT_TRUE(answer.has_value()) << "the writer was ended";
            // The expected answer depends on the road, as the two-element answer shows.
            const std::string& wanted = c.answer[road.in_place ? 1 : 0];
            EXPECT_EQ(*answer, wanted);
            const std::string expected =
                wanted == "ok" ? settings_to_pretty_json(c.record) : old_text;
            EXPECT_EQ(testing::read_text(home.settings_file()), expected);
            if (road.in_place) {
                EXPECT_EQ(testing::read_text(home.root() / "second-name.json"), expected);
            }
            std::vector<std::string> names;  // the partial fresh file is gone
            for (const auto& entry : std::filesystem::directory_iterator(home.app_dir())) {
                names.push_back(entry.path().filename().string());
            }
            EXPECT_EQ(names, std::vector<std::string>{"desktop-settings.json"});
        }
    }
}

}  // namespace
}  // namespace qmr
