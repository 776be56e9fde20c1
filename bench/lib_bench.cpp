// The page commands through the dispatcher, without a page: one desktop_get_state (lock, copy,
// version text, JSON) and one desktop_save_settings (login-start query, settings file written
// and renamed into place, state stored, JSON).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "lib/app_state.hpp"
#include "lib/commands.hpp"
#include "shell/headless.hpp"
#include "shell/invoke.hpp"
#include "shell/services/services.hpp"

namespace {

using Json = nlohmann::json;
namespace services = qmr::shell::services;

class DroppedReply : public qmr::shell::InvokeReply {
  public:
    void resolve(Json value) override { benchmark::DoNotOptimize(value); }
    void reject(Json error) override { benchmark::DoNotOptimize(error); }
    void resolve_json_text(std::string_view text) override { benchmark::DoNotOptimize(text); }
};

// A private HOME and configuration home, removed at the end.
class Sandbox {
  public:
    Sandbox() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "qmr-lib-bench-XXXXXX").string();
        if (::mkdtemp(pattern.data()) != nullptr) root_ = pattern;
        std::filesystem::create_directories(root_ / "home" / ".config");
        ::setenv("HOME", (root_ / "home").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
    }
    ~Sandbox() {
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }

  private:
    std::filesystem::path root_;
};

qmr::context::ApplicationContext bench_context() {
    qmr::context::ApplicationContext app_context;
    app_context.configuration.app_identifier = "com.example.qmr-bench";
    app_context.package_identity.product_name = "QMR";
    app_context.package_identity.version = qmr::context::Version{1, 0, 1, "", ""};
    return app_context;
}

// An application without a display, with the state the two commands use.
class BenchApp : public qmr::shell::HeadlessApp {
  public:
    BenchApp() : qmr::shell::HeadlessApp(bench_context()) {
        auto login_start =
            std::make_shared<services::LoginStart>(std::vector<std::string>{"--autostart"});
        manage(std::make_shared<qmr::AppState>()).manage(login_start);
        (void)login_start->initialise(handle());
    }
};

void BM_GetState(benchmark::State& state) {
    Sandbox sandbox;
    BenchApp bench_app;
    qmr::shell::AppHandle app = bench_app.handle();
    auto reply = std::make_shared<DroppedReply>();
    for (auto _ : state) {
        qmr::shell::Invoke call{
            "desktop_get_state", Json::object(), "settings", "settings", app, reply};
        benchmark::DoNotOptimize(qmr::dispatch_command(call));
    }
}
BENCHMARK(BM_GetState)->Unit(benchmark::kMicrosecond);

void BM_SaveSettings(benchmark::State& state) {
    Sandbox sandbox;
    BenchApp bench_app;
    qmr::shell::AppHandle app = bench_app.handle();
    auto reply = std::make_shared<DroppedReply>();
    const Json payload = {{"settings",
                           {{"autostart", false},
                            {"closeToTray", true},
                            {"notifications", true},
                            {"notificationSound", false}}}};
    for (auto _ : state) {
        qmr::shell::Invoke call{
            "desktop_save_settings", payload, "settings", "settings", app, reply};
        benchmark::DoNotOptimize(qmr::dispatch_command(call));
    }
}
BENCHMARK(BM_SaveSettings)->Unit(benchmark::kMicrosecond);

}  // namespace
