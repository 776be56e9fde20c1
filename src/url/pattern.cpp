// URL patterns and label globs for the command gate.
//
// UrlPattern supports this subset of the URL Pattern Standard's constructor strings:
//
//   <protocol> "://" [ <username> [ ":" <password> ] "@" ] <hostname> [ ":" <port> ]
//   [ <pathname> ] [ "?" <search> ] [ "#" <hash> ]
//
// where every component is fixed text with any number of "*" wildcards; a "*" matches any run
// of characters, "/" and "." included, as the Standard's full wildcard does. The hostname may be
// a bracketed IPv6 address. Fixed text is canonicalized the way the URL parser would write it
// (lower-case scheme and host, IDNA, IPv4 forms, percent-encoding; a pathname without
// wildcards is also resolved for "." and ".."), and a port equal to the scheme's default port
// becomes the empty port.
//
// Defaults for what the text leaves out: username, password: "*"; port: "" when the pattern
// names a host (so only the scheme's default port matches); pathname: "*" when left out, empty
// or exactly "/"; search and hash: "*" when left out or empty.
//
// Everything else of the Standard's syntax is refused when compiling, so no pattern silently
// means something other than what it says: named groups (":name"), regular-expression groups
// ("(...)"), non-capturing groups ("{...}"), the modifiers "?" and "+" (including "?" right
// after "*"), "\" escapes, patterns without "://", and relative patterns.
//
// A URL matches when every component matches the URL's component in full: protocol (scheme),
// username, password, hostname (serialized host), port ("" when the URL's port is the
// default), pathname (serialized path), search (query without "?", "" when absent) and hash
// (fragment without "#", "" when absent).
#include "url/pattern.hpp"

#include "url/detail.hpp"

namespace qmr::url {
namespace {

using detail::EncodeSet;

// Fixed pieces between "*"s; one piece means no wildcard.
struct Component {
    std::vector<std::string> pieces;

    static Component wildcard() { return Component{{"", ""}}; }
    bool exact() const { return pieces.size() == 1; }

    bool matches(std::string_view value) const {
        if (pieces.size() == 1) return value == pieces[0];
        const std::string& first = pieces.front();
        const std::string& last = pieces.back();
        if (value.size() < first.size() + last.size()) return false;
        if (!value.starts_with(first) || !value.ends_with(last)) return false;
        // The middle pieces, leftmost first, within what the first and last piece leave.
        std::string_view middle =
            value.substr(first.size(), value.size() - first.size() - last.size());
        for (std::size_t i = 1; i + 1 < pieces.size(); ++i) {
            const auto at = middle.find(pieces[i]);
            if (at == std::string_view::npos) return false;
            middle.remove_prefix(at + pieces[i].size());
        }
        return true;
    }
};

std::vector<std::string> split_stars(std::string_view text) {
    std::vector<std::string> pieces;
    std::size_t start = 0;
    while (true) {
        const auto star = text.find('*', start);
        if (star == std::string_view::npos) {
            pieces.emplace_back(text.substr(start));
            return pieces;
        }
        pieces.emplace_back(text.substr(start, star - start));
        start = star + 1;
    }
}

// Refuses the Standard's syntax that this subset does not implement.
bool has_unsupported_syntax(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        switch (text[i]) {
            case ':':
            case '(':
            case ')':
            case '{':
            case '}':
            case '+':
            case '?':
            case '\\':
                return true;
            default:
                break;
        }
    }
    return false;
}

Component encoded(std::string_view text, EncodeSet set) {
    Component out;
    for (const auto& piece : split_stars(text)) {
        std::string enc;
        detail::append_encoded(enc, piece, set);
        out.pieces.push_back(std::move(enc));
    }
    return out;
}

struct Components {
    Component protocol, username, password, hostname, port, pathname, search, hash;
};

Result<Component> compile_protocol(std::string_view text) {
    if (text.empty()) return fail("empty scheme");
    Component out;
    for (const auto& piece : split_stars(text)) {
        std::string lower;
        for (char ch : piece) {
            if (!detail::is_ascii_alphanumeric(ch) && ch != '-' && ch != '.')
                return fail("unsupported character in the scheme");
            lower += detail::ascii_lower(ch);
        }
        out.pieces.push_back(std::move(lower));
    }
    return out;
}

Result<Component> compile_hostname(std::string_view text, bool special) {
    if (text.empty()) return fail("empty host");
    if (text.find('*') == std::string_view::npos) {
        auto host = detail::parse_host(text, !special);
        if (!host) return fail("invalid host");
        return Component{{serialize_host(*host)}};
    }
    Component out;
    for (const auto& piece : split_stars(text)) {
        std::string lower;
        for (char ch : piece) {
            const bool allowed =
                detail::is_ascii_alphanumeric(ch) || ch == '-' || ch == '.' || ch == '_';
            if (!allowed) return fail("unsupported character in a host with wildcards");
            lower += detail::ascii_lower(ch);
        }
        out.pieces.push_back(std::move(lower));
    }
    return out;
}

Result<Component> compile_port(std::string_view text, const Component& protocol) {
    Component out;
    for (const auto& piece : split_stars(text)) {
        for (char ch : piece) {
            if (!detail::is_ascii_digit(ch)) return fail("invalid port");
        }
        out.pieces.push_back(piece);
    }
    if (out.exact() && !text.empty()) {
        std::uint32_t value = 0;
        for (char ch : text) {
            value = value * 10 + static_cast<std::uint32_t>(ch - '0');
            if (value > 65535) return fail("invalid port");
        }
        const auto default_value =
            protocol.exact() ? default_port(protocol.pieces[0]) : std::optional<std::uint16_t>{};
        out.pieces[0] = default_value == value ? std::string{} : std::to_string(value);
    }
    return out;
}

Result<Component> compile_pathname(std::string_view text, const Component& protocol, bool special) {
    if (text.empty() || text == "/") return Component::wildcard();
    if (text.find('*') != std::string_view::npos) return encoded(text, EncodeSet::path);
    // Fixed paths are written the way the parser writes them ("." and ".." resolved).
    const std::string scheme = protocol.exact() ? protocol.pieces[0] : std::string("https");
    auto url = parse(scheme + "://h" + std::string(text));
    if (!url || (special && !url->is_special())) return fail("invalid path");
    return Component{{url->pathname()}};
}

Result<Components> compile_text(std::string_view text) {
    Components c;
    const auto scheme_end = text.find("://");
    if (scheme_end == std::string_view::npos) return fail("expected \"scheme://host\"");
    auto protocol = compile_protocol(text.substr(0, scheme_end));
    if (!protocol) return fail(protocol.error());
    c.protocol = std::move(*protocol);
    // A wildcard scheme is taken as special for canonicalizing the host.
    const bool special = !c.protocol.exact() || detail::is_special_scheme(c.protocol.pieces[0]);
    std::string_view rest = text.substr(scheme_end + 3);

    const auto authority_end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, authority_end);
    rest =
        authority_end == std::string_view::npos ? std::string_view{} : rest.substr(authority_end);

