/*
 * Checks how the bridge reads a page's message and writes its replies, and the naming rules
 * applied to what a page sends. parse_message takes a JSON object with key, cmd and one of payload
 * or bytes, and nothing else. It yields the key, the command and either a JSON value or decoded
 * bytes. Every refusal carries the same error text, and nesting depth and size are bounded while
 * reading. The reply encoders wrap a value in an ok or err envelope, call_origin_of sorts a page
 * URL into LocalOrigin or RemoteOrigin, and valid_event_name and split_plugin_command test names.
 */
#include <gtest/gtest.h>

#include "shell/bridge.hpp"
#include "shell/core_commands.hpp"
#include "shell/events.hpp"
#include "shell/local_pages.hpp"

namespace bridge = qmr::shell::bridge;
using nlohmann::json;

namespace {

TEST(BridgeMessage, AcceptsJsonAndBytesPayloads) {
    // The payload object comes through as parsed JSON, with nulls inside arrays kept.
    auto call =
        bridge::parse_message(R"({"key":"k1","cmd":"desktop_get_state","payload":{"a":[1,null]}})");
    ASSERT_TRUE(call.has_value()) << call.error();
    EXPECT_EQ(call->key, "k1");
    EXPECT_EQ(call->command, "desktop_get_state");
    EXPECT_EQ(std::get<json>(call->payload), json::parse(R"({"a":[1,null]})"));

    // A null payload counts as present and stays JSON null; member order does not matter.
    auto null_payload = bridge::parse_message(R"({"cmd":"x","payload":null,"key":"k"})");
    ASSERT_TRUE(null_payload.has_value());
    EXPECT_TRUE(std::get<json>(null_payload->payload).is_null());

    // The bytes member holds base64 text, which is decoded into a Bytes value rather than kept as
    // JSON.
    auto bytes = bridge::parse_message(R"({"key":"k","cmd":"plugin:x|y","bytes":"AAH/gA=="})");
    ASSERT_TRUE(bytes.has_value()) << bytes.error();
    EXPECT_EQ(std::get<qmr::shell::Bytes>(bytes->payload).data,
              (std::vector<std::uint8_t>{0x00, 0x01, 0xff, 0x80}));

    // An empty bytes string is accepted and yields no bytes, unlike an absent bytes member.
    auto empty = bridge::parse_message(R"({"key":"k","cmd":"c","bytes":""})");
    ASSERT_TRUE(empty.has_value());
    EXPECT_TRUE(std::get<qmr::shell::Bytes>(empty->payload).data.empty());
}

TEST(BridgeMessage, RejectsAnythingElse) {
    // These cover every shape besides the accepted one. They include non-JSON text and top-level
    // values other than an object. Members may be missing, empty or not strings, payload and bytes
    // may come both or neither, or a member may be outside the three. Also refused: bytes that are
    // not padded base64 text, text after the object, and a string holding a lone surrogate escape.
    const char* cases[] = {
        "",
        "not json",
        "[]",
        "\"desktop_get_state\"",
        "null",
        R"({"cmd":"c","payload":{}})",                           // no key
        R"({"key":"k","payload":{}})",                           // no command
        R"({"key":"k","cmd":"","payload":{}})",                  // empty command
        R"({"key":"k","cmd":"c"})",                              // neither payload nor bytes
        R"({"key":"k","cmd":"c","payload":{},"bytes":"AA=="})",  // both
        R"({"key":"k","cmd":5,"payload":{}})",
        R"({"key":7,"cmd":"c","payload":{}})",
        R"({"key":"k","cmd":"c","payload":{},"origin":"qmr-app://local"})",  // unknown member
        R"({"key":"k","cmd":"c","bytes":[1,2]})",
        R"({"key":"k","cmd":"c","bytes":"A=A="})",
        R"({"key":"k","cmd":"c","bytes":"AAA"})",
        R"({"key":"k","cmd":"c","bytes":"AA!="})",
        R"({"key":"k","cmd":"c","payload":{}} trailing)",
        R"({"key":"k","cmd":"c","payload":"\ud800"})",
    };
    for (const char* text : cases) {
        auto parsed = bridge::parse_message(text);
        ASSERT_FALSE(parsed.has_value()) << text;
        // Whatever the reason, the error is the one constant kInvalidMessageText.
        EXPECT_EQ(parsed.error(), bridge::kInvalidMessageText);
    }
}

// A message whose arrays reach `depth` levels in all, the message object being the first.
std::string nested_message(std::size_t depth, std::string_view command = "c") {
    // The message object is level one, so depth - 1 nested arrays follow it. For depth 3 the
    // payload is [[]].
    const std::size_t arrays = depth - 1;
    return R"({"key":"k","cmd":")" + std::string(command) + R"(","payload":)" +
           std::string(arrays, '[') + std::string(arrays, ']') + "}";
}

TEST(BridgeMessage, NestingAndSizeAreBoundedWhileReading) {
    const std::size_t max_depth = bridge::kMaxMessageDepth;
    auto deepest = bridge::parse_message(nested_message(max_depth));
    ASSERT_TRUE(deepest.has_value()) << deepest.error();
    // Every level arrived: the innermost array is empty and max_depth - 1 levels down.
    const json* level = &std::get<json>(deepest->payload);
    for (std::size_t i = 1; i < max_depth - 1; ++i) {
        ASSERT_TRUE(level->is_array() && level->size() == 1) << i;
        level = &level->front();
    }
    EXPECT_EQ(*level, json::array());

    // One level more, deeply more (a tree that deep would overflow the stack when walked),
    // the same in an object's member, and before the key is even read.
    const std::string too_deep = std::string(max_depth, '[') + std::string(max_depth, ']');
    const std::string cases[] = {
        nested_message(max_depth + 1),
        nested_message(150000),
        R"({"key":"k","cmd":"c","payload":{"a":)" + too_deep + "}}",
        R"({"payload":)" + too_deep + R"(,"key":"k","cmd":"c"})",
    };
    for (const auto& text : cases) {
        auto parsed = bridge::parse_message(text);
        ASSERT_FALSE(parsed.has_value()) << text.substr(0, 80);
        EXPECT_EQ(parsed.error(), "Invalid bridge message");
    }

    // Size: up to the bound is read, one byte more is refused.
    const std::string head = R"({"key":"k","cmd":"c","payload":")";
    // The head, the x's and the closing quote and brace (2 bytes) total exactly kMaxMessageBytes,
    // so the string read back is that total minus the head and the 2.
    const std::string fits =
        head + std::string(bridge::kMaxMessageBytes - head.size() - 2, 'x') + "\"}";
    ASSERT_EQ(fits.size(), bridge::kMaxMessageBytes);
    auto largest = bridge::parse_message(fits);
    ASSERT_TRUE(largest.has_value()) << largest.error();
    EXPECT_EQ(std::get<json>(largest->payload).get_ref<const std::string&>().size(),
              bridge::kMaxMessageBytes - head.size() - 2);
    // One more x makes the text kMaxMessageBytes + 1 bytes long, which is refused with the general
    // error.
    const std::string over =
        head + std::string(bridge::kMaxMessageBytes - head.size() - 1, 'x') + "\"}";
    auto refused = bridge::parse_message(over);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "Invalid bridge message");
}

