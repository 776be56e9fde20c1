// Host parsing and serialization (URL Standard, "Hosts (domains and IP addresses)"), and the
// percent-encode sets the rest of the parser uses.
#include <idn2.h>

#include <cstdlib>
#include <string>

#include "url/detail.hpp"

namespace qmr::url {
namespace detail {

// Reads one sequence at a time. An ASCII byte is copied, a lead byte sets how many continuation
// bytes follow and the range allowed for the first of them, and a whole valid sequence is appended
// at once.
std::string to_valid_utf8(std::string_view in) {
    std::string out;
    out.reserve(in.size());
    std::size_t i = 0;
    const std::size_t n = in.size();
    while (i < n) {
        const auto lead = static_cast<unsigned char>(in[i]);
        if (lead < 0x80) {
            out += static_cast<char>(lead);
            ++i;
            continue;
        }
        int needed = 0;
        // The narrowed first-byte ranges refuse overlong forms (E0 below A0, F0 below 90),
        // surrogates (ED above 9F) and code points above U+10FFFF (F4 above 8F).
        unsigned char lower = 0x80, upper = 0xBF;
        if (lead >= 0xC2 && lead <= 0xDF) {
            needed = 1;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            needed = 2;
            if (lead == 0xE0) lower = 0xA0;
            if (lead == 0xED) upper = 0x9F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            needed = 3;
            if (lead == 0xF0) lower = 0x90;
            if (lead == 0xF4) upper = 0x8F;
        } else {
            // Bytes 80 to C1 and F5 to FF can never start a sequence, so each becomes one U+FFFD.
            out += "\xEF\xBF\xBD";
            ++i;
            continue;
        }
        std::size_t j = i + 1;
        bool ok = true;
        for (int k = 0; k < needed; ++k, ++j) {
            if (j >= n) {
                ok = false;
                break;
            }
            const auto b = static_cast<unsigned char>(in[j]);
            if (b < lower || b > upper) {
                ok = false;
                break;
            }
            // Only the first continuation byte has a narrowed range; the ones after it take the
            // full 80 to BF.
            lower = 0x80;
            upper = 0xBF;
        }
        if (ok) {
            out.append(in.substr(i, j - i));
        } else {
            out += "\xEF\xBF\xBD";  // the offending byte is looked at again as a lead byte
        }
        // For E2 82 41, the loop stops at 41 with j at index 2: E2 82 becomes one U+FFFD and 41 is
        // then copied as 'A'.
        i = j;
    }
    return out;
}

namespace {

bool is_forbidden_host_code_point(unsigned char c) {
    switch (c) {
        case 0x00:
        case '\t':
        case '\n':
        case '\r':
        case ' ':
        case '#':
        case '/':
        case ':':
        case '<':
        case '>':
        case '?':
        case '@':
        case '[':
        case '\\':
        case ']':
        case '^':
        case '|':
            return true;
        default:
            return false;
    }
}

bool is_forbidden_domain_code_point(unsigned char c) {
    // Domains also refuse every C0 control, DEL and '%', so a '%' that is still there after
    // percent-decoding, as from "%25", makes the domain fail.
    return is_forbidden_host_code_point(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// Splits on "." keeping empty pieces.
std::vector<std::string_view> split_dots(std::string_view s) {
    // "a..b." gives "a", "", "b", "", and an empty input gives one empty piece.
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        const auto dot = s.find('.', start);
        if (dot == std::string_view::npos) {
            parts.push_back(s.substr(start));
            return parts;
        }
        parts.push_back(s.substr(start, dot - start));
        start = dot + 1;
    }
}

// The IPv4 number parser; values saturate above 2^32, which every caller refuses anyway.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view input) {
    // An empty part fails, but "0" and a bare "0x" both give 0: the prefix is stripped and an
    // empty remainder counts as zero.
    if (input.empty()) return std::nullopt;
    int radix = 10;
    if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
        input.remove_prefix(2);
        radix = 16;
    } else if (input.size() >= 2 && input[0] == '0') {
        input.remove_prefix(1);
        radix = 8;
    }
    if (input.empty()) return 0;
    std::uint64_t value = 0;
    for (char ch : input) {
        int digit;
        if (radix == 16 && is_ascii_hex_digit(ch)) {
            digit = hex_value(ch);
        } else if (radix == 10 && is_ascii_digit(ch)) {
            digit = ch - '0';
        } else if (radix == 8 && ch >= '0' && ch <= '7') {
            digit = ch - '0';
        } else {
            return std::nullopt;
        }
        value = value * static_cast<unsigned>(radix) + static_cast<unsigned>(digit);
        if (value > (std::uint64_t{1} << 40)) value = std::uint64_t{1} << 40;
    }
    return value;
}

// Decides whether the host must be read as IPv4: its last label, ignoring one final dot, is all
// decimal digits or parses as an IPv4 number. "example.com" gives false, while "1.2.3." and
// "a.0x1f" give true.
bool ends_in_a_number(std::string_view input) {
    if (input.ends_with('.')) {
        input.remove_suffix(1);
        // A lone "." has no last label and counts as a domain.
        if (input.empty()) return false;
    }
    const auto dot = input.rfind('.');
    const auto last = dot == std::string_view::npos ? input : input.substr(dot + 1);
    if (!last.empty()) {
        bool all_digits = true;
        for (char ch : last) all_digits = all_digits && is_ascii_digit(ch);
        if (all_digits) return true;
    }
    // An empty last label, as in "a..", fails the number parser and so gives false.
    return parse_ipv4_number(last).has_value();
}

std::optional<Host> parse_ipv4(std::string_view input) {
    auto parts = split_dots(input);
    if (parts.back().empty() && parts.size() > 1) parts.pop_back();
    if (parts.size() > 4) return std::nullopt;
    std::vector<std::uint64_t> numbers;
    for (auto part : parts) {
        auto n = parse_ipv4_number(part);
        if (!n) return std::nullopt;
        numbers.push_back(*n);
    }
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
        if (numbers[i] > 255) return std::nullopt;
    }
    const std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
    if (numbers.back() >= limit) return std::nullopt;
    std::uint64_t ipv4 = numbers.back();
    // Each earlier number fills one byte from the top, the first at bits 24 to 31.
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) ipv4 += numbers[i] << (8 * (3 - i));
    return Host{Ipv4{static_cast<std::uint32_t>(ipv4)}};
}