    c.username = Component::wildcard();
    c.password = Component::wildcard();
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
        const auto userinfo = authority.substr(0, at);
        authority.remove_prefix(at + 1);
        const auto colon = userinfo.find(':');
        const auto user = userinfo.substr(0, colon);
        if (has_unsupported_syntax(user)) return fail("unsupported syntax in the username");
        c.username = encoded(user, EncodeSet::userinfo);
        if (colon != std::string_view::npos) {
            const auto password = userinfo.substr(colon + 1);
            if (has_unsupported_syntax(password)) return fail("unsupported syntax in the password");
            c.password = encoded(password, EncodeSet::userinfo);
        }
    }

    std::string_view hostname = authority, port;
    if (authority.starts_with("[")) {
        const auto close = authority.find(']');
        if (close == std::string_view::npos) return fail("unterminated IPv6 address");
        hostname = authority.substr(0, close + 1);
        const auto after = authority.substr(close + 1);
        if (!after.empty() && !after.starts_with(":")) return fail("invalid host");
        if (!after.empty()) port = after.substr(1);
    } else if (const auto colon = authority.find(':'); colon != std::string_view::npos) {
        hostname = authority.substr(0, colon);
        port = authority.substr(colon + 1);
    }
    if (!hostname.starts_with("[") && has_unsupported_syntax(hostname))
        return fail("unsupported syntax in the host");
    auto host = compile_hostname(hostname, special);
    if (!host) return fail(host.error());
    c.hostname = std::move(*host);
    auto port_component = compile_port(port, c.protocol);
    if (!port_component) return fail(port_component.error());
    c.port = std::move(*port_component);

    const auto hash_at = rest.find('#');
    std::string_view hash =
        hash_at == std::string_view::npos ? std::string_view{} : rest.substr(hash_at + 1);
    rest = rest.substr(0, hash_at);
    const auto search_at = rest.find('?');
    std::string_view search =
        search_at == std::string_view::npos ? std::string_view{} : rest.substr(search_at + 1);
    std::string_view pathname = rest.substr(0, search_at);
    // In the Standard, "?" right after "*" is a modifier, not the start of the search.
    if (search_at != std::string_view::npos && search_at > 0 && rest[search_at - 1] == '*')
        return fail("unsupported modifier after \"*\"");
    if (has_unsupported_syntax(pathname)) return fail("unsupported syntax in the path");
    if (has_unsupported_syntax(search)) return fail("unsupported syntax in the search");
    if (has_unsupported_syntax(hash)) return fail("unsupported syntax in the hash");

    auto path_component = compile_pathname(pathname, c.protocol, special);
    if (!path_component) return fail(path_component.error());
    c.pathname = std::move(*path_component);
    c.search = search.empty()
                   ? Component::wildcard()
                   : encoded(search, special ? EncodeSet::special_query : EncodeSet::query);
    c.hash = hash.empty() ? Component::wildcard() : encoded(hash, EncodeSet::fragment);
    return c;
}

}  // namespace

struct UrlPattern::Compiled {
    Components components;
};

