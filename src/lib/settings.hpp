#pragma once
// The user's four settings and their two JSON forms.
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace qmr {

struct DesktopSettings {
    bool autostart = false;
    bool closeToTray = true;
    bool notifications = true;
    bool notificationSound = true;
    friend bool operator==(const DesktopSettings&, const DesktopSettings&) = default;
};

// Reads a record from JSON text (the settings file): members in text order, a repeated field
// fails, and a failure carries its line and column.
Result<DesktopSettings> settings_from_json(std::string_view text);
// Reads a record from a parsed JSON value (the command argument).
Result<DesktopSettings> settings_from_json(const nlohmann::json& value);
// Text given as a string is text, not a JSON string value.
inline Result<DesktopSettings> settings_from_json(const std::string& text) {
    return settings_from_json(std::string_view(text));
}
inline Result<DesktopSettings> settings_from_json(const char* text) {
    return settings_from_json(std::string_view(text));
}
// The compact form: {"autostart":false,"closeToTray":true,...}
std::string settings_to_json(const DesktopSettings& settings);
// The pretty form written to the file (two-space indent, no trailing newline).
std::string settings_to_pretty_json(const DesktopSettings& settings);

}  // namespace qmr
