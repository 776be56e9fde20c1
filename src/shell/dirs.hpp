#pragma once
// The user's base directories by the XDG rules: the variable of each kind when it holds an
// absolute path, else its default under HOME.
#include <filesystem>
#include <functional>
#include <optional>

namespace qmr::shell {

enum class BaseDirectory { config, data, local_data, cache, log };

using EnvironmentLookup = std::function<const char*(const char* name)>;

// Nothing when neither the variable nor HOME gives an absolute path.
std::optional<std::filesystem::path> base_directory(BaseDirectory kind,
                                                    const EnvironmentLookup& getenv);

}  // namespace qmr::shell