std::optional<Host> parse_ipv6(std::string_view input) {
    Ipv6 result;
    auto& address = result.pieces;
    int piece_index = 0;
    // The index of the first piece written after the "::", or -1 while no "::" has been seen.
    int compress = -1;
    std::size_t p = 0;
    const std::size_t n = input.size();
    auto c = [&]() -> int { return p < n ? static_cast<unsigned char>(input[p]) : -1; };

    // A leading ':' is only valid as part of "::".
    if (c() == ':') {
        if (p + 1 >= n || input[p + 1] != ':') return std::nullopt;
        p += 2;
        ++piece_index;
        compress = piece_index;
    }
    while (c() != -1) {
        if (piece_index == 8) return std::nullopt;
        // A ':' at the start of a piece is the second colon of a "::", and a second "::" in the
        // address fails.
        if (c() == ':') {
            if (compress != -1) return std::nullopt;
            ++p;
            ++piece_index;
            compress = piece_index;
            continue;
        }
        unsigned value = 0;
        int length = 0;
        while (length < 4 && is_ascii_hex_digit(c())) {
            value = value * 0x10 + static_cast<unsigned>(hex_value(c()));
            ++p;
            ++length;
        }
        // A '.' after hex digits starts an embedded IPv4 tail. The digits are read again as
        // decimal, and the tail needs two free pieces, hence the check against index 6.
        if (c() == '.') {
            if (length == 0) return std::nullopt;
            p -= static_cast<std::size_t>(length);
            if (piece_index > 6) return std::nullopt;
            int numbers_seen = 0;
            while (c() != -1) {
                int ipv4_piece = -1;
                if (numbers_seen > 0) {
                    if (c() == '.' && numbers_seen < 4) {
                        ++p;
                    } else {
                        return std::nullopt;
                    }
                }
                if (!is_ascii_digit(c())) return std::nullopt;
                while (is_ascii_digit(c())) {
                    const int number = c() - '0';
                    // A decimal number with a leading zero, such as "01", fails.
                    if (ipv4_piece == -1) {
                        ipv4_piece = number;
                    } else if (ipv4_piece == 0) {
                        return std::nullopt;
                    } else {
                        ipv4_piece = ipv4_piece * 10 + number;
                    }
                    if (ipv4_piece > 255) return std::nullopt;
                    ++p;
                }
                address[piece_index] =
                    static_cast<std::uint16_t>(address[piece_index] * 0x100 + ipv4_piece);
                ++numbers_seen;
                if (numbers_seen == 2 || numbers_seen == 4) ++piece_index;
            }
            if (numbers_seen != 4) return std::nullopt;
            break;
        } else if (c() == ':') {
            ++p;
            // A ':' that ends the input, as in "1:", leaves a piece missing.
            if (c() == -1) return std::nullopt;
        } else if (c() != -1) {
            return std::nullopt;
        }
        address[piece_index] = static_cast<std::uint16_t>(value);
        ++piece_index;
    }
    if (compress != -1) {
        // The pieces written after the "::" move to the end. For "1::2", compress is 2 and
        // piece_index ends at 3, so the single piece 2 swaps from index 2 to 7, giving
        // 1:0:0:0:0:0:0:2.
        int swaps = piece_index - compress;
        piece_index = 7;
        while (piece_index != 0 && swaps > 0) {
            std::swap(address[piece_index], address[compress + swaps - 1]);
            --piece_index;
            --swaps;
        }
    } else if (piece_index != 8) {
        // Without "::", all eight pieces must be written.
        return std::nullopt;
    }
    return Host{result};
}

