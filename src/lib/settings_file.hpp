#pragma once
// The settings file, "desktop-settings.json" in the application's configuration directory.
#include <filesystem>

#include "common/result.hpp"
#include "lib/settings.hpp"
#include "shell/application.hpp"

namespace qmr {

Result<std::filesystem::path> settings_path(const shell::AppHandle& app);
// Writes the pretty form, through links: to a fresh file beside the old one, moved over it, so a
// failed or interrupted write leaves the old file whole; into the existing file itself where a
// fresh one could not take its place unchanged (hard links, another owner, a directory that takes
// no new file). Only a regular file the user may write is ever written. Errors are the system's
// text with " (os error N)".
Result<void> write_settings(const shell::AppHandle& app, const DesktopSettings& settings);
// The defaults, silently, on every failure (anything but a small regular file included).
DesktopSettings read_settings(const shell::AppHandle& app);

}  // namespace qmr
