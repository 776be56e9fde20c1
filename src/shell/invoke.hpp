#pragma once
// One command call from a page, as the command handler (Builder::invoke_handler) receives it,
// and the reply that answers it.
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "shell/application.hpp"

namespace qmr::shell {

// One call of desktopBridge.invoke that passed the gate. The reply is answered exactly once;
// later answers are ignored, and a reply for a page that has gone away is dropped.
class InvokeReply {
  public:
    virtual ~InvokeReply() = default;
    virtual void resolve(nlohmann::json value) = 0;
    virtual void reject(nlohmann::json error) = 0;  // usually a JSON string with the text
    // A value already written as JSON text, for replies whose member order matters. The default
    // re-reads it, so members come out in the JSON value's own (sorted) order; a transport can
    // splice the text as it stands instead.
    virtual void resolve_json_text(std::string_view json_text) {
        resolve(nlohmann::json::parse(json_text, nullptr, false));
    }
};

struct Bytes {
    std::vector<std::uint8_t> data;
};

struct Invoke {
    std::string command;
    std::variant<nlohmann::json, Bytes> payload;
    std::string window_label;
    std::string webview_label;
    AppHandle app;
    std::shared_ptr<InvokeReply> reply;
};

}  // namespace qmr::shell
