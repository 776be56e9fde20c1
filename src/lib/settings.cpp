#include "lib/settings.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <system_error>
#include <variant>
#include <vector>

#include "lib/utf8.hpp"

namespace qmr {
namespace {

constexpr std::string_view kFieldNames[4] = {"autostart", "closeToTray", "notifications",
                                             "notificationSound"};
constexpr std::string_view kFileName = "desktop-settings.json";
constexpr std::string_view kExpectRecord = "struct DesktopSettings";
constexpr std::string_view kExpectBoolean = "a boolean";

bool& field_at(DesktopSettings& settings, std::size_t index) {
    switch (index) {
        case 0:
            return settings.autostart;
        case 1:
            return settings.closeToTray;
        case 2:
            return settings.notifications;
        default:
            return settings.notificationSound;
    }
}

bool field_value(const DesktopSettings& settings, std::size_t index) {
    return field_at(const_cast<DesktopSettings&>(settings), index);
}

std::optional<std::size_t> field_index(std::string_view key) {
    for (std::size_t i = 0; i < 4; ++i) {
        if (kFieldNames[i] == key) return i;
    }
    return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// Describing a value found where another was expected.

// Shortest round-trip digits, placed the way a JSON writer prints doubles: plain decimal for
// moderate magnitudes (always with a fraction part), exponent form otherwise.
std::string format_float(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
    if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";

    char buffer[64];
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
    if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
    std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);

    const int length = static_cast<int>(digits.size());
    const int kk = exponent + 1;  // the decimal point stands after kk digits
    const int k = kk - length;
    if (k >= 0 && kk <= 16) {
        out += digits;
        out.append(static_cast<std::size_t>(k), '0');
        out += ".0";
    } else if (kk > 0 && kk <= 16) {
        out += digits.substr(0, kk);
        out += '.';
        out += digits.substr(kk);
    } else if (kk > -5 && kk <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-kk), '0');
        out += digits;
    } else {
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

// A number as the reader classifies it: unsigned, negative integer or floating point.
using Number = std::variant<std::uint64_t, std::int64_t, double>;

std::string describe_number(const Number& number) {
    if (const auto* u = std::get_if<std::uint64_t>(&number)) {
        return "integer `" + std::to_string(*u) + "`";
    }
    if (const auto* i = std::get_if<std::int64_t>(&number)) {
        return "integer `" + std::to_string(*i) + "`";
    }
    return "floating point `" + format_float(std::get<double>(number)) + "`";
}

std::string describe_value(const nlohmann::json& value) {
    switch (value.type()) {
        case nlohmann::json::value_t::boolean:
            return value.get<bool>() ? "boolean `true`" : "boolean `false`";
        case nlohmann::json::value_t::number_unsigned:
            return describe_number(value.get<std::uint64_t>());
        case nlohmann::json::value_t::number_integer:
            return describe_number(value.get<std::int64_t>());
        case nlohmann::json::value_t::number_float:
            return describe_number(value.get<double>());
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

std::string invalid_type(std::string_view found, std::string_view expected) {
    return "invalid type: " + std::string(found) + ", expected " + std::string(expected);
}

// ---------------------------------------------------------------------------------------------
// The strict reader of the settings file's text: one JSON value read straight into the record,
// members in text order, every failure with its line and column.

namespace msg {
constexpr std::string_view eof_list = "EOF while parsing a list";
constexpr std::string_view eof_object = "EOF while parsing an object";
constexpr std::string_view eof_string = "EOF while parsing a string";
constexpr std::string_view eof_value = "EOF while parsing a value";
constexpr std::string_view expected_colon = "expected `:`";
constexpr std::string_view expected_list_comma = "expected `,` or `]`";
constexpr std::string_view expected_object_comma = "expected `,` or `}`";
constexpr std::string_view expected_ident = "expected ident";
constexpr std::string_view expected_value = "expected value";
constexpr std::string_view invalid_escape = "invalid escape";
constexpr std::string_view invalid_number = "invalid number";
constexpr std::string_view out_of_range = "number out of range";
constexpr std::string_view invalid_code_point = "invalid unicode code point";
constexpr std::string_view control_character =
    "control character (\\u0000-\\u001F) found while parsing a string";
constexpr std::string_view key_not_string = "key must be a string";
constexpr std::string_view lone_surrogate = "lone leading surrogate in hex escape";
constexpr std::string_view trailing_comma = "trailing comma";
constexpr std::string_view trailing_characters = "trailing characters";
constexpr std::string_view end_of_hex_escape = "unexpected end of hex escape";
}  // namespace msg

// A failure; one raised by the record itself (a duplicate field) gets its position late.
struct Failure {
    std::string text;
    bool positioned = true;
};
template <class T>
using Read = std::expected<T, Failure>;
using Unexpected = std::unexpected<Failure>;

void push_utf8(std::string& out, std::uint32_t code) {
    if (code < 0x80) {
        out.push_back(static_cast<char>(code));
    } else if (code < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (code >> 6)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else if (code < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (code >> 12)));
        out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (code >> 18)));
        out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    }
}

bool is_digit(unsigned char c) {
    return c >= '0' && c <= '9';
}

// Where the first significant digit of a decimal number stands relative to the decimal point,
// exponent included: positive for large magnitudes, zero or less for small ones.
long long decimal_magnitude(std::string_view text) {
    long long position = 0;
    bool seen_significant = false;
    bool after_point = false;
    long long leading_fraction_zeros = 0;
    std::size_t i = 0;
    if (i < text.size() && text[i] == '-') ++i;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '.') {
            after_point = true;
        } else if (c == 'e' || c == 'E') {
            break;
        } else if (!after_point) {
            if (seen_significant || c != '0') {
                seen_significant = true;
                ++position;
            }
        } else if (!seen_significant) {
            if (c == '0') {
                ++leading_fraction_zeros;
            } else {
                seen_significant = true;
            }
        }
    }
    if (position == 0) position = -leading_fraction_zeros;
    long long exponent = 0;
    if (i < text.size()) {
        ++i;
        bool negative = false;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
        for (; i < text.size(); ++i) {
            exponent = std::min<long long>(exponent * 10 + (text[i] - '0'), 1'000'000'000);
        }
        if (negative) exponent = -exponent;
    }
    return position + exponent;
}

