#pragma once
// The web runtime: the one web context every web view shares, created with the first web view.
// A launch that only forwards to the running instance never gets there, so it starts no WebKit
// process and opens no website data.
#include <filesystem>
#include <functional>
#include <memory>

#include "shell/main_thread.hpp"

typedef struct _WebKitWebContext WebKitWebContext;
typedef struct _GNetworkMonitor GNetworkMonitor;

namespace qmr::shell {

class AppCore;

class WebRuntime {
  public:
    // Where the web context keeps the website data (empty for an application without windows).
    WebRuntime(std::filesystem::path data_dir, std::filesystem::path cache_dir);
    WebRuntime(const WebRuntime&) = delete;
    WebRuntime& operator=(const WebRuntime&) = delete;
    ~WebRuntime();

    // Main thread. The shared web context, created on first use: one data directory for every
    // web view, so cookies and storage persist across runs; pages start no downloads; the local
    // pages are served before any page can load.
    WebKitWebContext* context(OnMain, const std::shared_ptr<AppCore>& core);

    // Main thread. From the first call on, `available` runs on the main thread each time GLib's
    // network monitor reports a change after which the network is available; later calls change
    // nothing. Asked only once a page could not be reached, so a start with the site up never
    // looks for the monitor.
    void watch_network(OnMain, std::function<void()> available);

  private:
    const std::filesystem::path data_dir_;
    const std::filesystem::path cache_dir_;
    WebKitWebContext* context_ = nullptr;  // main thread only; kept for the rest of the run
    GNetworkMonitor* monitor_ = nullptr;   // main thread only; GLib's, never released
    unsigned long network_changed_ = 0;
};

}  // namespace qmr::shell
