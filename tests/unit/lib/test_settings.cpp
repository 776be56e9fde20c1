#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "lib/settings.hpp"
#include "temp_config.hpp"

namespace qmr {
namespace {

using testing::TempConfigHome;

constexpr DesktopSettings kDefaults{false, true, true, true};

DesktopSettings record_from_bits(unsigned bits) {
    return DesktopSettings{(bits & 1) != 0, (bits & 2) != 0, (bits & 4) != 0, (bits & 8) != 0};
}

std::string show(const DesktopSettings& s) {
    return settings_to_json(s);
}

// --- text form --------------------------------------------------------------------------------

struct TextAccepted {
    std::string text;
    DesktopSettings expected;
};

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
        {R"({"x":"\ud83d\ude00","y":"\ud800"})", kDefaults},  // passed-over strings are not checked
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

TEST(SettingsText, RefusedTextsWithPosition) {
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
        // Length and trailing text.
        {"[true,true,true,true,true]", "trailing characters at line 1 column 22"},
        {"[true,true,true,true,]", "trailing comma at line 1 column 22"},
        {"[true,]", "trailing comma at line 1 column 7"},
        {R"({"autostart":true,})", "trailing comma at line 1 column 19"},
        {"{} x", "trailing characters at line 1 column 4"},
        {"{}{}", "trailing characters at line 1 column 3"},
        {"{}\n// note", "trailing characters at line 2 column 1"},
        {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
        // Empty and cut-short texts.
        {"", "EOF while parsing a value at line 1 column 0"},
        {"  \n ", "EOF while parsing a value at line 2 column 1"},
        {"{", "EOF while parsing an object at line 1 column 1"},
        {R"({"autostart":true)", "EOF while parsing an object at line 1 column 17"},
        {"[true", "EOF while parsing a list at line 1 column 5"},
        {R"({"autos)", "EOF while parsing a string at line 1 column 7"},
        {R"({"autostart":)", "EOF while parsing a value at line 1 column 13"},
        // Other syntax errors.
        {R"({"autostart" true})", "expected `:` at line 1 column 14"},
        {R"({"autostart":tru})", "expected ident at line 1 column 17"},
        {R"({"a":1 /*c*/})", "expected `,` or `}` at line 1 column 8"},
        {"[true false]", "expected `,` or `]` at line 1 column 7"},
        {"{autostart:true}", "key must be a string at line 1 column 2"},
        {R"({"a":01})", "invalid number at line 1 column 7"},
        {R"({"a":[1,]})", "expected value at line 1 column 9"},
        {R"({"a":{"b":1,}})", "key must be a string at line 1 column 13"},
        {R"({"a":"\x"})", "invalid escape at line 1 column 8"},
        {"{\"a\":\"\x01\"}",
         "control character (\\u0000-\\u001F) found while parsing a string at "
         "line 1 column 6"},
        {R"({"auto\ud800start":true})", "unexpected end of hex escape at line 1 column 13"},
        {"{\"a\xff\":true}", "invalid unicode code point at line 1 column 5"},
        {R"({"autostart":1e999})", "number out of range at line 1 column 18"},
    };
    for (const auto& c : cases) {
        const auto got = settings_from_json(std::string_view(c.text));
        ASSERT_FALSE(got.has_value()) << c.text;
        EXPECT_EQ(got.error(), c.error) << c.text;
    }
}

TEST(SettingsText, StringsAndLiteralsAreReadAsText) {
    EXPECT_EQ(settings_from_json("[true]").value_or(kDefaults),
              (DesktopSettings{true, true, true, true}));
    EXPECT_EQ(settings_from_json(std::string("x")).error(), "expected value at line 1 column 1");
}

TEST(SettingsText, DeepNestingInPassedOverValueIsRead) {
    // Nesting far beyond any thread stack's reach must neither crash nor be refused.
    const std::size_t depth = 200000;
    std::string text =
        R"({"x":)" + std::string(depth, '[') + std::string(depth, ']') + R"(,"autostart":true})";
    auto got = settings_from_json(std::string_view(text));
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_TRUE(got->autostart);

    text = R"({"x":)" + std::string(depth, '[');
    got = settings_from_json(std::string_view(text));
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().starts_with("EOF while parsing a list")) << got.error();
}

TEST(SettingsText, AgreesWithAnIndependentParserOnMutatedTexts) {
    // Small edits of well-formed texts (UTF-8 stays valid: the file is checked for that before
    // it is read): whatever the strict reader accepts must be well-formed JSON to a second parser
    // and give the same record as the value form; whatever that parser refuses, the reader refuses
    // too. No edit may crash either way.
    const std::vector<std::string> seeds = {
        settings_to_pretty_json({true, false, true, false}),
        R"({"closeToTray":false,"x":[1,-2.5e3,{"y":"\u00e9\n"},null,true],"autostart":true})",
        "[true, false, true]",
    };
    const std::string alphabet = "{}[]:,\"\\ \t\n-+.eE0123456789tfnulrsa/\x01";
    std::uint32_t seed = 12345;
    auto next = [&seed](std::uint32_t bound) {
        seed = seed * 1664525u + 1013904223u;
        return (seed >> 8) % bound;
    };
    for (int round = 0; round < 10000; ++round) {
        std::string text = seeds[next(static_cast<std::uint32_t>(seeds.size()))];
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
            theirs = nlohmann::json::parse(text);
        } catch (const nlohmann::json::parse_error&) {
            EXPECT_FALSE(ours.has_value()) << text;
            continue;
        } catch (const nlohmann::json::out_of_range&) {
            // A passed-over number is not range-checked; only a field's value is read.
            continue;
        }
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
    std::string error;
};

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
    const std::string pretty = settings_to_pretty_json(kDefaults);
    EXPECT_EQ(pretty,
              "{\n  \"autostart\": false,\n  \"closeToTray\": true,\n  \"notifications\": true,\n"
              "  \"notificationSound\": true\n}");
    EXPECT_EQ(pretty.size(), 101u);
    EXPECT_EQ(settings_to_pretty_json({true, true, true, true}).size(), 100u);

