/*
 * Parses and prints semantic versions. Version::parse strips the build metadata after the first
 * '+', then the pre-release after the first '-', and checks each with check_identifiers. It then
 * reads the three remaining dot-separated numbers with parse_number, and to_string joins the parts
 * back together.
 */
#include "context/semver.hpp"

#include <charconv>

namespace qmr::context {

namespace {

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}
bool is_identifier_char(char c) {
    return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// A numeric part: digits, no leading zero, within 64 bits.
Result<std::uint64_t> parse_number(std::string_view text, std::string_view what) {
    if (text.empty()) return fail("empty " + std::string(what) + " version number");
    for (char c : text)
        if (!is_digit(c))
            return fail("invalid character in " + std::string(what) + " version number");
    // "0" is allowed, but "01" is not.
    if (text.size() > 1 && text[0] == '0')
        return fail("invalid leading zero in " + std::string(what) + " version number");
    std::uint64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Digits-only text can fail here only by overflow, for example "18446744073709551616", one
    // past the 64-bit maximum.
    if (error != std::errc() || end != text.data() + text.size())
        return fail("value of " + std::string(what) + " version number exceeds 64 bits");
    return value;
}

// Dot-separated non-empty identifiers of [0-9A-Za-z-]; numeric ones in a pre-release may
// not have leading zeros.
Result<void> check_identifiers(std::string_view text, bool pre_release) {
    std::string_view what = pre_release ? "pre-release" : "build metadata";
    std::size_t start = 0;
    while (true) {
        std::size_t dot = text.find('.', start);
        std::string_view ident =
            text.substr(start, dot == std::string_view::npos ? dot : dot - start);
        if (ident.empty()) return fail("empty identifier in " + std::string(what));
        bool numeric = true;
        for (char c : ident) {
            if (!is_identifier_char(c)) return fail("invalid character in " + std::string(what));
            numeric = numeric && is_digit(c);
        }
        // Build metadata may keep leading zeros: "+001" passes, while "-001" fails.
        if (pre_release && numeric && ident.size() > 1 && ident[0] == '0')
            return fail("invalid leading zero in pre-release identifier");
        if (dot == std::string_view::npos) return {};
        start = dot + 1;
    }
}

}  // namespace

Result<Version> Version::parse(std::string_view text) {
    if (text.empty()) return fail("empty string, expected a semver version");
    Version version;

    // '+' is searched first so that a '-' inside build metadata, as in "1.0.0+build-7", is not
    // taken as a pre-release.
    std::size_t plus = text.find('+');
    if (plus != std::string_view::npos) {
        std::string_view build = text.substr(plus + 1);
        if (auto ok = check_identifiers(build, false); !ok) return fail(ok.error());
        version.build_metadata = build;
        text = text.substr(0, plus);
    }
    // The first '-' starts the pre-release, so "1.0.0-rc-1" keeps "rc-1" whole.
    std::size_t dash = text.find('-');
    if (dash != std::string_view::npos) {
        std::string_view pre = text.substr(dash + 1);
        if (auto ok = check_identifiers(pre, true); !ok) return fail(ok.error());
        version.pre_release = pre;
        text = text.substr(0, dash);
    }

    std::uint64_t* parts[] = {&version.major, &version.minor, &version.patch};
    std::string_view names[] = {"major", "minor", "patch"};
    for (int i = 0; i < 3; ++i) {
        std::size_t dot = text.find('.');
        bool last = i == 2;
        if (last != (dot == std::string_view::npos))
            return fail(last ? "unexpected character after patch version number"
                             : "unexpected end of input while parsing " +
                                   std::string(names[i + 1]) + " version number");
        // For the patch, dot is npos and substr takes everything that is left.
        auto number = parse_number(text.substr(0, dot), names[i]);
        if (!number) return fail(number.error());
        *parts[i] = *number;
        if (!last) text = text.substr(dot + 1);
    }
    return version;
}

std::string Version::to_string() const {
    std::string text =
        std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
    // Empty parts are left out, so a parsed "1.0.1" prints back unchanged.
    if (!pre_release.empty()) text += "-" + pre_release;
    if (!build_metadata.empty()) text += "+" + build_metadata;
    return text;
}

}  // namespace qmr::context