class TextReader {
  public:
    explicit TextReader(std::string_view text) : text_(text) {}

    Read<DesktopSettings> read_document() {
        auto record = read_record();
        if (!record) return Unexpected(positioned(std::move(record.error())));
        if (skip_whitespace()) return Unexpected(peek_error(msg::trailing_characters));
        return record;
    }

  private:
    std::optional<unsigned char> peek() const {
        if (index_ < text_.size()) return static_cast<unsigned char>(text_[index_]);
        return std::nullopt;
    }
    unsigned char peek_or_null() const { return peek().value_or('\0'); }
    void eat() { ++index_; }
    std::optional<unsigned char> next() {
        if (index_ < text_.size()) return static_cast<unsigned char>(text_[index_++]);
        return std::nullopt;
    }
    unsigned char next_or_null() { return next().value_or('\0'); }
    std::optional<unsigned char> skip_whitespace() {
        while (index_ < text_.size()) {
            const char c = text_[index_];
            if (c != ' ' && c != '\n' && c != '\t' && c != '\r') break;
            ++index_;
        }
        return peek();
    }

    // Line (from 1) and column: the column counts the bytes of the line up to the index.
    Failure at(std::size_t index, std::string_view message) const {
        const std::string_view before = text_.substr(0, index);
        const auto last_line_feed = before.rfind('\n');
        const std::size_t line_start =
            last_line_feed == std::string_view::npos ? 0 : last_line_feed + 1;
        const auto line = 1 + std::count(before.begin(), before.begin() + line_start, '\n');
        return Failure{std::string(message) + " at line " + std::to_string(line) + " column " +
                       std::to_string(index - line_start)};
    }
    Failure error(std::string_view message) const { return at(index_, message); }
    Failure peek_error(std::string_view message) const {
        return at(std::min(index_ + 1, text_.size()), message);
    }
    Failure positioned(Failure failure) const {
        if (failure.positioned) return failure;
        return error(failure.text);
    }

    // The whole value: an object or an array; anything else is the wrong type.
    Read<DesktopSettings> read_record() {
        const auto first = skip_whitespace();
        if (!first) return Unexpected(peek_error(msg::eof_value));
        if (*first == '[') {
            eat();
            auto record = read_positional();
            auto end = end_of_list();
            if (!record) return record;
            if (!end) return Unexpected(end.error());
            return record;
        }
        if (*first == '{') {
            eat();
            auto record = read_members();
            auto end = end_of_object();
            if (!record) return record;
            if (!end) return Unexpected(end.error());
            return record;
        }
        return Unexpected(wrong_type(kExpectRecord));
    }

