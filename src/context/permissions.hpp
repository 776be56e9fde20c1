#pragma once
// The permission catalogue: for every command namespace of the shell and its services, one
// allow- and one deny-permission per command and the namespace's default set. It is the
// vocabulary grants are stated in; the gate itself decides from the grant table alone.
#include <cstdint>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qmr::context {

namespace generated {
struct NamespaceConstants;
}

struct PermissionEntry {
    std::string identifier;
    std::optional<std::string> description;
    std::vector<std::string> allowed_commands;
    std::vector<std::string> denied_commands;
    std::optional<std::vector<nlohmann::json>> allowed_scope;
    std::optional<std::vector<nlohmann::json>> denied_scope;
    std::optional<std::vector<std::uint8_t>> platforms;
    std::optional<std::uint64_t> version;
};

// A named set of permission references: "allow-x" (same namespace) or "ns:set" (another one).
struct PermissionSetEntry {
    std::string identifier;
    std::string description;  // present, possibly empty
    std::vector<std::string> members;
};

struct PermissionManifest {
    std::optional<PermissionSetEntry> default_set;
    std::map<std::string, PermissionEntry, std::less<>> permissions;  // by identifier
    std::map<std::string, PermissionSetEntry, std::less<>> named_sets;
    std::optional<nlohmann::json> scope_schema;
};

class PermissionCatalogue {
  public:
    using Manifests = std::map<std::string, PermissionManifest, std::less<>>;

    explicit PermissionCatalogue(Manifests manifests) : manifests_(std::move(manifests)) {}

    const Manifests& manifests() const { return manifests_; }

    // The commands a set stands for, as (namespace, command) pairs in member order, with
    // references to other sets replaced by their members; nothing for an unknown set.
    struct Command {
        std::string ns;
        std::string name;
        friend bool operator==(const Command&, const Command&) = default;
    };
    std::optional<std::vector<Command>> expand_set(std::string_view reference) const;

  private:
    Manifests manifests_;
};

// "allow-" or "deny-" followed by the command with "_" written "-".
std::string permission_identifier(std::string_view prefix, std::string_view command);

// The catalogue of the given namespaces (each in identifier order, with its default set).
PermissionCatalogue build_permission_catalogue(
    std::span<const generated::NamespaceConstants> namespaces);

}  // namespace qmr::context
