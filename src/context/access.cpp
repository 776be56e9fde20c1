/*
 * Decides whether a bridge call may reach its handler. decide first settles whether the command
 * needs a grant at all. match_grants looks the command up in the refusal table, then in the grant
 * table, and keeps only the entries whose origin and label patterns admit the call.
 * command_not_found_text builds the missing-command message, dropping a plugin command's
 * namespace.
 */
#include "context/access.hpp"

#include "context/permissions.hpp"

namespace qmr::context {

namespace {

constexpr std::string_view kPluginPrefix = "plugin:";

// A pattern entry admits only remote calls whose URL it matches; a local entry admits only local
// calls.
bool origin_matches(const GrantEntry& entry, const CallOrigin& origin) {
    if (const auto* pattern = std::get_if<url::UrlPattern>(&entry.origin)) {
        const auto* remote = std::get_if<RemoteOrigin>(&origin);
        return remote && pattern->matches(remote->url);
    }
    return std::holds_alternative<LocalOrigin>(origin);
}

bool any_matches(const std::vector<url::Glob>& patterns, std::string_view label) {
    for (const auto& pattern : patterns)
        if (pattern.matches(label)) return true;
    return false;
}

// The entries of one key's list that admit the call from this page and window.
std::vector<const GrantEntry*> admitting_entries(const std::vector<GrantEntry>& entries,
                                                 std::string_view window_label,
                                                 std::string_view webview_label,
                                                 const CallOrigin& origin) {
    std::vector<const GrantEntry*> kept;
    for (const auto& entry : entries) {
        if (!origin_matches(entry, origin)) continue;
        // One matching label is enough, from either the web view patterns or the window patterns;
        // an entry whose two lists are both empty admits nothing.
        if (any_matches(entry.webview_patterns, webview_label) ||
            any_matches(entry.window_patterns, window_label))
            kept.push_back(&entry);
    }
    return kept;
}

}  // namespace

AccessAuthority::AccessAuthority(std::unique_ptr<PermissionCatalogue> catalogue, GrantTable allowed,
                                 GrantTable denied, bool app_declares_own_permissions)
    : catalogue_(std::move(catalogue)),
      allowed_(std::move(allowed)),
      denied_(std::move(denied)),
      app_declares_own_permissions_(app_declares_own_permissions) {}

AccessAuthority::~AccessAuthority() = default;

std::optional<std::vector<const GrantEntry*>> AccessAuthority::match_grants(
    std::string_view command, std::string_view window_label, std::string_view webview_label,
    const CallOrigin& origin) const {
    // The tables are std::map with the default comparator, so the lookup needs an owned string
    // key.
    const std::string key(command);
    // A refusal entry that covers the call wins over every grant.
    if (auto refused = denied_.find(key); refused != denied_.end()) {
        if (!admitting_entries(refused->second, window_label, webview_label, origin).empty())
            return std::nullopt;
    }
    // A command with no key in the grant table is refused, and so is one whose entries all fail to
    // admit this page and window.
    auto granted = allowed_.find(key);
    if (granted == allowed_.end()) return std::nullopt;
    auto kept = admitting_entries(granted->second, window_label, webview_label, origin);
    if (kept.empty()) return std::nullopt;
    return kept;
}

Result<void> AccessAuthority::decide(std::string_view command, std::string_view window_label,
                                     std::string_view webview_label,
                                     const CallOrigin& origin) const {
    bool needs_grant = false;
    if (command.starts_with(kPluginPrefix)) {
        // Every plugin command needs a grant except the channel fetch. For example,
        // "plugin:__channel|fetch" passes from any page, while "plugin:app|version" passes only
        // with an admitting entry.
        needs_grant = command != kChannelFetchCommand;
    } else {
        // The app's own commands: local pages may call them unless the app declares
        // permissions for them; a remote page always needs a grant (and none names them).
        needs_grant = std::holds_alternative<RemoteOrigin>(origin) || app_declares_own_permissions_;
    }
    if (needs_grant && !match_grants(command, window_label, webview_label, origin))
        return fail("Command " + std::string(command) + " not allowed by ACL");
    return {};
}

std::string command_not_found_text(std::string_view command) {
    std::string_view name = command;
    // Only plugin commands are shortened: "plugin:app|version" yields "Command version not found".
    // A plugin command without '|', and any other command, keeps its full text.
    if (command.starts_with(kPluginPrefix)) {
        if (auto bar = command.find('|'); bar != std::string_view::npos)
            name = command.substr(bar + 1);
    }
    return "Command " + std::string(name) + " not found";
}

}  // namespace qmr::context
