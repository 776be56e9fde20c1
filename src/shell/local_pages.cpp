// Placeholder until local pages land: keeps the tree linkable.
#include "shell/core.hpp"

namespace qmr::shell::detail {

void install_local_pages(WebKitWebContext*, const std::shared_ptr<AppCore>&) {}
std::string local_page_url(std::string_view path) { return "qmr-app://local/" + std::string(path); }
bool is_local_origin(const url::Url& url) { return url.scheme == "qmr-app"; }
void attach_bridge(WebKitUserContentManager*, WebKitWebView*, const std::shared_ptr<AppCore>&,
                   const std::string&) {}

}  // namespace qmr::shell::detail
