// The bridge's wire format, read strictly: a page is untrusted input.
#include "shell/bridge_reader.hpp"

#include <glib.h>

#include <utility>

#include "shell/glib_ptr.hpp"

namespace qmr::shell::bridge {
namespace {

// Stops the reading of a message at its first array or object nested deeper than the bound.
struct TooDeep {};

// The message's JSON tree, read in one pass with the nesting bounded while it is read (the
// library's reader keeps its own stack on the heap); null for text over either bound or no JSON.
nlohmann::json bounded_tree(std::string_view text) {
    if (text.size() > kMaxMessageBytes) return nullptr;
    // The depth given is the count of enclosing containers, so the new one is at depth + 1.
    auto bound = [](int depth, nlohmann::json::parse_event_t event, nlohmann::json&) {
        if ((event == nlohmann::json::parse_event_t::object_start ||
             event == nlohmann::json::parse_event_t::array_start) &&
            static_cast<std::size_t>(depth) >= kMaxMessageDepth)
            throw TooDeep{};
        return true;
    };
    try {
        return nlohmann::json::parse(text, bound, /*allow_exceptions=*/false);
    } catch (const TooDeep&) {
        return nullptr;
    }
}

bool is_base64(std::string_view text) {
    if (text.size() % 4 != 0) return false;
    std::size_t padding = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '=') {
            ++padding;
            continue;
        }
        if (padding > 0) return false;  // data after padding
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                  c == '+' || c == '/';
        if (!ok) return false;
    }
    return padding <= 2;
}

std::vector<std::uint8_t> decode_base64(const std::string& text) {
    std::vector<std::uint8_t> bytes;
    if (text.empty()) return bytes;
    gsize length = 0;
    GFreePtr<guchar> data(g_base64_decode(text.c_str(), &length));
    bytes.assign(data.get(), data.get() + length);
    return bytes;
}

}  // namespace

std::optional<RawMessage> read_message(std::string_view text) {
    // Untrusted page input: bounded while its tree is built.
    nlohmann::json root = bounded_tree(text);
    if (!root.is_object()) return std::nullopt;
    RawMessage message;
    bool has_payload = false, has_bytes = false;
    for (auto&& [member, value] : root.items()) {
        if (member == "key" && value.is_string()) {
            message.key = value.get<std::string>();
        } else if (member == "cmd" && value.is_string()) {
            message.command = value.get<std::string>();
        } else if (member == "payload") {
            message.payload = std::move(value);
            has_payload = true;
        } else if (member == "bytes" && value.is_string() &&
                   is_base64(value.get_ref<const std::string&>())) {
            message.payload = decode_base64(value.get<std::string>());
            has_bytes = true;
        } else {
            return std::nullopt;
        }
    }
    if (message.key.empty() || message.command.empty() || has_payload == has_bytes)
        return std::nullopt;
    return message;
}

}  // namespace qmr::shell::bridge
