// The bridge's messages and replies, and the helpers the bridge shares with the commands.
#include <utility>

#include "shell/bridge.hpp"
#include "shell/local_pages.hpp"

namespace qmr::shell::bridge {

// Any reader failure becomes kInvalidMessageText, so a page learns nothing of which check refused
// its text.
Result<Message> parse_message(std::string_view text) {
    auto raw = read_message(text);
    if (!raw) return fail(std::string(kInvalidMessageText));
    Message message{std::move(raw->key), std::move(raw->command), {}};
    // The raw payload holds either decoded base64 bytes or a JSON tree; either one is moved, not
    // copied, into the matching alternative of Message's payload.
    if (auto* bytes = std::get_if<std::vector<std::uint8_t>>(&raw->payload))
        message.payload = Bytes{std::move(*bytes)};
    else
        message.payload = std::move(std::get<nlohmann::json>(raw->payload));
    return message;
}

// The replace handler writes invalid UTF-8 in strings as U+FFFD instead of throwing, so every
// value yields an envelope.
std::string encode_resolve(const nlohmann::json& value) {
    return nlohmann::json{{"ok", value}}.dump(-1, ' ', false,
                                              nlohmann::json::error_handler_t::replace);
}

// Nothing is checked here: the caller must pass well-formed JSON, as WebViewReply does with accept
// first.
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
    if (local_pages::is_local_origin(page_url)) return context::LocalOrigin{};
    // Only scheme, host and port are copied; every other field of the page URL is dropped.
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

}  // namespace qmr::shell::bridge
