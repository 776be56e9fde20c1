#pragma once
// Internals shared by the URL library's sources: ASCII classes, percent-encode sets and the
// host parser. Not part of the library's interface.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "url/url.hpp"

namespace qmr::url::detail {

inline bool is_ascii_digit(int c) {
    return c >= '0' && c <= '9';
}
inline bool is_ascii_alpha(int c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
inline bool is_ascii_alphanumeric(int c) {
    return is_ascii_digit(c) || is_ascii_alpha(c);
}
inline bool is_ascii_hex_digit(int c) {
    return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
inline char ascii_lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
}
inline int hex_value(int c) {
    if (is_ascii_digit(c)) return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return c - 'A' + 10;
}

// http, https, ws, wss, ftp and file.
bool is_special_scheme(std::string_view scheme);

// The URL Standard's percent-encode sets, each a superset of the one before it (except the
// fragment and special-query sets, which branch off the C0 control and query sets).
enum class EncodeSet {
    c0_control,
    fragment,
    query,
    special_query,
    path,
    userinfo,
    component,
    form
};

constexpr bool compute_in_encode_set(unsigned char b, EncodeSet set) {
    if (b < 0x20 || b > 0x7E) return true;  // the C0 control percent-encode set
    switch (set) {
        case EncodeSet::c0_control:
            return false;
        case EncodeSet::fragment:
            return b == ' ' || b == '"' || b == '<' || b == '>' || b == '`';
        case EncodeSet::special_query:
            if (b == '\'') return true;
            [[fallthrough]];
        case EncodeSet::query:
            return b == ' ' || b == '"' || b == '#' || b == '<' || b == '>';
        case EncodeSet::form:
            if (b == '!' || (b >= '\'' && b <= ')') || b == '~') return true;
            [[fallthrough]];
        case EncodeSet::component:
            if ((b >= '$' && b <= '&') || b == '+' || b == ',') return true;
            [[fallthrough]];
        case EncodeSet::userinfo:
            if (b == '/' || b == ':' || b == ';' || b == '=' || b == '@' ||
                (b >= '[' && b <= '^') || b == '|')
                return true;
            [[fallthrough]];
        case EncodeSet::path:
            return b == ' ' || b == '"' || b == '#' || b == '<' || b == '>' || b == '?' ||
                   b == '^' || b == '`' || b == '{' || b == '}';
    }
    return true;
}

// One bit per set for every byte value.
inline constexpr auto kEncodeSetTable = [] {
    std::array<std::uint8_t, 256> table{};
    for (int b = 0; b < 256; ++b) {
        for (int set = 0; set <= static_cast<int>(EncodeSet::form); ++set) {
            if (compute_in_encode_set(static_cast<unsigned char>(b), static_cast<EncodeSet>(set)))
                table[static_cast<std::size_t>(b)] |= static_cast<std::uint8_t>(1u << set);
        }
    }
    return table;
}();

inline bool in_encode_set(unsigned char byte, EncodeSet set) {
    return (kEncodeSetTable[byte] >> static_cast<int>(set)) & 1u;
}

// Appends one byte, percent-encoded when the set names it. Bytes of UTF-8 sequences are all
// above U+007E and so always encoded, which makes byte-wise encoding equal to the Standard's
// "UTF-8 percent-encode" of the code point.
inline void append_encoded(std::string& out, unsigned char byte, EncodeSet set) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    if (in_encode_set(byte, set)) {
        out += '%';
        out += kHex[byte >> 4];
        out += kHex[byte & 0xF];
    } else {
        out += static_cast<char>(byte);
    }
}

inline void append_encoded(std::string& out, std::string_view bytes, EncodeSet set) {
    std::size_t plain = 0;  // start of the pending run of bytes that stay as they are
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const auto b = static_cast<unsigned char>(bytes[i]);
        if (!in_encode_set(b, set)) continue;
        out.append(bytes.substr(plain, i - plain));
        append_encoded(out, b, set);
        plain = i + 1;
    }
    out.append(bytes.substr(plain));
}

// Replaces every ill-formed UTF-8 sequence with U+FFFD (one per maximal subpart, as the
// Encoding Standard's UTF-8 decoder does), so the parser always sees scalar values.
std::string to_valid_utf8(std::string_view bytes);

// The host parser: input is the host text as it appears in the URL (valid UTF-8);
// nullopt is failure.
std::optional<Host> parse_host(std::string_view input, bool is_opaque);

}  // namespace qmr::url::detail
