// Percent-decoding and the application/x-www-form-urlencoded parser (URL Standard).
#include "url/detail.hpp"

namespace qmr::url {

std::string percent_decode(std::string_view input) {
    std::string out;
    out.reserve(input.size());
    for (std::size_t i = 0; i < input.size(); ++i) {
        const char ch = input[i];
        // A '%' without two hex digits after it is copied as it is: "%4" at the end or "%zz" stays
        // literal, while "%41" becomes 'A'.
        if (ch == '%' && i + 2 < input.size() && detail::is_ascii_hex_digit(input[i + 1]) &&
            detail::is_ascii_hex_digit(input[i + 2])) {
            // The byte may have any value, so the result need not be valid UTF-8.
            out += static_cast<char>(detail::hex_value(input[i + 1]) * 16 +
                                     detail::hex_value(input[i + 2]));
            i += 2;
        } else {
            out += ch;
        }
    }
    return out;
}

namespace {

std::string decode_form_part(std::string_view part) {
    std::string spaced(part);
    for (char& ch : spaced) {
        // '+' becomes a space before decoding, so "a+b" gives "a b" while "%2B" still gives a
        // literal '+'.
        if (ch == '+') ch = ' ';
    }
    return detail::to_valid_utf8(percent_decode(spaced));
}

}  // namespace

std::vector<std::pair<std::string, std::string>> parse_form_urlencoded(std::string_view input) {
    std::vector<std::pair<std::string, std::string>> pairs;
    try {
        std::size_t start = 0;
        // The <= lets the piece after a final '&' be visited. For "a=1&" that piece is empty and
        // skipped, and start then passes the end.
        while (start <= input.size()) {
            auto amp = input.find('&', start);
            if (amp == std::string_view::npos) amp = input.size();
            const auto piece = input.substr(start, amp - start);
            start = amp + 1;
            if (piece.empty()) continue;
            const auto eq = piece.find('=');
            // Without '=', substr(0, npos) takes the whole piece as the name and the value stays
            // empty, so "flag" gives ("flag", ""). Only the first '=' splits, so "a=b=c" gives
            // ("a", "b=c").
            const auto name = piece.substr(0, eq);
            const auto value =
                eq == std::string_view::npos ? std::string_view{} : piece.substr(eq + 1);
            pairs.emplace_back(decode_form_part(name), decode_form_part(value));
        }
    } catch (...) {
        // Only allocation can throw; what was parsed so far is dropped rather than thrown.
        pairs.clear();
    }
    return pairs;
}

}  // namespace qmr::url