    const std::string compact = settings_to_json(kDefaults);
    EXPECT_EQ(
        compact,
        R"({"autostart":false,"closeToTray":true,"notifications":true,"notificationSound":true})");
    EXPECT_EQ(compact.size(), 84u);
}

TEST(SettingsWriters, AllSixteenRecordsRoundTripThroughBothForms) {
    for (unsigned bits = 0; bits < 16; ++bits) {
        const DesktopSettings record = record_from_bits(bits);
        for (const std::string& text :
             {settings_to_json(record), settings_to_pretty_json(record)}) {
            const auto from_text = settings_from_json(std::string_view(text));
            ASSERT_TRUE(from_text.has_value()) << text;
            EXPECT_EQ(*from_text, record) << text;
            const auto from_value = settings_from_json(nlohmann::json::parse(text));
            ASSERT_TRUE(from_value.has_value()) << text;
            EXPECT_EQ(*from_value, record) << text;
        }
    }
}

// --- the file ---------------------------------------------------------------------------------

class SettingsFile : public ::testing::Test {
  protected:
    TempConfigHome home;
    testing::TestApp test_app;
    shell::AppHandle app = test_app.handle();
};

TEST_F(SettingsFile, PathIsConfigDirectoryAndFileName) {
    const auto path = settings_path(app);
    ASSERT_TRUE(path.has_value()) << path.error();
    EXPECT_EQ(*path, home.settings_file());
    EXPECT_FALSE(std::filesystem::exists(home.app_dir()));  // asking touches nothing
}

TEST_F(SettingsFile, PathErrorIsTheShellsText) {
    testing::TestApp nameless_app("");
    shell::AppHandle nameless = nameless_app.handle();
    const auto path = settings_path(nameless);
    ASSERT_FALSE(path.has_value());
    EXPECT_EQ(path.error(), "unknown path");
    EXPECT_EQ(write_settings(nameless, kDefaults).error(), "unknown path");
    EXPECT_EQ(read_settings(nameless), kDefaults);
}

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
    EXPECT_EQ(entries, 1u);
}

TEST_F(SettingsFile, WriteCreatesMissingAncestors) {
    const auto nested = home.root() / "a" / "b";
    ::setenv("XDG_CONFIG_HOME", nested.c_str(), 1);
    ASSERT_TRUE(write_settings(app, kDefaults).has_value());
    EXPECT_TRUE(std::filesystem::is_regular_file(nested / testing::kTestIdentifier /
                                                 "desktop-settings.json"));
}

