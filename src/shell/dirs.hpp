#pragma once
// The user's base directories by the XDG rules: the variable of each kind when it holds an
// absolute path, else its default under HOME.
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "common/result.hpp"

namespace qmr::shell {

enum class BaseDirectory { config, data, local_data, cache };

using EnvironmentLookup = std::function<const char*(const char* name)>;

// Nothing when neither the variable nor HOME gives an absolute path.
std::optional<std::filesystem::path> base_directory(BaseDirectory kind,
                                                    const EnvironmentLookup& getenv);

// The variable's own path alone: nothing when it is unset, empty or relative.
std::optional<std::filesystem::path> variable_base_directory(BaseDirectory kind,
                                                             const EnvironmentLookup& getenv);

// Where the kind lies under the home directory when its variable gives no path.
std::filesystem::path home_relative_base_directory(BaseDirectory kind);

// The application's own directory of the kind: the base directory joined with its identifier;
// "unknown path" without either.
Result<std::filesystem::path> app_directory(std::string_view identifier, BaseDirectory kind,
                                            const EnvironmentLookup& getenv);

}  // namespace qmr::shell