UrlPattern::UrlPattern(std::string text, std::unique_ptr<Compiled> compiled)
    : text_(std::move(text)), compiled_(std::move(compiled)) {}
UrlPattern::UrlPattern(UrlPattern&&) noexcept = default;
UrlPattern& UrlPattern::operator=(UrlPattern&&) noexcept = default;
UrlPattern::~UrlPattern() = default;

Result<UrlPattern> UrlPattern::compile(std::string_view text) {
    try {
        auto compiled = compile_text(text);
        if (!compiled) {
            return fail("Invalid URL pattern \"" + std::string(text) + "\": " + compiled.error());
        }
        return UrlPattern(std::string(text),
                          std::make_unique<Compiled>(Compiled{std::move(*compiled)}));
    } catch (...) {
        return fail("Invalid URL pattern \"" + std::string(text) + "\": out of memory");
    }
}

bool UrlPattern::matches(const Url& url) const {
    if (!compiled_) return false;  // a moved-from pattern matches nothing
    const Components& c = compiled_->components;
    try {
        return c.protocol.matches(url.scheme) && c.username.matches(url.username) &&
               c.password.matches(url.password) && c.hostname.matches(url.hostname()) &&
               c.port.matches(url.port ? std::to_string(*url.port) : std::string{}) &&
               c.pathname.matches(url.pathname()) && c.search.matches(url.query.value_or("")) &&
               c.hash.matches(url.fragment.value_or(""));
    } catch (...) {
        return false;
    }
}

// ---- Globs ----

namespace {

// Decodes valid UTF-8 (see detail::to_valid_utf8) into code points.
std::u32string code_points(std::string_view text) {
    const std::string valid = detail::to_valid_utf8(text);
    std::u32string out;
    for (std::size_t i = 0; i < valid.size();) {
        const auto b = static_cast<unsigned char>(valid[i]);
        int len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
        char32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
        for (int k = 1; k < len; ++k)
            cp = (cp << 6) | (static_cast<unsigned char>(valid[i + k]) & 0x3F);
        out += cp;
        i += static_cast<std::size_t>(len);
    }
    return out;
}

bool token_matches(const Glob::Token& t, char32_t c) {
    switch (t.kind) {
        case Glob::Token::Kind::literal:
            return t.code_point == c;
        case Glob::Token::Kind::any_one:
            return true;
        case Glob::Token::Kind::set: {
            bool in = false;
            for (const auto& [lo, hi] : t.ranges) in = in || (c >= lo && c <= hi);
            return in != t.negated;
        }
        case Glob::Token::Kind::any_run:
            return false;
    }
    return false;
}

}  // namespace

Result<Glob> Glob::compile(std::string_view text) {
    try {
        const std::u32string cps = code_points(text);
        std::vector<Token> tokens;
        for (std::size_t i = 0; i < cps.size(); ++i) {
            Token t;
            if (cps[i] == U'*') {
                t.kind = Token::Kind::any_run;
            } else if (cps[i] == U'?') {
                t.kind = Token::Kind::any_one;
            } else if (cps[i] == U'[') {
                t.kind = Token::Kind::set;
                std::size_t j = i + 1;
                if (j < cps.size() && (cps[j] == U'!' || cps[j] == U'^')) {
                    t.negated = true;
                    ++j;
                }
                bool first = true;
                while (j < cps.size() && (cps[j] != U']' || first)) {
                    first = false;
                    char32_t lo = cps[j], hi = cps[j];
                    if (j + 2 < cps.size() && cps[j + 1] == U'-' && cps[j + 2] != U']') {
                        hi = cps[j + 2];
                        if (hi < lo)
                            return fail("Invalid glob \"" + std::string(text) + "\": bad range");
                        j += 2;
                    }
                    t.ranges.emplace_back(lo, hi);
                    ++j;
                }
                if (j >= cps.size())
                    return fail("Invalid glob \"" + std::string(text) + "\": unclosed \"[\"");
                i = j;
            } else {
                t.code_point = cps[i];
            }
            tokens.push_back(std::move(t));
        }
        return Glob(std::string(text), std::move(tokens));
    } catch (...) {
        return fail("Invalid glob \"" + std::string(text) + "\": out of memory");
    }
}

bool Glob::matches(std::string_view label) const {
    std::u32string s;
    try {
        s = code_points(label);
    } catch (...) {
        return false;
    }
    // Backtracking only to the last "*" keeps this linear in practice and quadratic at worst.
    std::size_t si = 0, ti = 0;
    std::size_t star_ti = std::string::npos, star_si = 0;
    while (si < s.size()) {
        if (ti < tokens_.size() && tokens_[ti].kind == Token::Kind::any_run) {
            star_ti = ti++;
            star_si = si;
        } else if (ti < tokens_.size() && token_matches(tokens_[ti], s[si])) {
            ++ti;
            ++si;
        } else if (star_ti != std::string::npos) {
            ti = star_ti + 1;
            si = ++star_si;
        } else {
            return false;
        }
    }
    while (ti < tokens_.size() && tokens_[ti].kind == Token::Kind::any_run) ++ti;
    return ti == tokens_.size();
}

}  // namespace qmr::url
