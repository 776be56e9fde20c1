// Parses arbitrary bytes, with and without a base URL, and checks that every URL's
// serialization parses again to the same serialization. Any crash, sanitizer report or
// unstable serialization stops the run.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "url/url.hpp"

namespace {

void check_stable(const qmr::url::Url& url) {
    const std::string href = url.href();
    const auto again = qmr::url::parse(href);
    if (!again || again->href() != href) {
        std::fprintf(stderr, "unstable serialization: %s -> %s\n", href.c_str(),
                     again ? again->href().c_str() : "(failure)");
        std::abort();
    }
    // Exercise the remaining accessors on every URL.
    (void)qmr::url::serialize_origin(url.origin());
    (void)url.host_and_port();
    if (url.query) (void)qmr::url::parse_form_urlencoded(*url.query);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const auto special_base = qmr::url::parse("https://user:pw@example.com:8080/a/b?q#f");
    static const auto file_base = qmr::url::parse("file:///C:/dir/file");
    static const auto opaque_base = qmr::url::parse("sc:opaque?q#f");
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    if (const auto url = qmr::url::parse(input)) check_stable(*url);
    for (const auto* base : {&special_base, &file_base, &opaque_base}) {
        if (const auto url = qmr::url::parse(input, &**base)) check_stable(*url);
    }
    (void)qmr::url::parse_form_urlencoded(input);
    (void)qmr::url::percent_decode(input);
    return 0;
}
