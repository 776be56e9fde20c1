// Times desktopBridge.invoke of a trivial bare command against a bare WebKit script-message
// echo, both from the same local page in the same web view, and prints p50 and calls per second
// of each and their ratio. Needs a display (bench/invoke.sh provides one).
#include <brotli/encode.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <memory>

#include "context/context.hpp"
#include "shell/bridge.hpp"
#include "shell/core.hpp"
#include "shell/events.hpp"
#include "shell/invoke.hpp"
#include "shell/local_pages.hpp"
#include "shell/webkit.hpp"

namespace shell = qmr::shell;

namespace {

// Warm-up, then batches of sequential calls; a batch's time over its size is one sample, since
// the page's clock is too coarse for single calls.
constexpr char kPage[] = R"(<!doctype html><title>invoke bench</title>
<script nonce="__QMR_SCRIPT_NONCE__">
(async () => {
  const bridge = window.desktopBridge;
  const bare = window.webkit.messageHandlers.bareEcho;
  const kinds = {
    invoke: () => bridge.invoke("bench_noop"),
    bare: () => bare.postMessage("{}"),
  };
  const batches = 100, size = 100;
  const results = {};
  for (const name of ["invoke", "bare", "invoke", "bare"]) {  // second round is measured
    const call = kinds[name];
    for (let i = 0; i < 300; i++) await call();
    const samples = [];
    const start = performance.now();
    for (let b = 0; b < batches; b++) {
      const t0 = performance.now();
      for (let i = 0; i < size; i++) await call();
      samples.push((performance.now() - t0) / size);
    }
    const total = performance.now() - start;
    samples.sort((a, b) => a - b);
    results[name] = {p50_ms: samples[samples.length >> 1],
                     calls_per_s: batches * size / (total / 1000)};
  }
  await bridge.invoke("bench_done", results);
})();
</script>)";

std::vector<std::uint8_t> compress(std::string_view text) {
    std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(text.size()) + 16);
    std::size_t size = out.size();
    BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, 22, BROTLI_MODE_TEXT, text.size(),
                          reinterpret_cast<const std::uint8_t*>(text.data()), &size, out.data());
    out.resize(size);
    return out;
}

gboolean bare_echo_cb(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                      gpointer) noexcept {
    webkit_script_message_reply_return_value(reply, value);
    return TRUE;
}

void report(const nlohmann::json& results) {
    double invoke_p50 = results["invoke"]["p50_ms"].get<double>() * 1000;
    double bare_p50 = results["bare"]["p50_ms"].get<double>() * 1000;
    std::printf("invoke round trip (page -> gate -> handler -> page): p50 %.1f us, %.0f calls/s\n",
                invoke_p50, results["invoke"]["calls_per_s"].get<double>());
    std::printf("bare script-message echo:                           p50 %.1f us, %.0f calls/s\n",
                bare_p50, results["bare"]["calls_per_s"].get<double>());
    std::printf("ratio invoke / bare (p50): %.2f\n", bare_p50 > 0 ? invoke_p50 / bare_p50 : 0.0);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    static const std::vector<std::uint8_t> page = compress(kPage);
    std::map<std::string, qmr::context::EmbeddedAssetTable::Bytes, std::less<>> assets{
        {"/bench.html", page}};

    shell::CoreParts parts;
    parts.context =
        qmr::context::build_context(qmr::context::EmbeddedAssetTable(std::move(assets), {}, {}));
    parts.task_threads = 1;
    int status = 1;
    parts.handlers.command = [&status](shell::Invoke& call) {
        if (call.command == "bench_noop") {
            call.reply->resolve(nullptr);
            return true;
        }
        if (call.command == "bench_done") {
            report(std::get<nlohmann::json>(call.payload));
            call.reply->resolve(nullptr);
            status = 0;
            gtk_main_quit();
            return true;
        }
        return false;
    };
    auto core = shell::AppCore::create(std::move(parts));

    // This program links WebKit and calls it directly; the shell reaches it through the table
    // that window creation loads, so load that here.
    if (auto loaded = shell::load_webkit(); !loaded) {
        std::fprintf(stderr, "%s\n", loaded.error().c_str());
        return 1;
    }
    WebKitWebContext* web_context = webkit_web_context_new();
    shell::local_pages::install_scheme(web_context, core);
    WebKitUserContentManager* manager = webkit_user_content_manager_new();
    auto* webview = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context,
                                                 "user-content-manager", manager, nullptr));
    shell::bridge::attach(manager, webview, core, "settings");
    webkit_user_content_manager_register_script_message_handler_with_reply(manager, "bareEcho",
                                                                           nullptr);
    g_signal_connect(manager, "script-message-with-reply-received::bareEcho",
                     G_CALLBACK(bare_echo_cb), nullptr);

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 400, 300);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(webview));
    gtk_widget_show_all(window);
    webkit_web_view_load_uri(webview, shell::local_pages::local_page_url("bench.html").c_str());
    g_timeout_add_seconds(
        120,
        [](gpointer) -> gboolean {
            std::fprintf(stderr, "invoke bench: no result within 120 s\n");
            gtk_main_quit();
            return G_SOURCE_REMOVE;
        },
        nullptr);
    gtk_main();
    return status;
}