    Read<DesktopSettings> read_members() {
        DesktopSettings record;
        bool set[4] = {false, false, false, false};
        bool first = true;
        for (;;) {
            const auto c = skip_whitespace();
            if (!c) return Unexpected(peek_error(msg::eof_object));
            if (*c == '}') break;
            if (first) {
                first = false;
                if (*c != '"') return Unexpected(peek_error(msg::key_not_string));
            } else if (*c == ',') {
                eat();
                const auto after = skip_whitespace();
                if (!after) return Unexpected(peek_error(msg::eof_value));
                if (*after == '}') return Unexpected(peek_error(msg::trailing_comma));
                if (*after != '"') return Unexpected(peek_error(msg::key_not_string));
            } else {
                return Unexpected(peek_error(msg::expected_object_comma));
            }
            eat();
            auto key = read_string();
            if (!key) return Unexpected(key.error());
            const auto index = field_index(*key);
            if (index && set[*index]) {
                return Unexpected(Failure{"duplicate field `" + *key + "`", false});
            }
            if (auto colon = read_colon(); !colon) return Unexpected(colon.error());
            if (!index) {
                if (auto skipped = skip_value(); !skipped) return Unexpected(skipped.error());
                continue;
            }
            auto value = read_boolean();
            if (!value) return Unexpected(value.error());
            field_at(record, *index) = *value;
            set[*index] = true;
        }
        return record;
    }

    Read<DesktopSettings> read_positional() {
        DesktopSettings record;
        bool first = true;
        for (std::size_t index = 0; index < 4; ++index) {
            const auto c = skip_whitespace();
            if (!c) return Unexpected(peek_error(msg::eof_list));
            if (*c == ']') break;
            if (first) {
                first = false;
            } else if (*c == ',') {
                eat();
                const auto after = skip_whitespace();
                if (!after) return Unexpected(peek_error(msg::eof_value));
                if (*after == ']') return Unexpected(peek_error(msg::trailing_comma));
            } else {
                return Unexpected(peek_error(msg::expected_list_comma));
            }
            auto value = read_boolean();
            if (!value) return Unexpected(value.error());
            field_at(record, index) = *value;
        }
        return record;
    }

    Read<void> end_of_list() {
        const auto c = skip_whitespace();
        if (!c) return Unexpected(peek_error(msg::eof_list));
        if (*c == ']') {
            eat();
            return {};
        }
        if (*c == ',') {
            eat();
            if (skip_whitespace() == ']') return Unexpected(peek_error(msg::trailing_comma));
        }
        return Unexpected(peek_error(msg::trailing_characters));
    }

    Read<void> end_of_object() {
        const auto c = skip_whitespace();
        if (!c) return Unexpected(peek_error(msg::eof_object));
        if (*c == '}') {
            eat();
            return {};
        }
        if (*c == ',') return Unexpected(peek_error(msg::trailing_comma));
        return Unexpected(peek_error(msg::trailing_characters));
    }

    Read<void> read_colon() {
        const auto c = skip_whitespace();
        if (!c) return Unexpected(peek_error(msg::eof_object));
        if (*c != ':') return Unexpected(peek_error(msg::expected_colon));
        eat();
        return {};
    }

    Read<bool> read_boolean() {
        const auto c = skip_whitespace();
        if (!c) return Unexpected(peek_error(msg::eof_value));
        if (*c == 't' || *c == 'f') {
            eat();
            if (auto ident = read_ident(*c == 't' ? "rue" : "alse"); !ident) {
                return Unexpected(ident.error());
            }
            return *c == 't';
        }
        return Unexpected(wrong_type(kExpectBoolean));
    }

    Read<void> read_ident(std::string_view rest) {
        for (char expected : rest) {
            const auto c = next();
            if (!c) return Unexpected(error(msg::eof_value));
            if (*c != static_cast<unsigned char>(expected)) {
                return Unexpected(error(msg::expected_ident));
            }
        }
        return {};
    }

