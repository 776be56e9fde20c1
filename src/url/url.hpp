#pragma once
// WHATWG URL Standard: the basic URL parser, the URL serializer, origins and the
// application/x-www-form-urlencoded parser. Input may come from untrusted pages, command lines
// and the session bus: every function returns a value or a failure and never throws.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace qmr::url {

struct Domain {
    std::string ascii;
};  // after domain-to-ASCII
struct Ipv4 {
    std::uint32_t address = 0;
};
struct Ipv6 {
    std::array<std::uint16_t, 8> pieces{};
};
struct OpaqueHost {
    std::string text;
};  // non-special schemes, percent-encoded
struct EmptyHost {};
using Host = std::variant<Domain, Ipv4, Ipv6, OpaqueHost, EmptyHost>;

// The host serializer: "example.com", "1.2.3.4", "[::1]", opaque text, or "".
std::string serialize_host(const Host& host);

struct TupleOrigin {
    std::string scheme;
    Host host;
    std::optional<std::uint16_t> port;
};
struct OpaqueOrigin {};
using Origin = std::variant<TupleOrigin, OpaqueOrigin>;

// "https://example.com:8443", or "null" for an opaque origin.
std::string serialize_origin(const Origin& origin);
// Same origin: equal scheme, host and port for tuples; opaque origins are never equal here.
bool same_origin(const Origin& a, const Origin& b);

struct Url {
    std::string scheme;                 // lower-case, without ":"
    std::string username;               // percent-encoded
    std::string password;               // percent-encoded
    std::optional<Host> host;           // absent for URLs without a host
    std::optional<std::uint16_t> port;  // absent when it is the scheme's default
    std::variant<std::string, std::vector<std::string>> path;  // opaque path or segments
    std::optional<std::string> query;                          // without "?"
    std::optional<std::string> fragment;                       // without "#"

    bool is_special() const;
    bool has_opaque_path() const;
    std::string href(bool exclude_fragment = false) const;  // the URL serializer
    std::string pathname() const;                           // the path serializer
    std::string hostname() const;                           // serialized host, "" when absent
    std::string host_and_port() const;  // hostname plus ":" port when a port is set
    std::optional<std::uint16_t> port_or_default() const;
    Origin origin() const;
};

// The default port of a special scheme ("http" 80, "https" 443, "ws" 80, "wss" 443, "ftp" 21).
std::optional<std::uint16_t> default_port(std::string_view scheme);

// The basic URL parser with no state override. Failure (nullopt) is "no URL"; validation
// errors do not fail and are not reported.
std::optional<Url> parse(std::string_view input, const Url* base = nullptr);

// The application/x-www-form-urlencoded parser: name/value pairs in order.
std::vector<std::pair<std::string, std::string>> parse_form_urlencoded(std::string_view input);

// Percent-decodes bytes (no "+" handling); malformed escapes are kept as they are.
std::string percent_decode(std::string_view input);

}  // namespace qmr::url
