#pragma once
// Reading UTF-8 one scalar value at a time, for texts that pages and files hand us.
#include <cstddef>
#include <optional>
#include <string_view>

namespace qmr {

struct Scalar {
    char32_t code;
    std::size_t length;  // bytes
};

// The scalar value whose sequence starts at byte i (i < text.size()), or nothing when the bytes
// there are not a well-formed UTF-8 sequence (overlong forms and surrogates included).
inline std::optional<Scalar> decode_scalar(std::string_view text, std::size_t i) {
    const auto lead = static_cast<unsigned char>(text[i]);
    if (lead < 0x80) return Scalar{lead, 1};
    std::size_t length;
    char32_t code;
    char32_t minimum;
    if ((lead & 0xE0) == 0xC0) {
        length = 2, code = lead & 0x1F, minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3, code = lead & 0x0F, minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4, code = lead & 0x07, minimum = 0x10000;
    } else {
        return std::nullopt;
    }
    if (i + length > text.size()) return std::nullopt;
    for (std::size_t k = 1; k < length; ++k) {
        const auto next = static_cast<unsigned char>(text[i + k]);
        if ((next & 0xC0) != 0x80) return std::nullopt;
        code = (code << 6) | (next & 0x3F);
    }
    if (code < minimum || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
        return std::nullopt;
    }
    return Scalar{code, length};
}

inline bool valid_utf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const auto scalar = decode_scalar(text, i);
        if (!scalar) return false;
        i += scalar->length;
    }
    return true;
}

}  // namespace qmr
