#pragma once
// The application context: the fixed description of the application, built once at start-up
// from constants and handed to the window shell. Fields the shell and the app rely on are named
// here; the records may grow further fields, but these names and meanings stay.
#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "context/access.hpp"
#include "context/assets.hpp"
#include "context/semver.hpp"

namespace qmr::context {

// RGBA, four bytes a pixel, rows one after the other.
struct Image {
    std::span<const std::uint8_t> pixels;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

struct AssetProtocol {
    std::vector<std::string> scope;  // file-system paths pages may read
    bool enabled = false;
};

struct SecuritySettings {
    std::optional<std::string> content_security_policy;
    std::optional<std::string> development_policy;
    bool freeze_object_prototype = false;
    bool asset_policy_rewrite_disabled = false;  // off: the shell completes the policy
    AssetProtocol asset_protocol;
    std::vector<nlohmann::json> inline_capabilities;
    std::optional<std::map<std::string, std::string>> extra_headers;
};

struct ApplicationSettings {
    std::vector<nlohmann::json> windows;  // none: the app creates its windows in code
    SecuritySettings security;
    std::optional<nlohmann::json> tray;  // none: the app creates its tray in code
    bool macos_private_interface = false;
    bool global_script_injection = true;
    bool gtk_application_id = false;
};

struct BuildSettings {
    std::optional<std::string> runner;
    std::optional<std::string> development_url;
    std::optional<std::string> frontend_source;  // "../web"
    std::optional<std::string> before_dev_command;
    std::optional<std::string> before_build_command;
    std::optional<std::string> before_bundle_command;
    std::optional<std::vector<std::string>> features;
    bool drop_ungranted_commands = false;
    std::vector<std::string> additional_watch_folders;
};

struct BundleSettings {
    bool active = true;
    std::vector<std::string> icons;
};

struct ApplicationConfig {
    std::optional<std::string> schema_reference;
    std::optional<std::string> product_name;  // "QMR"
    std::optional<std::string> executable_name;
    std::optional<std::string> version_text;  // "1.0.1"
    std::string app_identifier;               // build setting QMR_APP_IDENTIFIER
    ApplicationSettings application;
    BuildSettings build;
    BundleSettings bundle;
    std::map<std::string, nlohmann::json>
        services;  // "deep-link" -> {"desktop":{"schemes":["qmr"]}}

    // The deep-link service's schemes, in order, or nothing when the map has no such list.
    std::optional<std::vector<std::string>> deep_link_schemes() const;
};

struct PackageIdentity {
    std::string product_name;  // "QMR"
    Version version;           // 1.0.1
    std::string_view authors;
    std::string_view description;
    std::string_view package_name;  // "qmr-desktop"
};

enum class PagePattern { plain };

struct ApplicationContext {
    ApplicationConfig configuration;
    std::unique_ptr<const EmbeddedAssetTable> embedded_pages;
    std::optional<Image> window_icon;
    std::optional<std::vector<std::uint8_t>> application_icon;
    std::optional<Image> tray_image;
    PackageIdentity package_identity;
    PagePattern page_pattern = PagePattern::plain;
    std::unique_ptr<AccessAuthority> access_authority;
    std::optional<std::vector<std::string_view>> injected_scripts;
};

// Builds the whole context from constants. A constant that does not parse (a faulty build)
// reports on standard error and ends the calling thread's work by throwing BuildFailure, which
// the context builder thread turns into the one line and status 101.
ApplicationContext build_context(EmbeddedAssetTable embedded_pages);

struct BuildFailure {
    std::string message;
};

}  // namespace qmr::context
