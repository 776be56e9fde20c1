/*
 * Resolves the user's base directories by the XDG rules through a lookup passed in, not the
 * process environment directly. rule_for gives each kind its variable and its default under HOME,
 * absolute drops unset, empty or relative values, base_directory tries the variable and then HOME,
 * and app_directory joins the identifier on.
 */
#include "shell/dirs.hpp"

namespace qmr::shell {

namespace {

struct Rule {
    const char* variable;
    const char* under_home;
};

// data and local_data share one rule, so both resolve to the same directory; the return after the
// switch covers a value outside the named ones.
Rule rule_for(BaseDirectory kind) {
    switch (kind) {
        case BaseDirectory::config:
            return {"XDG_CONFIG_HOME", ".config"};
        case BaseDirectory::data:
        case BaseDirectory::local_data:
            return {"XDG_DATA_HOME", ".local/share"};
        case BaseDirectory::cache:
            return {"XDG_CACHE_HOME", ".cache"};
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

std::optional<std::filesystem::path> variable_base_directory(BaseDirectory kind,
                                                             const EnvironmentLookup& getenv) {
    return absolute(getenv(rule_for(kind).variable));
}

std::filesystem::path home_relative_base_directory(BaseDirectory kind) {
    return rule_for(kind).under_home;
}

std::optional<std::filesystem::path> base_directory(BaseDirectory kind,
                                                    const EnvironmentLookup& getenv) {
    // With XDG_CACHE_HOME unset and HOME=/home/u, cache gives /home/u/.cache; a relative HOME
    // gives nothing.
    if (auto own = variable_base_directory(kind, getenv)) return own;
    if (auto home = absolute(getenv("HOME"))) return *home / home_relative_base_directory(kind);
    return std::nullopt;
}

Result<std::filesystem::path> app_directory(std::string_view identifier, BaseDirectory kind,
                                            const EnvironmentLookup& getenv) {
    auto base = base_directory(kind, getenv);
    // An empty identifier fails instead of returning the base directory itself.
    if (!base || identifier.empty()) return fail("unknown path");
    return *base / identifier;
}

}  // namespace qmr::shell