    // The value at hand is not of the expected kind: read it to say what it is.
    Failure wrong_type(std::string_view expected) {
        std::string found;
        switch (peek_or_null()) {
            case 'n':
                eat();
                if (auto ident = read_ident("ull"); !ident) return ident.error();
                found = "null";
                break;
            case 't':
                eat();
                if (auto ident = read_ident("rue"); !ident) return ident.error();
                found = "boolean `true`";
                break;
            case 'f':
                eat();
                if (auto ident = read_ident("alse"); !ident) return ident.error();
                found = "boolean `false`";
                break;
            case '-':
            case '0':
            case '1':
            case '2':
            case '3':
            case '4':
            case '5':
            case '6':
            case '7':
            case '8':
            case '9': {
                auto number = read_number();
                if (!number) return number.error();
                found = describe_number(*number);
                break;
            }
            case '"': {
                eat();
                auto text = read_string();
                if (!text) return text.error();
                found = describe_string(*text);
                break;
            }
            case '[':
                found = "sequence";
                break;
            case '{':
                found = "map";
                break;
            default:
                return peek_error(msg::expected_value);
        }
        return error(invalid_type(found, expected));
    }

    Read<Number> read_number() {
        const std::size_t start = index_;
        const bool negative = peek() == '-';
        if (negative) eat();
        const auto first = next();
        if (!first) return Unexpected(error(msg::eof_value));
        if (*first == '0') {
            if (is_digit(peek_or_null())) return Unexpected(peek_error(msg::invalid_number));
        } else if (*first >= '1' && *first <= '9') {
            while (is_digit(peek_or_null())) eat();
        } else {
            return Unexpected(error(msg::invalid_number));
        }
        bool is_float = false;
        if (peek() == '.') {
            eat();
            bool any_digit = false;
            while (is_digit(peek_or_null())) {
                eat();
                any_digit = true;
            }
            if (!any_digit) {
                return Unexpected(peek_error(peek() ? msg::invalid_number : msg::eof_value));
            }
            is_float = true;
        }
        if (peek() == 'e' || peek() == 'E') {
            eat();
            if (peek() == '+' || peek() == '-') eat();
            const auto digit = next();
            if (!digit) return Unexpected(error(msg::eof_value));
            if (!is_digit(*digit)) return Unexpected(error(msg::invalid_number));
            while (is_digit(peek_or_null())) eat();
            is_float = true;
        }
        const std::string_view text = text_.substr(start, index_ - start);
        if (!is_float) {
            const std::string_view digits = text.substr(negative ? 1 : 0);
            std::uint64_t magnitude = 0;
            const auto [end, ec] =
                std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
            if (ec == std::errc{} && end == digits.data() + digits.size()) {
                if (!negative) return Number{magnitude};
                if (magnitude == 0) return Number{-0.0};
                constexpr std::uint64_t kMinMagnitude = std::uint64_t{1} << 63;
                if (magnitude <= kMinMagnitude) {
                    return Number{static_cast<std::int64_t>(0 - magnitude)};
                }
            }
        }
        double value = 0;
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
        if (ec == std::errc::result_out_of_range) {
            if (decimal_magnitude(text) > 0) return Unexpected(error(msg::out_of_range));
            value = negative ? -0.0 : 0.0;
        }
        if (std::isinf(value)) return Unexpected(error(msg::out_of_range));
        return Number{value};
    }

    Read<std::uint16_t> read_hex4() {
        if (index_ + 4 > text_.size()) {
            index_ = text_.size();
            return Unexpected(error(msg::eof_string));
        }
        std::uint16_t value = 0;
        bool valid = true;
        for (int k = 0; k < 4; ++k) {
            const char c = text_[index_ + k];
            int digit;
            if (c >= '0' && c <= '9') {
                digit = c - '0';
            } else if (c >= 'a' && c <= 'f') {
                digit = c - 'a' + 10;
            } else if (c >= 'A' && c <= 'F') {
                digit = c - 'A' + 10;
            } else {
                valid = false;
                digit = 0;
            }
            value = static_cast<std::uint16_t>(value * 16 + digit);
        }
        index_ += 4;
        if (!valid) return Unexpected(error(msg::invalid_escape));
        return value;
    }

