/*
 * Holds a version as three counters and two text labels, built from text by parse and written back
 * out by to_string.
 */
#pragma once
// Semantic Versioning 2.0.0 versions.
#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace qmr::context {

// The defaulted equality compares all five members, so two versions that differ only in build
// metadata are unequal.
struct Version {
    std::uint64_t major = 0, minor = 0, patch = 0;
    std::string pre_release;     // without "-"
    std::string build_metadata;  // without "+"

    static Result<Version> parse(std::string_view text);
    std::string to_string() const;  // "1.0.1", "1.0.0-alpha.1+build.5"
    friend bool operator==(const Version&, const Version&) = default;
};

}  // namespace qmr::context