// Replies are compared after parsing, so only the JSON value counts. Resolve wraps in ok and
// reject in err, and text such as </script> and quotes survives the round trip.
TEST(BridgeMessage, RepliesAreJsonEnvelopes) {
    EXPECT_EQ(json::parse(bridge::encode_resolve(json{{"v", "</script>\"'"}})),
              json::parse(R"({"ok":{"v":"</script>\"'"}})"));
    EXPECT_EQ(json::parse(bridge::encode_resolve(nullptr)), json::parse(R"({"ok":null})"));
    EXPECT_EQ(json::parse(bridge::encode_reject("Command x not found")),
              json::parse(R"({"err":"Command x not found"})"));
    // A reply written as text keeps its member order.
    EXPECT_EQ(bridge::encode_resolve_text(R"({"b":1,"a":2})"), R"({"ok":{"b":1,"a":2}})");
    // Invalid UTF-8 from a handler still gives valid JSON.
    EXPECT_NO_THROW(json::parse(bridge::encode_reject(std::string("bad \xff text"))));
}

// Fills query, fragment and username as well, so a test can see call_origin_of drop them.
qmr::url::Url make_url(std::string scheme, qmr::url::Host host, std::optional<std::uint16_t> port,
                       std::vector<std::string> path) {
    qmr::url::Url u;
    u.scheme = std::move(scheme);
    u.host = std::move(host);
    u.port = port;
    u.path = std::move(path);
    u.query = "q=1";
    u.fragment = "frag";
    u.username = "user";
    return u;
}

// Local needs the scheme qmr-app and an opaque host that is exactly local. A longer host, another
// scheme, or http with a domain named local are all remote.
TEST(BridgeOrigin, LocalOnlyForTheLocalSchemeAndHost) {
    using qmr::context::LocalOrigin;
    using qmr::context::RemoteOrigin;
    auto local =
        make_url("qmr-app", qmr::url::OpaqueHost{"local"}, std::nullopt, {"settings.html"});
    EXPECT_TRUE(std::holds_alternative<LocalOrigin>(bridge::call_origin_of(local)));

    auto other_host = make_url("qmr-app", qmr::url::OpaqueHost{"localx"}, std::nullopt, {""});
    EXPECT_TRUE(std::holds_alternative<RemoteOrigin>(bridge::call_origin_of(other_host)));
    auto other_scheme = make_url("qmr", qmr::url::OpaqueHost{"local"}, std::nullopt, {""});
    EXPECT_TRUE(std::holds_alternative<RemoteOrigin>(bridge::call_origin_of(other_scheme)));
    auto http_local = make_url("http", qmr::url::Domain{"local"}, std::nullopt, {""});
    EXPECT_TRUE(std::holds_alternative<RemoteOrigin>(bridge::call_origin_of(http_local)));
}

