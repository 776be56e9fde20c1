#pragma once
// The constants the application context is made from. They are generated at build time from
// config/ (the configuration and the two capabilities), the permission list of the shell's
// command namespaces, the product mark and the four page scripts; build_context turns them
// into the context.
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>

#include "context/assets.hpp"

namespace qmr::context {

struct ApplicationContext;

namespace generated {

struct NamespaceConstants {
    std::string_view name;
    std::span<const std::string_view> commands;         // in identifier order
    std::span<const std::string_view> default_members;  // permission references, in set order
};

struct GrantEntryConstants {
    bool local = false;
    std::string_view url_pattern;  // for a remote entry
    std::span<const std::string_view> window_patterns;
    std::span<const std::string_view> webview_patterns;
};

struct GrantConstants {
    std::string_view command_key;  // "plugin:app|version"
    std::span<const GrantEntryConstants> entries;
};

struct ContextConstants {
    std::string_view product_name;
    std::string_view version_text;
    std::string_view app_identifier;
    std::string_view content_security_policy;
    bool freeze_object_prototype = false;
    bool asset_policy_rewrite_disabled = false;
    bool macos_private_interface = false;
    bool global_script_injection = true;
    bool gtk_application_id = false;
    std::string_view frontend_source;
    bool bundle_active = true;
    std::span<const std::string_view> bundle_icons;
    // Builds the per-service map (JSON values are made in code, not parsed).
    std::map<std::string, nlohmann::json> (*make_services)() = nullptr;

    std::string_view authors;
    std::string_view description;
    std::string_view package_name;

    std::span<const NamespaceConstants> namespaces;  // in name order
    std::span<const GrantConstants> grants;          // in key order

    std::span<const std::uint8_t> window_icon;  // RGBA rows
    std::uint32_t window_icon_width = 0;
    std::uint32_t window_icon_height = 0;

    std::span<const std::string_view> injected_scripts;
};

// The constants of this build.
const ContextConstants& constants();

}  // namespace generated

// build_context over a given set of constants, so a faulty set can be tried in tests.
ApplicationContext build_context_from(const generated::ContextConstants& constants,
                                      EmbeddedAssetTable embedded_pages);

}  // namespace qmr::context
