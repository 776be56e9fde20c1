#pragma once
// Reads the text a page posts on the bridge's message channel. Only the standard library,
// nlohmann-json and GLib: the fuzz target builds this file on its own.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qmr::shell::bridge {

// Any frame of any page can post anything, and a payload's tree is later walked recursively
// (copied, written out as an event, echoed in a reply). A message longer or nested deeper than
// these is refused while it is read, before a tree exists; whatever is taken from a message
// that passed is bounded by them too. The message object itself is the first level.
inline constexpr std::size_t kMaxMessageBytes = 4 * 1024 * 1024;
inline constexpr std::size_t kMaxMessageDepth = 256;

// One message as read, nothing about it checked yet but its form: JSON text of
// {"key": <non-empty string>, "cmd": <non-empty string>, "payload": <JSON>} or, for raw bytes,
// {"key": …, "cmd": …, "bytes": <base64>}, members in any order and nothing else.
struct RawMessage {
    std::string key;
    std::string command;
    std::variant<nlohmann::json, std::vector<std::uint8_t>> payload;
};

// The message, or nothing for any other text and for text over either bound.
std::optional<RawMessage> read_message(std::string_view text);

}  // namespace qmr::shell::bridge
