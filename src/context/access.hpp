#pragma once
// The command gate's decision: the permission catalogue, the grant table and the rule that
// decides every bridge call before any handler runs. Pure logic, no GTK.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/result.hpp"
#include "context/permissions.hpp"
#include "url/pattern.hpp"
#include "url/url.hpp"

namespace qmr::context {

// Where a call comes from, as the window shell reports it from the delivering web view.
struct LocalOrigin {};
struct RemoteOrigin {
    url::Url url;
};
using CallOrigin = std::variant<LocalOrigin, RemoteOrigin>;

struct GrantEntry {
    std::variant<LocalOrigin, url::UrlPattern> origin;  // local, or remote with its pattern
    std::vector<url::Glob> window_patterns;
    std::vector<url::Glob> webview_patterns;
    std::optional<std::uint64_t> scope;
};

using GrantTable = std::map<std::string, std::vector<GrantEntry>>;  // byte order of keys

struct GateRefusal {
    std::string message;
};  // "Command X not allowed by ACL"

class AccessAuthority {
  public:
    AccessAuthority(std::unique_ptr<PermissionCatalogue> catalogue, GrantTable allowed,
                    GrantTable denied, bool app_declares_own_permissions);
    ~AccessAuthority();

    // The entries that admit the call, or nothing (a refusal).
    std::optional<std::vector<const GrantEntry*>> match_grants(std::string_view command,
                                                               std::string_view window_label,
                                                               std::string_view webview_label,
                                                               const CallOrigin& origin) const;

    // The gate: success when the call may go on to its handler, else the refusal text.
    Result<void> decide(std::string_view command, std::string_view window_label,
                        std::string_view webview_label, const CallOrigin& origin) const;

    const GrantTable& allowed() const { return allowed_; }
    const PermissionCatalogue& catalogue() const { return *catalogue_; }

  private:
    std::unique_ptr<PermissionCatalogue> catalogue_;
    GrantTable allowed_;
    GrantTable denied_;
    bool app_declares_own_permissions_;
};

// "Command " + name + " not found", where a "plugin:ns|cmd" command is named by "cmd".
std::string command_not_found_text(std::string_view command);

// The bridge's channel-fetch command, which passes the gate from every page.
inline constexpr std::string_view kChannelFetchCommand = "plugin:__channel|fetch";

}  // namespace qmr::context