std::optional<Host> parse_opaque_host(std::string_view input) {
    for (char ch : input) {
        if (is_forbidden_host_code_point(static_cast<unsigned char>(ch))) return std::nullopt;
    }
    std::string out;
    // Only bytes below 0x20 and above 0x7E are percent-encoded; everything else, a '%' included,
    // stays as written.
    append_encoded(out, input, EncodeSet::c0_control);
    return Host{OpaqueHost{std::move(out)}};
}

bool is_ascii(std::string_view s) {
    for (char ch : s) {
        if (static_cast<unsigned char>(ch) >= 0x80) return false;
    }
    return true;
}

bool starts_with_ace_prefix(std::string_view label) {
    return label.size() >= 4 && ascii_lower(label[0]) == 'x' && ascii_lower(label[1]) == 'n' &&
           label[2] == '-' && label[3] == '-';
}

// One label through UTS #46 ToASCII by libidn2. libidn2 runs the UTS #46 mapping
// (non-transitional, STD3 rules off) and then validates the label by IDNA2008, which is close
// to the Standard's options (CheckBidi and CheckJoiners on, CheckHyphens and VerifyDnsLength
// off) but not identical: see the conformance test for the cases where its tables differ.
std::optional<std::string> label_to_ascii(const std::string& label) {
    char* out = nullptr;
    const int rc = idn2_lookup_u8(reinterpret_cast<const std::uint8_t*>(label.c_str()),
                                  reinterpret_cast<std::uint8_t**>(&out), IDN2_NONTRANSITIONAL);
    if (rc != IDN2_OK) {
        std::free(out);
        return std::nullopt;
    }
    // The text is copied so the library's buffer can be released with idn2_free straight away.
    std::string result(out);
    idn2_free(out);
    return result;
}