    Read<void> read_unicode_escape(std::string& out) {
        const auto lead = read_hex4();
        if (!lead) return Unexpected(lead.error());
        if (*lead >= 0xDC00 && *lead <= 0xDFFF) return Unexpected(error(msg::lone_surrogate));
        if (*lead < 0xD800 || *lead > 0xDBFF) {
            push_utf8(out, *lead);
            return {};
        }
        for (char expected : {'\\', 'u'}) {
            const auto c = peek();
            if (!c) return Unexpected(error(msg::eof_string));
            eat();
            if (*c != static_cast<unsigned char>(expected)) {
                return Unexpected(error(msg::end_of_hex_escape));
            }
        }
        const auto trail = read_hex4();
        if (!trail) return Unexpected(trail.error());
        if (*trail < 0xDC00 || *trail > 0xDFFF) return Unexpected(error(msg::lone_surrogate));
        push_utf8(out, 0x10000 + ((std::uint32_t{*lead} - 0xD800) << 10) + (*trail - 0xDC00));
        return {};
    }

    Read<void> read_escape(std::string& out) {
        const auto c = next();
        if (!c) return Unexpected(error(msg::eof_string));
        switch (*c) {
            case '"':
                out.push_back('"');
                break;
            case '\\':
                out.push_back('\\');
                break;
            case '/':
                out.push_back('/');
                break;
            case 'b':
                out.push_back('\b');
                break;
            case 'f':
                out.push_back('\f');
                break;
            case 'n':
                out.push_back('\n');
                break;
            case 'r':
                out.push_back('\r');
                break;
            case 't':
                out.push_back('\t');
                break;
            case 'u':
                return read_unicode_escape(out);
            default:
                return Unexpected(error(msg::invalid_escape));
        }
        return {};
    }

    // After the opening quote: the unescaped string, which must be UTF-8.
    Read<std::string> read_string() {
        std::string out;
        for (;;) {
            if (index_ >= text_.size()) return Unexpected(error(msg::eof_string));
            const auto c = static_cast<unsigned char>(text_[index_]);
            if (c == '"') {
                eat();
                break;
            }
            if (c == '\\') {
                eat();
                if (auto escape = read_escape(out); !escape) return Unexpected(escape.error());
            } else if (c < 0x20) {
                eat();
                return Unexpected(error(msg::control_character));
            } else {
                out.push_back(static_cast<char>(c));
                eat();
            }
        }
        if (!valid_utf8(out)) return Unexpected(error(msg::invalid_code_point));
        return out;
    }

    // After the opening quote of a string whose content does not matter.
    Read<void> skip_string() {
        for (;;) {
            if (index_ >= text_.size()) return Unexpected(error(msg::eof_string));
            const auto c = static_cast<unsigned char>(text_[index_]);
            if (c == '"') {
                eat();
                return {};
            }
            if (c == '\\') {
                eat();
                const auto escaped = next();
                if (!escaped) return Unexpected(error(msg::eof_string));
                switch (*escaped) {
                    case '"':
                    case '\\':
                    case '/':
                    case 'b':
                    case 'f':
                    case 'n':
                    case 'r':
                    case 't':
                        break;
                    case 'u':
                        if (auto hex = read_hex4(); !hex) return Unexpected(hex.error());
                        break;
                    default:
                        return Unexpected(error(msg::invalid_escape));
                }
            } else if (c < 0x20) {
                return Unexpected(error(msg::control_character));
            } else {
                eat();
            }
        }
    }

    Read<void> skip_number() {
        switch (next_or_null()) {
            case '0':
                if (is_digit(peek_or_null())) return Unexpected(peek_error(msg::invalid_number));
                break;
            case '1':
            case '2':
            case '3':
            case '4':
            case '5':
            case '6':
            case '7':
            case '8':
            case '9':
                while (is_digit(peek_or_null())) eat();
                break;
            default:
                return Unexpected(error(msg::invalid_number));
        }
        if (peek() == '.') {
            eat();
            bool any_digit = false;
            while (is_digit(peek_or_null())) {
                eat();
                any_digit = true;
            }
            if (!any_digit) return Unexpected(peek_error(msg::invalid_number));
        }
        if (peek() == 'e' || peek() == 'E') {
            eat();
            if (peek() == '+' || peek() == '-') eat();
            if (!is_digit(next_or_null())) return Unexpected(error(msg::invalid_number));
            while (is_digit(peek_or_null())) eat();
        }
        return {};
    }

