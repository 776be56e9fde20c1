/*
 * Turns a JSON value into the words that type-mismatch errors use. describe_value picks a phrase
 * by the value's type, handing doubles to format_float and strings to describe_string.
 * invalid_type_text puts that phrase into the full error sentence.
 */
#include "lib/value_description.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>

namespace qmr {
namespace {

// Shortest round-trip digits, placed the way a JSON writer prints doubles: plain decimal for
// moderate magnitudes (always with a fraction part), exponent form otherwise.
std::string format_float(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
    if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";

    char buffer[64];
    // Scientific form gives the shortest digits that read back to the same double, e.g. 1.5
    // becomes "1.5e+00" and 100.0 becomes "1e+02".
    auto [end, ec] =
        std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    std::string_view sci(buffer, ec == std::errc{} ? end - buffer : 0);
    std::string out;
    if (!sci.empty() && sci.front() == '-') {
        out.push_back('-');
        sci.remove_prefix(1);
    }
    const auto e_at = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e_at)) {
        if (c != '.') digits.push_back(c);
    }
    int exponent = 0;
    std::string_view exp_text = sci.substr(e_at + 1);
    // from_chars accepts a leading minus but not a plus, so the "+" is dropped before the exponent
    // is read.
    if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
    std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);

    const int length = static_cast<int>(digits.size());
    const int kk = exponent + 1;  // the decimal point stands after kk digits
    const int k = kk - length;
    // All digits lie before the point: 100.0 has digits "1", kk 3 and k 2, so two zeros and ".0"
    // follow, giving "100.0".
    if (k >= 0 && kk <= 16) {
        out += digits;
        out.append(static_cast<std::size_t>(k), '0');
        out += ".0";
    } else if (kk > 0 && kk <= 16) {
        // The point falls inside the digits: 1.5 has digits "15" and kk 1, giving "1" + "." + "5".
        out += digits.substr(0, kk);
        out += '.';
        out += digits.substr(kk);
    } else if (kk > -5 && kk <= 0) {
        // Leading zeros down to kk -4: 0.001 (exponent -3, kk -2) prints "0.001"; 1e-6 has kk -5
        // and takes the exponent form.
        out += "0.";
        out.append(static_cast<std::size_t>(-kk), '0');
        out += digits;
    } else {
        // One digit before the point and no plus sign: 1e20 (kk 21) prints "1e20", and 1.25e-7
        // prints "1.25e-7".
        out += digits.front();
        if (length > 1) {
            out += '.';
            out += digits.substr(1);
        }
        out += 'e';
        out += std::to_string(kk - 1);
    }
    return out;
}

// The string between double quotes, with quotes, backslashes and control characters escaped.
std::string describe_string(std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    auto escape_code = [](std::string& out, unsigned code) {
        out += "\\u{";
        std::string hex;
        do {
            hex.insert(hex.begin(), kHex[code & 0xF]);
            code >>= 4;
        } while (code != 0);
        out += hex;
        out += '}';
    };
    std::string out = "string \"";
    // The text is walked byte by byte; bytes that are not control characters are copied unchanged,
    // whether or not they form valid UTF-8.
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        switch (c) {
            case '"':
                out += "\\\"";
                continue;
            case '\\':
                out += "\\\\";
                continue;
            case '\0':
                out += "\\0";
                continue;
            case '\t':
                out += "\\t";
                continue;
            case '\r':
                out += "\\r";
                continue;
            case '\n':
                out += "\\n";
                continue;
            default:
                break;
        }
        if (c < 0x20 || c == 0x7F) {
            escape_code(out, c);
        } else if (c == 0xC2 && i + 1 < text.size() &&
                   static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
            escape_code(out, static_cast<unsigned char>(text[i + 1]));  // C1 controls
            ++i;
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    out += '"';
    return out;
}

}  // namespace

std::string describe_value(const nlohmann::json& value) {
    switch (value.type()) {
        case nlohmann::json::value_t::boolean:
            return value.get<bool>() ? "boolean `true`" : "boolean `false`";
        // Unsigned and signed integers read the same, e.g. "integer `3`".
        case nlohmann::json::value_t::number_unsigned:
            return "integer `" + std::to_string(value.get<std::uint64_t>()) + "`";
        case nlohmann::json::value_t::number_integer:
            return "integer `" + std::to_string(value.get<std::int64_t>()) + "`";
        case nlohmann::json::value_t::number_float:
            return "floating point `" + format_float(value.get<double>()) + "`";
        case nlohmann::json::value_t::string:
            return describe_string(value.get_ref<const std::string&>());
        case nlohmann::json::value_t::array:
            return "sequence";
        case nlohmann::json::value_t::object:
            return "map";
        case nlohmann::json::value_t::binary:
            return "byte array";
        default:
            return "null";
    }
}

std::string invalid_type_text(const nlohmann::json& value, std::string_view expected) {
    // E.g. the value 3 with expected "a boolean" gives "invalid type: integer `3`, expected a
    // boolean".
    return "invalid type: " + describe_value(value) + ", expected " + std::string(expected);
}

}  // namespace qmr
