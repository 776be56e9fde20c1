#pragma once
// Pieces the desktop services share: the program's own path and command line, desktop-entry
// writing and starting desktop tools. Internal to the shell.
#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace qmr::shell::services::detail {

// The text with every byte sequence that is not UTF-8 replaced by U+FFFD.
std::string make_valid_utf8(std::string_view text);

// The executable's file name, e.g. "qmr-desktop"; empty when the path cannot be read.
std::string executable_name();
// The path the desktop should start: $APPIMAGE when running as an AppImage, else the executable.
Result<std::string> program_path();

// This process's whole command line (program path first), each argument made valid UTF-8.
std::vector<std::string> own_command_line();
// The working directory, or "" when it is unavailable or not UTF-8.
std::string own_working_directory();

// The user's home directory: $HOME, else the password database.
Result<std::filesystem::path> home_directory();

// The XDG data home: $XDG_DATA_HOME when it is an absolute path, else ~/.local/share.
Result<std::filesystem::path> user_data_directory();

// One argument of a desktop entry's Exec value (Desktop Entry Specification, "The Exec key"),
// already escaped for a string value: quoted only when empty or holding a reserved character,
// with `"`, "`", "$" and "\" escaped inside the quotes, and "%" written "%%".
std::string exec_argument(std::string_view argument);

// The login-start entry's text (no line feed after the last line).
std::string autostart_entry(std::string_view product_name, std::string_view program,
                            const std::vector<std::string>& args);

// Creates the URL-scheme handler entry at `file`, or merges the MIME type and the Exec line
// into an existing one that has a "Desktop Entry" section.
Result<void> write_handler_entry(const std::filesystem::path& file, std::string_view name,
                                 std::string_view program, std::string_view mime_type);

// How long start-up waits for one desktop tool (a few tens of milliseconds where it works).
inline constexpr std::chrono::seconds kToolTimeout{3};

// Starts a program found on PATH with these arguments (never through a shell) and waits for it,
// at most `limit`: then it is ended with everything it started in its process group. Fails only
// when it cannot be started; its exit status, or its end at the deadline, does not matter.
Result<void> run_and_wait(const std::vector<std::string>& argv,
                          std::chrono::milliseconds limit = kToolTimeout);

// "/" + the bus name with "." -> "/" and "-" -> "_".
std::string object_path_for(std::string_view bus_name);

}  // namespace qmr::shell::services::detail
