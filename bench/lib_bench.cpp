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
#include "shell/core.hpp"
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

std::shared_ptr<qmr::shell::AppCore> make_core() {
    auto core = std::make_shared<qmr::shell::AppCore>();
    core->context.configuration.app_identifier = "com.example.qmr-bench";
    core->context.package_identity.product_name = "QMR";
    core->context.package_identity.version = qmr::context::Version{1, 0, 1, "", ""};
    core->state[typeid(qmr::AppState)] = std::make_shared<qmr::AppState>();
    auto login_start =
        std::make_shared<services::LoginStart>(std::vector<std::string>{"--autostart"});
    core->state[typeid(services::LoginStart)] = login_start;
    qmr::shell::AppHandle handle(core);
    (void)login_start->initialise(handle);
    return core;
}

void BM_GetState(benchmark::State& state) {
    Sandbox sandbox;
    qmr::shell::AppHandle app(make_core());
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
    qmr::shell::AppHandle app(make_core());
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
