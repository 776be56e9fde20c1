#pragma once
#include <expected>
#include <string>

namespace qmr {

// Success or the exact text a page or user sees.
template <class T>
using Result = std::expected<T, std::string>;

inline std::unexpected<std::string> fail(std::string text) {
    return std::unexpected<std::string>(std::move(text));
}

}  // namespace qmr