// The three full stops other than "." that UTS #46 maps to ".": U+3002, U+FF0E and U+FF61.
std::string map_ideographic_full_stops(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        const auto tail = s.substr(i);
        if (tail.starts_with("\xE3\x80\x82") || tail.starts_with("\xEF\xBC\x8E") ||
            tail.starts_with("\xEF\xBD\xA1")) {
            out += '.';
            // Skips the other two bytes of the matched three-byte sequence.
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

// Domain to ASCII with beStrict false.
std::optional<std::string> domain_to_ascii(std::string_view domain) {
    std::string result;
    if (is_ascii(domain)) {
        // An ASCII domain without punycode labels only needs lower-casing: UTS #46 maps
        // nothing else of ASCII when STD3 rules are off.
        bool has_ace = false;
        result.resize(domain.size());
        for (std::size_t i = 0; i < domain.size(); ++i) {
            result[i] = ascii_lower(domain[i]);
            // Only the start of each label is checked for the prefix; a domain without such a
            // label is returned lower-cased as it stands.
            if (i == 0 || domain[i - 1] == '.') {
                has_ace = has_ace || starts_with_ace_prefix(domain.substr(i));
            }
        }
        if (has_ace) {
            auto converted = [&]() -> std::optional<std::string> {
                std::string out;
                bool first = true;
                // Splitting runs on the lower-cased text, so an "XN--" label reaches libidn2 as
                // "xn--".
                for (auto label : split_dots(result)) {
                    if (!first) out += '.';
                    first = false;
                    if (!starts_with_ace_prefix(label)) {
                        out.append(label);
                        continue;
                    }
                    auto ascii = label_to_ascii(std::string(label));
                    if (!ascii) return std::nullopt;
                    out += *ascii;
                }
                return out;
            }();
            if (!converted) return std::nullopt;
            result = std::move(*converted);
        }
    } else {
        // libidn2 receives a C string that would end at a NUL, so a NUL is refused here.
        if (domain.find('\0') != std::string_view::npos) return std::nullopt;
        const std::string mapped = map_ideographic_full_stops(domain);
        bool first = true;
        for (auto label : split_dots(mapped)) {
            if (!first) result += '.';
            first = false;
            // Plain ASCII labels skip libidn2 and are only lower-cased. A label with non-ASCII
            // bytes or the "xn--" prefix goes through it.
            if (is_ascii(label) && !starts_with_ace_prefix(label)) {
                for (char ch : label) result += ascii_lower(ch);
                continue;
            }
            auto ascii = label_to_ascii(std::string(label));
            if (!ascii) return std::nullopt;
            result += *ascii;
        }
    }
    // The forbidden-code-point check also covers what libidn2 returned.
    if (result.empty()) return std::nullopt;
    for (char ch : result) {
        if (is_forbidden_domain_code_point(static_cast<unsigned char>(ch))) return std::nullopt;
    }
    return result;
}

}  // namespace

std::optional<Host> parse_host(std::string_view input, bool is_opaque) {
    if (!input.empty() && input.front() == '[') {
        // A lone "[" or an unclosed bracket fails; the brackets are removed before the IPv6 parser
        // sees the text.
        if (input.size() < 2 || input.back() != ']') return std::nullopt;
        return parse_ipv6(input.substr(1, input.size() - 2));
    }
    // Opaque hosts skip decoding and IDNA, and an empty opaque host is accepted, unlike an empty
    // domain.
    if (is_opaque) return parse_opaque_host(input);
    if (input.empty()) return std::nullopt;
    std::string domain =
        input.find('%') == std::string_view::npos ? std::string(input) : percent_decode(input);
    if (!is_ascii(domain)) domain = to_valid_utf8(domain);
    auto ascii_domain = domain_to_ascii(domain);
    if (!ascii_domain) return std::nullopt;
    if (ends_in_a_number(*ascii_domain)) return parse_ipv4(*ascii_domain);
    return Host{Domain{std::move(*ascii_domain)}};
}

}  // namespace detail

namespace {

std::string serialize_ipv4(std::uint32_t address) {
    std::string out;
    for (int shift = 24; shift >= 0; shift -= 8) {
        out += std::to_string((address >> shift) & 0xFF);
        if (shift != 0) out += '.';
    }
    return out;
}

std::string serialize_ipv6(const std::array<std::uint16_t, 8>& address) {
    // The first longest run of two or more zero pieces is compressed.
    int compress = -1, best_len = 1;
    for (int i = 0; i < 8;) {
        if (address[i] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && address[j] == 0) ++j;
        if (j - i > best_len) {
            best_len = j - i;
            compress = i;
        }
        i = j;
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out = "[";
    bool ignore0 = false;
    for (int i = 0; i < 8; ++i) {
        // After the "::" the zeros of the compressed run are skipped; ignore0 ends at the first
        // non-zero piece.
        if (ignore0 && address[i] == 0) continue;
        ignore0 = false;
        if (compress == i) {
            // A run at index 0 needs both colons, while elsewhere the piece before it already
            // wrote one. 1:0:0:0:0:0:0:2 becomes "[1::2]" and 1:0:0:0:0:0:0:0 becomes "[1::]".
            out += i == 0 ? "::" : ":";
            ignore0 = true;
            continue;
        }
        const unsigned piece = address[i];
        bool started = false;
        for (int shift = 12; shift >= 0; shift -= 4) {
            const unsigned digit = (piece >> shift) & 0xF;
            // Leading zero digits are dropped, but the last digit always prints, so 0x00a0 is "a0"
            // and 0 is "0".
            if (digit != 0 || started || shift == 0) {
                out += kHex[digit];
                started = true;
            }
        }
        if (i != 7) out += ':';
    }
    out += ']';
    return out;
}

struct HostSerializer {
    std::string operator()(const Domain& d) const { return d.ascii; }
    std::string operator()(const Ipv4& a) const { return serialize_ipv4(a.address); }
    std::string operator()(const Ipv6& a) const { return serialize_ipv6(a.pieces); }
    std::string operator()(const OpaqueHost& o) const { return o.text; }
    std::string operator()(const EmptyHost&) const { return {}; }
};

}  // namespace

// Domains and opaque hosts hold their serialized text from parsing; only IP addresses are
// formatted here.
std::string serialize_host(const Host& host) {
    return std::visit(HostSerializer{}, host);
}

}  // namespace qmr::url
