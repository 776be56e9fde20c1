/*
 * Owns the single web context every web view shares, created on the first context() call. It
 * stores website data under the data and cache directories, cookies in SQLite, and cancels every
 * download. It also holds at most one network watch, which runs a callback only when GLib reports
 * the network available. The destructor disconnects only that handler; the context stays for the
 * rest of the run.
 */
#include "shell/web_runtime.hpp"

#include <utility>

#include "shell/glib_ptr.hpp"
#include "shell/local_pages.hpp"
#include "shell/webkit.hpp"

namespace qmr::shell {

namespace {

WebKitWebContext* create_web_context(const std::filesystem::path& data,
                                     const std::filesystem::path& cache) {
    const WebKitApi& wk = webkit();
    GObjectPtr<WebKitWebsiteDataManager> manager(wk.webkit_website_data_manager_new(
        "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr));
    WebKitWebContext* context = wk.webkit_web_context_new_with_website_data_manager(manager.get());
    // With data directory D, cookies persist in D/cookies.sqlite.
    wk.webkit_cookie_manager_set_persistent_storage(
        wk.webkit_website_data_manager_get_cookie_manager(manager.get()),
        (data / "cookies.sqlite").c_str(), WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
    return context;  // it holds the manager
}

// Pages start no downloads.
void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer) noexcept {
    webkit().webkit_download_cancel(download);
}

void on_network_changed(GNetworkMonitor*, gboolean available, gpointer data) noexcept {
    // A change that leaves the network unavailable runs nothing.
    if (!available) return;
    try {
        (*static_cast<std::function<void()>*>(data))();
    } catch (...) {
        // Nothing may reach GLib.
    }
}

}  // namespace

WebRuntime::WebRuntime(std::filesystem::path data_dir, std::filesystem::path cache_dir)
    : data_dir_(std::move(data_dir)), cache_dir_(std::move(cache_dir)) {}

WebRuntime::~WebRuntime() {
    // network_changed_ is set only once watch_network has set monitor_, so the monitor is valid
    // here.
    if (network_changed_) g_signal_handler_disconnect(monitor_, network_changed_);
}

WebKitWebContext* WebRuntime::context(OnMain, const std::shared_ptr<AppCore>& core) {
    if (!context_) {
        context_ = create_web_context(data_dir_, cache_dir_);
        // Inside the !context_ branch, so the handler and the scheme are set up once.
        g_signal_connect(context_, "download-started", G_CALLBACK(on_download_started), nullptr);
        // Before any web view exists, so no page can load ahead of the local pages' scheme.
        local_pages::install_scheme(context_, core);
    }
    return context_;
}

void WebRuntime::watch_network(OnMain, std::function<void()> available) {
    // Later calls return here, and their callback is simply dropped.
    if (network_changed_) return;
    monitor_ = g_network_monitor_get_default();
    // The callback is copied to the heap and owned by the connection; the destroy notifier deletes
    // it when the handler is disconnected.
    network_changed_ = g_signal_connect_data(
        monitor_, "network-changed", G_CALLBACK(on_network_changed),
        new std::function<void()>(std::move(available)),
        [](gpointer data, GClosure*) noexcept { delete static_cast<std::function<void()>*>(data); },
        GConnectFlags(0));
}

}  // namespace qmr::shell
