/*
 * Registers this program as the desktop's handler for URL schemes and passes on the URLs it is
 * opened with. initialise copies the configured schemes and product name and holds the application
 * core weakly. register_scheme checks the scheme, writes or merges a handler desktop entry under
 * the user data directory, then runs desktop tools to make that entry the default.
 */
#include <glib.h>

#include <cerrno>

#include "common/os_error.hpp"
#include "shell/core.hpp"
#include "shell/services/detail.hpp"
#include "shell/services/services.hpp"

namespace qmr::shell::services {
namespace {

// RFC 3986: ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ). The scheme becomes part of a MIME type
// in a desktop entry and a tool's argument, so nothing else may pass.
bool valid_scheme(std::string_view scheme) {
    // For example "web+app" passes, while "1app" fails on its first character and "my_app" on the
    // underscore.
    if (scheme.empty() || !g_ascii_isalpha(scheme.front())) return false;
    for (char c : scheme)
        if (!g_ascii_isalnum(c) && c != '+' && c != '-' && c != '.') return false;
    return true;
}

}  // namespace

struct DeepLink::Impl {
    std::weak_ptr<AppCore> core;
    std::optional<std::vector<std::string>> schemes;
    std::optional<std::string> product_name;
};

DeepLink::DeepLink() : impl_(std::make_unique<Impl>()) {}
DeepLink::~DeepLink() = default;

Result<void> DeepLink::initialise(AppHandle& app) {
    impl_->core = AppCore::of(app);
    const auto& configuration = app.context().configuration;
    impl_->schemes = configuration.deep_link_schemes();
    impl_->product_name = configuration.product_name;
    return {};
}

std::optional<std::vector<std::string>> DeepLink::schemes() const {
    return impl_->schemes;
}

Result<void> DeepLink::register_scheme(const std::string& scheme) const {
    if (!valid_scheme(scheme)) return fail("invalid URL scheme: " + scheme);
    auto program = detail::program_path();
    if (!program) return fail(program.error());
    const std::string executable = detail::executable_name();
    if (executable.empty()) return fail("the executable's path cannot be determined");
    // For scheme "myapp" and executable "qmr-desktop": "qmr-desktop-handler.desktop" handles
    // "x-scheme-handler/myapp"; the product name, when set, becomes the entry's Name.
    const std::string handler = executable + "-handler.desktop";
    const std::string mime_type = "x-scheme-handler/" + scheme;

    auto data = detail::user_data_directory();
    if (!data) return fail(data.error());
    const std::filesystem::path applications = *data / "applications";
    // Succeeds when the directory already exists; the umask narrows the mode.
    if (g_mkdir_with_parents(applications.c_str(), 0777) != 0) return fail(os_error_text(errno));
    auto written = detail::write_handler_entry(
        applications / handler, impl_->product_name.value_or(handler), *program, mime_type);
    if (!written) return written;

    // The database is refreshed before xdg-mime sets the default; a tool that starts but fails
    // does not fail the registration.
    if (auto ran = detail::run_and_wait({"update-desktop-database", applications.string()}); !ran)
        return ran;
    return detail::run_and_wait({"xdg-mime", "default", handler, mime_type});
}

std::uint32_t DeepLink::on_open_url(EventListener listener) const {
    auto core = impl_->core.lock();
    // Returns 0, with no listener registered, when initialise has not run or the core is gone.
    if (!core) return 0;
    return AppHandle(core).listen_any("deep-link://new-url", std::move(listener));
}

}  // namespace qmr::shell::services
