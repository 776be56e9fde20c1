// Start-up cost of the application context and the cost of one gate lookup.
#include <benchmark/benchmark.h>

#include "common/build_config.hpp"
#include "context/context.hpp"

namespace {

using namespace qmr::context;

void BM_BuildContext(benchmark::State& state) {
    for (auto _ : state) {
        ApplicationContext context = build_context(generated_asset_table());
        benchmark::DoNotOptimize(context);
    }
}
BENCHMARK(BM_BuildContext)->Unit(benchmark::kMicrosecond);

// The service's page in the main window asking for a core default command: a key lookup and
// a scan of the seven entries, one URL-pattern match among them.
void BM_MatchGrantsRemote(benchmark::State& state) {
    ApplicationContext context = build_context(generated_asset_table());
    auto url = qmr::url::parse(std::string(qmr::build::kSiteOrigin) + "/");
    if (!url) {
        state.SkipWithError("site origin does not parse");
        return;
    }
    const CallOrigin origin = RemoteOrigin{*url};
    for (auto _ : state) {
        auto granted =
            context.access_authority->match_grants("plugin:event|emit", "main", "main", origin);
        benchmark::DoNotOptimize(granted);
    }
}
BENCHMARK(BM_MatchGrantsRemote)->Unit(benchmark::kNanosecond);

void BM_MatchGrantsLocal(benchmark::State& state) {
    ApplicationContext context = build_context(generated_asset_table());
    const CallOrigin origin = LocalOrigin{};
    for (auto _ : state) {
        auto granted = context.access_authority->match_grants("plugin:window|inner_size",
                                                              "settings", "settings", origin);
        benchmark::DoNotOptimize(granted);
    }
}
BENCHMARK(BM_MatchGrantsLocal)->Unit(benchmark::kNanosecond);

}  // namespace
