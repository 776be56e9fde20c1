/*
 * Builds the application context from the generated constants: the configuration record, the
 * package identity with its parsed version, the permission catalogue, the grant table with
 * compiled label and URL patterns, the window icon and the injected scripts. Any constant that
 * fails to parse goes through build_failed, which reports the stop and throws BuildFailure, so a
 * faulty build never yields a partial context. deep_link_schemes reads the deep-link service's
 * scheme list from the services map.
 */
#include "context/context.hpp"

#include <source_location>

#include "common/fatal.hpp"
#include "context/constants.hpp"
#include "context/permissions.hpp"

namespace qmr::context {

namespace {

// A constant failed to parse, which only a faulty build can cause: report it the way the
// program reports every stop (thread, source position, message) and unwind to the context
// builder thread, which ends the process.
[[noreturn]] void build_failed(std::string_view what, std::string_view error,
                               std::source_location where = std::source_location::current()) {
    // The reported text and the thrown text are the same; for example, what "grant table" and
    // error "duplicate key k" give "grant table: duplicate key k".
    std::string message = std::string(what) + ": " + std::string(error);
    report_stop(message, where);
    throw BuildFailure{std::move(message)};
}

// Unwraps a parse result, or stops the build naming the kind of constant and its quoted text. The
// default `where` is taken at the call of parsed, so the report names the calling helper's
// position rather than this template.
template <class T>
T parsed(Result<T> result, std::string_view what, std::string_view text,
         std::source_location where = std::source_location::current()) {
    if (!result)
        build_failed(std::string(what) + " \"" + std::string(text) + "\"", result.error(), where);
    return std::move(*result);
}

ApplicationConfig make_configuration(const generated::ContextConstants& c) {
    ApplicationConfig config;
    config.product_name = std::string(c.product_name);
    config.version_text = std::string(c.version_text);
    config.app_identifier = std::string(c.app_identifier);

    SecuritySettings& security = config.application.security;
    security.content_security_policy = std::string(c.content_security_policy);
    security.freeze_object_prototype = c.freeze_object_prototype;
    security.asset_policy_rewrite_disabled = c.asset_policy_rewrite_disabled;
    config.application.macos_private_interface = c.macos_private_interface;
    config.application.global_script_injection = c.global_script_injection;
    config.application.gtk_application_id = c.gtk_application_id;

    config.build.frontend_source = std::string(c.frontend_source);

    config.bundle.active = c.bundle_active;
    config.bundle.icons.assign(c.bundle_icons.begin(), c.bundle_icons.end());

    // A build with no service builder leaves the services map empty, so deep_link_schemes then
    // finds nothing.
    if (c.make_services) config.services = c.make_services();
    return config;
}

std::vector<url::Glob> compile_globs(std::span<const std::string_view> texts) {
    std::vector<url::Glob> globs;
    globs.reserve(texts.size());
    for (std::string_view text : texts)
        globs.push_back(parsed(url::Glob::compile(text), "label pattern", text));
    return globs;
}

// Every entry's patterns are compiled on their own, so no key shares anything with another.
GrantTable make_grant_table(std::span<const generated::GrantConstants> grants) {
    GrantTable table;
    for (const auto& grant : grants) {
        std::vector<GrantEntry> entries;
        entries.reserve(grant.entries.size());
        for (const auto& e : grant.entries) {
            // Each entry starts out local, and only a non-local one has its origin replaced by the
            // compiled URL pattern; scope always stays empty here.
            GrantEntry entry{
                .origin = LocalOrigin{},
                .window_patterns = compile_globs(e.window_patterns),
                .webview_patterns = compile_globs(e.webview_patterns),
                .scope = std::nullopt,
            };
            if (!e.local)
                entry.origin =
                    parsed(url::UrlPattern::compile(e.url_pattern), "URL pattern", e.url_pattern);
            entries.push_back(std::move(entry));
        }
        // A duplicated command key stops the build instead of silently dropping the second list.
        if (!table.emplace(std::string(grant.command_key), std::move(entries)).second)
            build_failed("grant table", "duplicate key " + std::string(grant.command_key));
    }
    return table;
}

std::optional<Image> make_window_icon(const generated::ContextConstants& c) {
    // Four bytes a pixel, so a 16 by 16 icon needs exactly 1024 bytes; widening to size_t first
    // keeps the product from overflowing 32 bits.
    if (c.window_icon.size() != std::size_t{c.window_icon_width} * c.window_icon_height * 4)
        build_failed("window icon", "pixel data does not match its size");
    return Image{
        .pixels = c.window_icon, .width = c.window_icon_width, .height = c.window_icon_height};
}

}  // namespace

// Any other shape than an object whose "desktop" object holds a "schemes" array of strings yields
// nothing. A single non-string element discards the whole list.
std::optional<std::vector<std::string>> ApplicationConfig::deep_link_schemes() const {
    auto service = services.find("deep-link");
    if (service == services.end()) return std::nullopt;
    const nlohmann::json& value = service->second;
    if (!value.is_object()) return std::nullopt;
    auto desktop = value.find("desktop");
    if (desktop == value.end() || !desktop->is_object()) return std::nullopt;
    auto schemes = desktop->find("schemes");
    if (schemes == desktop->end() || !schemes->is_array()) return std::nullopt;
    std::vector<std::string> result;
    for (const auto& scheme : *schemes) {
        if (!scheme.is_string()) return std::nullopt;
        result.push_back(scheme.get<std::string>());
    }
    return result;
}

ApplicationContext build_context_from(const generated::ContextConstants& c,
                                      EmbeddedAssetTable embedded_pages) {
    ApplicationConfig configuration = make_configuration(c);
    auto pages = std::make_unique<const EmbeddedAssetTable>(std::move(embedded_pages));

    std::string version_copy(c.version_text);
    PackageIdentity identity{
        .product_name = std::string(c.product_name),
        .version = parsed(Version::parse(version_copy), "package version", version_copy),
        .authors = c.authors,
        .description = c.description,
        .package_name = c.package_name,
    };

    auto catalogue =
        std::make_unique<PermissionCatalogue>(build_permission_catalogue(c.namespaces));
    GrantTable grants = make_grant_table(c.grants);
    // The refusal table is empty and the app is not marked as declaring its own permissions. So
    // local pages may call the app's commands freely, while plugin commands need an entry in the
    // grant table.
    auto authority = std::make_unique<AccessAuthority>(std::move(catalogue), std::move(grants),
                                                       GrantTable{}, false);

    // The scripts are present only when global injection is on; otherwise the field stays empty
    // rather than holding an empty list.
    std::optional<std::vector<std::string_view>> scripts;
    if (c.global_script_injection)
        scripts.emplace(c.injected_scripts.begin(), c.injected_scripts.end());

    // Designated initializers run in order, so the window icon is checked only after every earlier
    // constant has parsed.
    return ApplicationContext{
        .configuration = std::move(configuration),
        .embedded_pages = std::move(pages),
        .window_icon = make_window_icon(c),
        .application_icon = std::nullopt,
        .tray_image = std::nullopt,
        .package_identity = std::move(identity),
        .page_pattern = PagePattern::plain,
        .access_authority = std::move(authority),
        .injected_scripts = std::move(scripts),
    };
}

ApplicationContext build_context(EmbeddedAssetTable embedded_pages) {
    return build_context_from(generated::constants(), std::move(embedded_pages));
}

}  // namespace qmr::context
