// The bridge's wire format, read strictly: a page is untrusted input.
#include "shell/bridge_reader.hpp"

#include <glib.h>

#include <utility>

#include "shell/glib_ptr.hpp"

namespace qmr::shell::bridge {
namespace {

// Reads JSON text without building anything, and stops at the first array or object nested
// deeper than the bound. The library's reader keeps its own stack on the heap.
class NestingBound final : public nlohmann::json_sax<nlohmann::json> {
  public:
    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t&) override { return true; }
    bool string(string_t&) override { return true; }
    bool binary(binary_t&) override { return true; }
    bool start_object(std::size_t) override { return enter(); }
    bool key(string_t&) override { return true; }
    bool end_object() override { return leave(); }
    bool start_array(std::size_t) override { return enter(); }
    bool end_array() override { return leave(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::json::exception&) override {
        return false;
    }

  private:
    bool enter() { return ++depth_ <= kMaxMessageDepth; }
    bool leave() {
        --depth_;
        return true;
    }
    std::size_t depth_ = 0;
};

// Whether the text is one JSON document within the size and nesting bounds.
bool within_bounds(std::string_view text) {
    if (text.size() > kMaxMessageBytes) return false;
    NestingBound bound;
    return nlohmann::json::sax_parse(text, &bound);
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
    // Untrusted page input: bounded before a tree is built from it.
    if (!within_bounds(text)) return std::nullopt;
    nlohmann::json root = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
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
