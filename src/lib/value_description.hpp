#pragma once
// What a JSON value is, in the words of the type errors that reach the pages.
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace qmr {

// "null", "boolean `true`", "integer `3`", "floating point `1.5`", "string \"x\"", "sequence"
// or "map".
std::string describe_value(const nlohmann::json& value);

// The type-mismatch text for a value: "invalid type: <what the value is>, expected <expected>".
std::string invalid_type_text(const nlohmann::json& value, std::string_view expected);

}  // namespace qmr
