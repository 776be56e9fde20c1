#pragma once
// The web runtime: the one web context every web view shares, created with the first web view.
// A launch that only forwards to the running instance never gets there, so it starts no WebKit
// process and opens no website data.
#include <filesystem>
#include <memory>

#include "shell/main_thread.hpp"

typedef struct _WebKitWebContext WebKitWebContext;

namespace qmr::shell {

class AppCore;

class WebRuntime {
  public:
    // Where the web context keeps the website data (empty for an application without windows).
    WebRuntime(std::filesystem::path data_dir, std::filesystem::path cache_dir);
    WebRuntime(const WebRuntime&) = delete;
    WebRuntime& operator=(const WebRuntime&) = delete;

    // Main thread. The shared web context, created on first use: one data directory for every
    // web view, so cookies and storage persist across runs; pages start no downloads; the local
    // pages are served before any page can load.
    WebKitWebContext* context(OnMain, const std::shared_ptr<AppCore>& core);

  private:
    const std::filesystem::path data_dir_;
    const std::filesystem::path cache_dir_;
    WebKitWebContext* context_ = nullptr;  // main thread only; kept for the rest of the run
};

}  // namespace qmr::shell