    // Passes over one well-formed value of any depth. Iterative: the nesting is kept in a
    // stack of its own, so no input can exhaust the thread's stack.
    Read<void> skip_value() {
        std::vector<char> open;  // the containers around the current one
        std::optional<char> enclosing;
        for (;;) {
            const auto c = skip_whitespace();
            if (!c) return Unexpected(peek_error(msg::eof_value));
            std::optional<char> frame;
            switch (*c) {
                case 'n':
                    eat();
                    if (auto r = read_ident("ull"); !r) return r;
                    break;
                case 't':
                    eat();
                    if (auto r = read_ident("rue"); !r) return r;
                    break;
                case 'f':
                    eat();
                    if (auto r = read_ident("alse"); !r) return r;
                    break;
                case '-':
                    eat();
                    if (auto r = skip_number(); !r) return r;
                    break;
                case '0':
                case '1':
                case '2':
                case '3':
                case '4':
                case '5':
                case '6':
                case '7':
                case '8':
                case '9':
                    if (auto r = skip_number(); !r) return r;
                    break;
                case '"':
                    eat();
                    if (auto r = skip_string(); !r) return r;
                    break;
                case '[':
                case '{':
                    if (enclosing) open.push_back(*enclosing);
                    enclosing.reset();
                    eat();
                    frame = static_cast<char>(*c);
                    break;
                default:
                    return Unexpected(peek_error(msg::expected_value));
            }

            bool accept_comma;
            char current;
            if (frame) {
                accept_comma = false;
                current = *frame;
            } else if (enclosing) {
                accept_comma = true;
                current = *enclosing;
                enclosing.reset();
            } else if (!open.empty()) {
                accept_comma = true;
                current = open.back();
                open.pop_back();
            } else {
                return {};
            }

            // Close every container that ends here.
            for (;;) {
                const auto after = skip_whitespace();
                if (!after) {
                    return Unexpected(peek_error(current == '[' ? msg::eof_list : msg::eof_object));
                }
                if (*after == ',' && accept_comma) {
                    eat();
                    break;
                }
                const bool closes =
                    (*after == ']' && current == '[') || (*after == '}' && current == '{');
                if (!closes) {
                    if (accept_comma) {
                        return Unexpected(peek_error(current == '[' ? msg::expected_list_comma
                                                                    : msg::expected_object_comma));
                    }
                    break;
                }
                eat();
                if (open.empty()) return {};
                current = open.back();
                open.pop_back();
                accept_comma = true;
            }

            if (current == '{') {
                const auto key = skip_whitespace();
                if (!key) return Unexpected(peek_error(msg::eof_object));
                if (*key != '"') return Unexpected(peek_error(msg::key_not_string));
                eat();
                if (auto r = skip_string(); !r) return r;
                const auto colon = skip_whitespace();
                if (!colon) return Unexpected(peek_error(msg::eof_object));
                if (*colon != ':') return Unexpected(peek_error(msg::expected_colon));
                eat();
            }
            enclosing = current;
        }
    }

    std::string_view text_;
    std::size_t index_ = 0;
};

// ---------------------------------------------------------------------------------------------
// The file.

std::string os_error_text(int code) {
    return std::system_category().message(code) + " (os error " + std::to_string(code) + ")";
}

// Creates a directory and its missing ancestors; directories already there are fine.
Result<void> make_directories(const std::filesystem::path& path) {
    if (path.empty()) return {};
    auto is_directory = [&] {
        struct stat info {};
        return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
    };
    if (::mkdir(path.c_str(), 0777) == 0) return {};
    int code = errno;
    if (code != ENOENT) {
        if (is_directory()) return {};
        return fail(os_error_text(code));
    }
    const auto parent = path.parent_path();
    if (parent == path) return fail(os_error_text(code));
    if (auto made = make_directories(parent); !made) return made;
    if (::mkdir(path.c_str(), 0777) == 0) return {};
    code = errno;
    if (is_directory()) return {};
    return fail(os_error_text(code));
}

Result<void> write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return fail(os_error_text(errno));
        }
        if (written == 0) return fail(os_error_text(EIO));
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return {};
}

