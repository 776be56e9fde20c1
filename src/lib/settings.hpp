#pragma once
// The user's four settings, in memory and in "desktop-settings.json".
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "shell/app.hpp"

namespace qmr {

struct DesktopSettings {
    bool autostart = false;
    bool closeToTray = true;
    bool notifications = true;
    bool notificationSound = true;
    friend bool operator==(const DesktopSettings&, const DesktopSettings&) = default;
};

// Reads a record from JSON text (strict: the JSON reader's texts with line and column).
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

// The JSON reader's type-mismatch text for a parsed value:
// "invalid type: <what the value is>, expected <expected>".
std::string invalid_type_text(const nlohmann::json& value, std::string_view expected);

Result<std::filesystem::path> settings_path(const shell::AppHandle& app);
// Writes the pretty form: to a fresh file beside the old one, renamed over it, so a failure
// leaves the old file whole. Errors are the system's text with " (os error N)".
Result<void> write_settings(const shell::AppHandle& app, const DesktopSettings& settings);
// The defaults, silently, on every failure.
DesktopSettings read_settings(const shell::AppHandle& app);

}  // namespace qmr