TEST(BridgeOrigin, RemoteKeepsSchemeHostPortWithRootPath) {
    // A remote origin keeps scheme, host and port, resets the path to one empty segment, and drops
    // query, fragment and username.
    auto page = make_url("http", qmr::url::Ipv4{0x7f000001}, 4173, {"deep", "page.html"});
    auto origin = bridge::call_origin_of(page);
    const auto* remote = std::get_if<qmr::context::RemoteOrigin>(&origin);
    ASSERT_NE(remote, nullptr);
    EXPECT_EQ(remote->url.scheme, "http");
    EXPECT_EQ(remote->url.port, 4173);
    ASSERT_TRUE(remote->url.host.has_value());
    EXPECT_EQ(std::get<qmr::url::Ipv4>(*remote->url.host).address, 0x7f000001u);
    EXPECT_EQ(std::get<std::vector<std::string>>(remote->url.path), std::vector<std::string>{""});
    EXPECT_FALSE(remote->url.query.has_value());
    EXPECT_FALSE(remote->url.fragment.has_value());
    EXPECT_TRUE(remote->url.username.empty());
}

TEST(BridgeOrigin, LocalPageUrlsAreLocalAndLookalikesAreNot) {
    using qmr::context::LocalOrigin;
    // Every URL local_page_url builds parses back and is local: with or without a leading slash,
    // and with a query and fragment.
    for (const char* path : {"settings.html", "/settings.html", "docs/index.html?x=1#y"}) {
        auto url = qmr::url::parse(qmr::shell::local_pages::local_page_url(path));
        ASSERT_TRUE(url.has_value()) << path;
        EXPECT_TRUE(std::holds_alternative<LocalOrigin>(bridge::call_origin_of(*url))) << path;
    }
    // These lookalikes still parse: an upper-case host, a host with a suffix, no authority at all,
    // other schemes, and userinfo with another host. None of them is local.
    for (const char* text :
         {"qmr-app://LOCAL/settings.html", "qmr-app://local.evil/settings.html",
          "qmr-app:local/settings.html", "qmr-app:/settings.html", "http://local/settings.html",
          "qmr://local/settings.html", "qmr-app://user@localhost/"}) {
        auto url = qmr::url::parse(text);
        ASSERT_TRUE(url.has_value()) << text;
        EXPECT_FALSE(std::holds_alternative<LocalOrigin>(bridge::call_origin_of(*url))) << text;
    }
}

TEST(BridgeEvents, EventNames) {
    // A name has 1 to kMaxEventNameLength characters, each a letter, a digit, or one of - / : _.
    // The empty name, a space, a dot, a quote, a newline, a non-ASCII letter and one character too
    // many all fail.
    const std::string longest(qmr::shell::kMaxEventNameLength, 'n');
    for (const std::string& ok :
         {std::string("deep-link://new-url"), std::string("a"), std::string("A_b-9:c/d"), longest})
        EXPECT_TRUE(qmr::shell::valid_event_name(ok)) << ok;
    for (const std::string& bad :
         {std::string(""), std::string("with space"), std::string("dot.name"),
          std::string("quote'"), std::string("new\nline"), std::string("émoji"), longest + "n"})
        EXPECT_FALSE(qmr::shell::valid_event_name(bad)) << bad;
}

TEST(BridgeCommands, PluginNames) {
    namespace cc = qmr::shell::core_commands;
    // split_plugin_command needs the exact, case-sensitive plugin: prefix and splits at the first
    // |, so the rest, further bars included, is the command. With no bar there is no split.
    auto event = cc::split_plugin_command("plugin:event|emit");
    ASSERT_TRUE(event.has_value());
    EXPECT_EQ(event->name_space, "event");
    EXPECT_EQ(event->command, "emit");
    auto nested = cc::split_plugin_command("plugin:a|b|c");
    ASSERT_TRUE(nested.has_value());
    EXPECT_EQ(nested->name_space, "a");
    EXPECT_EQ(nested->command, "b|c");
    EXPECT_FALSE(cc::split_plugin_command("plugin:event").has_value());
    EXPECT_FALSE(cc::split_plugin_command("desktop_get_state").has_value());
    EXPECT_FALSE(cc::split_plugin_command("Plugin:event|emit").has_value());
}

}  // namespace