// Replaces the file's content as one step: the text goes into a fresh file beside it, which is
// then renamed over it, so a failed or interrupted write never leaves the old file cut short.
Result<void> replace_file(const std::filesystem::path& requested, std::string_view text) {
    std::filesystem::path target = requested;
    struct stat link_info {};
    if (::lstat(requested.c_str(), &link_info) == 0 && S_ISLNK(link_info.st_mode)) {
        // Write through a link as an in-place write would, and keep the link.
        std::error_code ec;
        auto resolved = std::filesystem::canonical(requested, ec);
        if (!ec) target = std::move(resolved);
    }

    struct stat old_info {};
    const bool had_file = ::stat(target.c_str(), &old_info) == 0;
    if (had_file && S_ISDIR(old_info.st_mode)) return fail(os_error_text(EISDIR));

    static std::atomic<unsigned> counter{0};
    std::filesystem::path temporary;
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        std::string name = ".";
        name.append(target.filename().string());
        name.append(".tmp-").append(std::to_string(::getpid()));
        name.append("-").append(std::to_string(counter.fetch_add(1)));
        temporary = target;
        temporary.replace_filename(name);
        fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST) return fail(os_error_text(errno));
    }
    if (fd < 0) return fail(os_error_text(EEXIST));

    auto abandon = [&](int code) {
        if (fd >= 0) ::close(fd);
        ::unlink(temporary.c_str());
        return fail(os_error_text(code));
    };
    if (had_file && ::fchmod(fd, old_info.st_mode & 07777) != 0) return abandon(errno);
    if (auto written = write_all(fd, text); !written) {
        ::close(fd);
        ::unlink(temporary.c_str());
        return written;
    }
    const int closed = ::close(fd);
    fd = -1;
    if (closed != 0 && errno != EINTR) return abandon(errno);
    if (::rename(temporary.c_str(), target.c_str()) != 0) return abandon(errno);
    return {};
}

std::optional<std::string> read_file(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) continue;
            ::close(fd);
            return std::nullopt;
        }
        if (got == 0) break;
        text.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);
    return text;
}

}  // namespace

std::string invalid_type_text(const nlohmann::json& value, std::string_view expected) {
    return invalid_type(describe_value(value), expected);
}

Result<DesktopSettings> settings_from_json(std::string_view text) {
    auto record = TextReader(text).read_document();
    if (!record) return fail(std::move(record.error().text));
    return *record;
}

Result<DesktopSettings> settings_from_json(const nlohmann::json& value) {
    DesktopSettings record;
    if (value.is_object()) {
        // A parsed object holds each key once, in ascending byte order of the keys.
        for (const auto& [key, member] : value.items()) {
            const auto index = field_index(key);
            if (!index) continue;
            if (!member.is_boolean()) return fail(invalid_type_text(member, kExpectBoolean));
            field_at(record, *index) = member.get<bool>();
        }
        return record;
    }
    if (value.is_array()) {
        const std::size_t count = value.size();
        for (std::size_t index = 0; index < std::min<std::size_t>(count, 4); ++index) {
            const auto& element = value[index];
            if (!element.is_boolean()) return fail(invalid_type_text(element, kExpectBoolean));
            field_at(record, index) = element.get<bool>();
        }
        if (count > 4) {
            return fail("invalid length " + std::to_string(count) +
                        ", expected fewer elements in array");
        }
        return record;
    }
    return fail(invalid_type_text(value, kExpectRecord));
}

std::string settings_to_json(const DesktopSettings& settings) {
    std::string out = "{";
    for (std::size_t i = 0; i < 4; ++i) {
        if (i > 0) out += ',';
        out += '"';
        out += kFieldNames[i];
        out += "\":";
        out += field_value(settings, i) ? "true" : "false";
    }
    out += '}';
    return out;
}

std::string settings_to_pretty_json(const DesktopSettings& settings) {
    std::string out = "{";
    for (std::size_t i = 0; i < 4; ++i) {
        if (i > 0) out += ',';
        out += "\n  \"";
        out += kFieldNames[i];
        out += "\": ";
        out += field_value(settings, i) ? "true" : "false";
    }
    out += "\n}";
    return out;
}

Result<std::filesystem::path> settings_path(const shell::AppHandle& app) {
    auto directory = app.config_dir();
    if (!directory) return fail(std::move(directory.error()));
    return *directory / kFileName;
}

Result<void> write_settings(const shell::AppHandle& app, const DesktopSettings& settings) {
    const auto path = settings_path(app);
    if (!path) return fail(path.error());
    if (auto made = make_directories(path->parent_path()); !made) return made;
    return replace_file(*path, settings_to_pretty_json(settings));
}

DesktopSettings read_settings(const shell::AppHandle& app) {
    const auto path = settings_path(app);
    if (!path) return {};
    const auto text = read_file(*path);
    if (!text || !valid_utf8(*text)) return {};
    return settings_from_json(std::string_view(*text)).value_or(DesktopSettings{});
}

}  // namespace qmr
