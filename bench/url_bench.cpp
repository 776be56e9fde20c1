// URL parsing throughput on a corpus of realistic URLs, side by side with GLib's g_uri_parse on
// the same inputs. Compare the items_per_second of each pair (same corpus, same run).
#include <benchmark/benchmark.h>
#include <glib.h>

#include <string>
#include <vector>

#include "url/url.hpp"

namespace {

const std::vector<std::string>& absolute_corpus() {
    static const std::vector<std::string> corpus = {
        "https://quillmere.com/",
        "https://quillmere.com/chat?room=1",
        "https://quillmere.com/channels/829384729384/1029384756?jump=latest#m-1029384756",
        "https://quillmere.com/login?redirect_to=%2Fchannels%2F%40me&source=desktop",
        "https://quillmere.com:443/settings/notifications",
        "https://cdn.quillmere.com/assets/app.7f3a9c21.js",
        "https://cdn.quillmere.com/avatars/192837465/a_8f7e6d5c4b3a.webp?size=128&quality=lossless",
        "https://media.quillmere.com/attachments/1/2/screenshot%202024-05-01%20at%2010.22.13.png",
        "https://accounts.example.org/o/oauth2/v2/auth?client_id=1234567890-abc.apps.example"
        "&redirect_uri=https%3A%2F%2Fquillmere.com%2Foauth%2Fcallback&response_type=code"
        "&scope=openid%20email%20profile&state=af0ifjsldkj&nonce=n-0S6_WzA2Mj",
        "https://www.example.com/search?q=url+parser+benchmark&hl=en&num=20",
        "https://docs.example.net/guide/getting-started/index.html#installation",
        "https://api.example.io/v10/users/@me/guilds?limit=200&with_counts=true",
        "https://user:secret@git.example.com:8443/team/project.git",
        "http://127.0.0.1:4173/",
        "http://127.0.0.1:4174/channels/@me",
        "http://localhost:4173/app?debug=1",
        "http://localhost:4174/index.html#/settings",
        "http://[::1]:8080/health",
        "http://192.168.1.10/admin/login.php",
        "https://xn--bcher-kva.example/katalog?seite=2",
        "https://sub.domain.example.co.uk/a/b/c/d/e/f/g.html",
        "https://example.com/a/./b/../c/%7Euser/file.txt",
        "wss://gateway.quillmere.com/?v=10&encoding=json&compress=zlib-stream",
        "ftp://ftp.example.org/pub/linux/kernel/v6.x/linux-6.1.tar.xz",
        "file:///home/user/Downloads/report.pdf",
        "file:///usr/share/applications/qmr-desktop.desktop",
        "qmr://open?path=%2Fchat%3Froom%3D1",
        "qmr://open?path=%2Fchannels%2F1234%2F5678",
        "mailto:someone@example.com?subject=Hello%20there",
        "https://example.com/very/long/path/with/many/segments/that/keeps/going/and/going/"
        "until/it/reaches/a/file.json?x=1&y=2&z=3",
        "https://t.example/r?u=https%3A%2F%2Fexample.com%2Fpage%3Fa%3D1%26b%3D2&sig=abcdef0123",
        "https://images.example.com/photo.jpg?w=1200&h=630&fit=crop&auto=format,compress",
    };
    return corpus;
}

const std::vector<std::string>& relative_corpus() {
    static const std::vector<std::string> corpus = {
        "/",
        "/chat?room=1",
        "/channels/@me",
        "/a/../b",
        "/settings/notifications#sound",
        "/login?redirect_to=%2Fchannels%2F%40me",
        "/invite/AbCdEf",
        "/x/y/z/./w?q=1#f",
    };
    return corpus;
}

void BM_QmrParseAbsolute(benchmark::State& state) {
    const auto& corpus = absolute_corpus();
    for (auto _ : state) {
        for (const auto& input : corpus) {
            auto url = qmr::url::parse(input);
            benchmark::DoNotOptimize(url);
        }
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(corpus.size()));
}
BENCHMARK(BM_QmrParseAbsolute);

void BM_GUriParseAbsolute(benchmark::State& state) {
    const auto& corpus = absolute_corpus();
    for (auto _ : state) {
        for (const auto& input : corpus) {
            GUri* uri = g_uri_parse(input.c_str(), G_URI_FLAGS_NONE, nullptr);
            benchmark::DoNotOptimize(uri);
            if (uri) g_uri_unref(uri);
        }
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(corpus.size()));
}
BENCHMARK(BM_GUriParseAbsolute);

void BM_QmrParseAndSerialize(benchmark::State& state) {
    const auto& corpus = absolute_corpus();
    for (auto _ : state) {
        for (const auto& input : corpus) {
            auto url = qmr::url::parse(input);
            std::string href = url ? url->href() : std::string{};
            benchmark::DoNotOptimize(href);
        }
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(corpus.size()));
}
BENCHMARK(BM_QmrParseAndSerialize);

void BM_GUriParseAndSerialize(benchmark::State& state) {
    const auto& corpus = absolute_corpus();
    for (auto _ : state) {
        for (const auto& input : corpus) {
            GUri* uri = g_uri_parse(input.c_str(), G_URI_FLAGS_NONE, nullptr);
            char* text = uri ? g_uri_to_string(uri) : nullptr;
            benchmark::DoNotOptimize(text);
            g_free(text);
            if (uri) g_uri_unref(uri);
        }
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(corpus.size()));
}
BENCHMARK(BM_GUriParseAndSerialize);

void BM_QmrResolveSitePath(benchmark::State& state) {
    const auto base = qmr::url::parse("https://quillmere.com");
    const auto& corpus = relative_corpus();
    for (auto _ : state) {
        for (const auto& input : corpus) {
            auto url = qmr::url::parse(input, &*base);
            benchmark::DoNotOptimize(url);
        }
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(corpus.size()));
}
BENCHMARK(BM_QmrResolveSitePath);

void BM_GUriResolveSitePath(benchmark::State& state) {
    GUri* base = g_uri_parse("https://quillmere.com/", G_URI_FLAGS_NONE, nullptr);
    const auto& corpus = relative_corpus();
    for (auto _ : state) {
        for (const auto& input : corpus) {
            GUri* uri = g_uri_parse_relative(base, input.c_str(), G_URI_FLAGS_NONE, nullptr);
            benchmark::DoNotOptimize(uri);
            if (uri) g_uri_unref(uri);
        }
    }
    g_uri_unref(base);
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(corpus.size()));
}
BENCHMARK(BM_GUriResolveSitePath);

}  // namespace
