/*
 * Builds the permission catalogue from the namespace constants and expands permission sets into
 * the commands they stand for. Each namespace gets a "default" set, plus one allow and one deny
 * permission per command. expand_set follows set members, possibly across namespaces, down to
 * allow permissions and collects their commands.
 */
#include "context/permissions.hpp"

#include <algorithm>

#include "context/constants.hpp"

namespace qmr::context {

std::string permission_identifier(std::string_view prefix, std::string_view command) {
    std::string id(prefix);
    id += '-';
    // For example, "get_app_version" with prefix "allow" gives "allow-get-app-version".
    for (char c : command) id += c == '_' ? '-' : c;
    return id;
}

PermissionCatalogue build_permission_catalogue(
    std::span<const generated::NamespaceConstants> namespaces) {
    PermissionCatalogue::Manifests manifests;
    for (const auto& ns : namespaces) {
        PermissionManifest manifest;
        manifest.default_set = PermissionSetEntry{
            .identifier = "default",
            .description = "",
            .members = {ns.default_members.begin(), ns.default_members.end()},
        };
        for (std::string_view command : ns.commands) {
            PermissionEntry allow;
            allow.identifier = permission_identifier("allow", command);
            allow.allowed_commands.emplace_back(command);
            PermissionEntry deny;
            deny.identifier = permission_identifier("deny", command);
            deny.denied_commands.emplace_back(command);
            // emplace keeps the first entry, so two commands that differ only in '_' versus '-'
            // share one permission.
            manifest.permissions.emplace(allow.identifier, std::move(allow));
            manifest.permissions.emplace(deny.identifier, std::move(deny));
        }
        manifests.emplace(std::string(ns.name), std::move(manifest));
    }
    return PermissionCatalogue(std::move(manifests));
}

namespace {

// Appends the commands of one reference, seen from namespace `ns`; false when it names
// nothing. `depth` bounds the walk so a set cannot expand into itself forever.
bool expand_into(const PermissionCatalogue::Manifests& manifests, std::string_view ns,
                 std::string_view reference, int depth,
                 std::vector<PermissionCatalogue::Command>& out) {
    // Nesting deeper than 16 sets counts as an unknown reference, which fails the whole expansion.
    if (depth > 16) return false;
    std::string_view target_ns = ns;
    std::string_view ident = reference;
    // The last colon splits off the namespace: "core:app:default" targets namespace "core:app" and
    // set "default". Without a colon, the current namespace is used.
    if (auto colon = reference.rfind(':'); colon != std::string_view::npos) {
        target_ns = reference.substr(0, colon);
        ident = reference.substr(colon + 1);
    }
    auto manifest = manifests.find(target_ns);
    if (manifest == manifests.end()) return false;
    const PermissionManifest& m = manifest->second;

    const PermissionSetEntry* set = nullptr;
    if (m.default_set && m.default_set->identifier == ident) set = &*m.default_set;
    // A named set overrides a default set with the same identifier.
    if (auto named = m.named_sets.find(ident); named != m.named_sets.end()) set = &named->second;
    if (set) {
        for (const auto& member : set->members)
            if (!expand_into(manifests, target_ns, member, depth + 1, out)) return false;
        return true;
    }
    auto permission = m.permissions.find(ident);
    if (permission == m.permissions.end()) return false;
    // Only allowed commands are collected; a deny permission resolves but adds nothing.
    for (const auto& command : permission->second.allowed_commands)
        out.push_back({std::string(target_ns), command});
    return true;
}

}  // namespace

std::optional<std::vector<PermissionCatalogue::Command>> PermissionCatalogue::expand_set(
    std::string_view reference) const {
    // The top-level reference must name its namespace, because the expansion starts with none.
    if (reference.find(':') == std::string_view::npos) return std::nullopt;
    std::vector<Command> commands;
    if (!expand_into(manifests_, {}, reference, 0, commands)) return std::nullopt;
    return commands;
}

}  // namespace qmr::context