TEST_F(SettingsFile, WriteKeepsAnExistingFilesPermissions) {
    testing::write_text(home.settings_file(), "{}");
    std::filesystem::permissions(home.settings_file(), std::filesystem::perms(0640));
    ASSERT_TRUE(write_settings(app, {true, true, true, true}).has_value());
    EXPECT_EQ(std::filesystem::status(home.settings_file()).permissions(),
              std::filesystem::perms(0640));
    EXPECT_EQ(read_settings(app), (DesktopSettings{true, true, true, true}));
}

TEST_F(SettingsFile, WriteThroughSymlinkKeepsTheLink) {
    const auto real = home.root() / "real-settings.json";
    testing::write_text(real, "{}");
    std::filesystem::create_directories(home.app_dir());
    std::filesystem::create_symlink(real, home.settings_file());
    ASSERT_TRUE(write_settings(app, {true, false, false, false}).has_value());
    EXPECT_TRUE(std::filesystem::is_symlink(home.settings_file()));
    EXPECT_EQ(testing::read_text(real), settings_to_pretty_json({true, false, false, false}));
}

TEST_F(SettingsFile, RegularFileInPlaceOfDirectoryFailsWithSystemText) {
    testing::write_text(home.root() / "placeholder", "x");
    std::filesystem::create_directories(home.root());
    std::filesystem::rename(home.root() / "placeholder", home.app_dir());
    const auto written = write_settings(app, kDefaults);
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error(), "File exists (os error 17)");
    EXPECT_EQ(testing::read_text(home.app_dir()), "x");
}

TEST_F(SettingsFile, DirectoryAtFilePathFailsAndReadsDefaults) {
    std::filesystem::create_directories(home.settings_file());
    const auto written = write_settings(app, {true, true, true, true});
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error(), "Is a directory (os error 21)");
    EXPECT_EQ(read_settings(app), kDefaults);
}

TEST_F(SettingsFile, ReadGivesDefaultsForEveryBadFile) {
    const std::vector<std::string> bad = {
        "",
        "\xEF\xBB\xBF{\"autostart\":true}",
        "{\"autostart\":true}x",
        "{\"autostart\":true}{}",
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

    testing::write_text(home.settings_file(), "{\"autostart\":true,\"closeToTray\":false}\n");
    EXPECT_EQ(read_settings(app), (DesktopSettings{true, false, true, true}));
}

TEST_F(SettingsFile, FailedWriteInReadOnlyDirectoryLeavesOldFile) {
    if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind the superuser";
    ASSERT_TRUE(write_settings(app, kDefaults).has_value());
    std::filesystem::permissions(home.app_dir(), std::filesystem::perms(0555));
    const auto written = write_settings(app, {true, false, false, false});
    std::filesystem::permissions(home.app_dir(), std::filesystem::perms(0755));
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error(), "Permission denied (os error 13)");
    EXPECT_EQ(testing::read_text(home.settings_file()), settings_to_pretty_json(kDefaults));
}

TEST_F(SettingsFile, WriteCutShortLeavesOldFileWhole) {
    // A file-size limit stands in for a full disk: the write fails part-way.
    const DesktopSettings old_record{true, false, true, false};
    ASSERT_TRUE(write_settings(app, old_record).has_value());
    const std::string old_text = testing::read_text(home.settings_file());

    struct sigaction ignore {};
    struct sigaction previous {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGXFSZ, &ignore, &previous);
    rlimit saved{};
    ::getrlimit(RLIMIT_FSIZE, &saved);
    rlimit small = saved;
    small.rlim_cur = 40;
    ::setrlimit(RLIMIT_FSIZE, &small);
    const auto written = write_settings(app, kDefaults);
    ::setrlimit(RLIMIT_FSIZE, &saved);
    ::sigaction(SIGXFSZ, &previous, nullptr);

    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error(), "File too large (os error 27)");
    EXPECT_EQ(testing::read_text(home.settings_file()), old_text);
    EXPECT_EQ(read_settings(app), old_record);
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(home.app_dir()))
        ++entries;
    EXPECT_EQ(entries, 1u);  // the partial temporary file is gone
}

}  // namespace
}  // namespace qmr
