// Reads arbitrary bytes as a bridge message. For every message read it checks the nesting
// bound on the tree that came out, then writes the message back as JSON text (a recursive walk
// of that tree) and reads it again, which must give the same message. Any crash, sanitizer
// report, deeper tree or unstable reading stops the run.
#include <glib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shell/bridge_reader.hpp"

namespace {

namespace bridge = qmr::shell::bridge;
using nlohmann::json;

[[noreturn]] void stop(const char* what) {
    std::fprintf(stderr, "%s\n", what);
    std::abort();
}

// Levels of arrays and objects, the value itself being the first; walked without recursion.
std::size_t depth_of(const json& value) {
    std::size_t deepest = 0;
    std::vector<std::pair<const json*, std::size_t>> pending{{&value, 1}};
    while (!pending.empty()) {
        auto [node, level] = pending.back();
        pending.pop_back();
        if (!node->is_structured()) continue;
        deepest = std::max(deepest, level);
        for (const auto& child : *node) pending.emplace_back(&child, level + 1);
    }
    return deepest;
}

std::string write_back(const bridge::RawMessage& message) {
    json text{{"key", message.key}, {"cmd", message.command}};
    if (const auto* bytes = std::get_if<std::vector<std::uint8_t>>(&message.payload)) {
        gchar* encoded = g_base64_encode(bytes->data(), bytes->size());
        text["bytes"] = encoded;
        g_free(encoded);
    } else {
        text["payload"] = std::get<json>(message.payload);
    }
    return text.dump();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto message = bridge::read_message(input);
    if (!message) return 0;
    if (message->key.empty() || message->command.empty()) stop("empty key or command read");
    if (const auto* payload = std::get_if<json>(&message->payload)) {
        // Below the message object, the payload has one level fewer to use.
        if (depth_of(*payload) >= bridge::kMaxMessageDepth) stop("payload past the bound");
    }
    const auto again = bridge::read_message(write_back(*message));
    if (!again) stop("a message written back is not read again");
    if (again->key != message->key || again->command != message->command ||
        again->payload != message->payload)
        stop("a message written back reads differently");
    return 0;
}
