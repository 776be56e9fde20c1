#include "shell/dirs.hpp"

namespace qmr::shell {

namespace {

struct Rule {
    const char* variable;
    const char* under_home;
};

Rule rule_for(BaseDirectory kind) {
    switch (kind) {
        case BaseDirectory::config:
            return {"XDG_CONFIG_HOME", ".config"};
        case BaseDirectory::data:
        case BaseDirectory::local_data:
            return {"XDG_DATA_HOME", ".local/share"};
        case BaseDirectory::cache:
            return {"XDG_CACHE_HOME", ".cache"};
        case BaseDirectory::log:
            return {"XDG_STATE_HOME", ".local/state"};
    }
    return {"XDG_DATA_HOME", ".local/share"};
}

// A relative value is invalid by the XDG rules and must be ignored.
std::optional<std::filesystem::path> absolute(const char* value) {
    if (!value || !*value) return std::nullopt;
    std::filesystem::path path(value);
    if (!path.is_absolute()) return std::nullopt;
    return path;
}

}  // namespace

std::optional<std::filesystem::path> base_directory(BaseDirectory kind,
                                                    const EnvironmentLookup& getenv) {
    Rule rule = rule_for(kind);
    if (auto own = absolute(getenv(rule.variable))) return own;
    if (auto home = absolute(getenv("HOME"))) return *home / rule.under_home;
    return std::nullopt;
}

}  // namespace qmr::shell
