// The bridge's wire format, parsed strictly: a page is untrusted input.
#include <glib.h>

#include <utility>

#include "shell/bridge.hpp"
#include "shell/core.hpp"

namespace qmr::shell::bridge {
namespace {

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

Bytes decode_base64(const std::string& text) {
    Bytes bytes;
    if (text.empty()) return bytes;
    gsize length = 0;
    guchar* data = g_base64_decode(text.c_str(), &length);
    bytes.data.assign(data, data + length);
    g_free(data);
    return bytes;
}

// Reads JSON text without building anything, and stops at the first array or object nested
// deeper than the bound. The reader itself keeps its own stack on the heap.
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

}  // namespace

Result<Message> parse_message(std::string_view text) {
    // Untrusted page input: bounded before a tree is built from it.
    if (!within_bounds(text)) return fail(std::string(kInvalidMessageText));
    nlohmann::json root = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (!root.is_object()) return fail(std::string(kInvalidMessageText));
    Message message;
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
            return fail(std::string(kInvalidMessageText));
        }
    }
    if (message.key.empty() || message.command.empty() || has_payload == has_bytes)
        return fail(std::string(kInvalidMessageText));
    return message;
}

std::string encode_resolve(const nlohmann::json& value) {
    return nlohmann::json{{"ok", value}}.dump(-1, ' ', false,
                                              nlohmann::json::error_handler_t::replace);
}

std::string encode_resolve_text(std::string_view json_text) {
    std::string envelope = "{\"ok\":";
    envelope += json_text;
    envelope += '}';
    return envelope;
}

std::string encode_reject(const nlohmann::json& error) {
    return nlohmann::json{{"err", error}}.dump(-1, ' ', false,
                                               nlohmann::json::error_handler_t::replace);
}

context::CallOrigin call_origin_of(const url::Url& page_url) {
    if (detail::is_local_origin(page_url)) return context::LocalOrigin{};
    url::Url origin;
    origin.scheme = page_url.scheme;
    origin.host = page_url.host;
    origin.port = page_url.port;
    if (page_url.host)
        origin.path = std::vector<std::string>{""};
    else
        origin.path = page_url.path;  // no host ("about:blank", "data:…"): matches no grant
    return context::RemoteOrigin{std::move(origin)};
}

bool valid_event_name(std::string_view name) {
    if (name.empty()) return false;
    for (char c : name) {
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                  c == '-' || c == '/' || c == ':' || c == '_';
        if (!ok) return false;
    }
    return true;
}

}  // namespace qmr::shell::bridge
