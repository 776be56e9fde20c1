#pragma once
// URL patterns (in the URL Pattern Standard's component model) and label globs, for the
// command gate. See pattern.cpp's header comment for the supported syntax.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.hpp"
#include "url/url.hpp"

namespace qmr::url {

class UrlPattern {
  public:
    // Compiles a pattern text such as "https://example.com/*"; syntax outside the supported
    // subset is an error, never a silent mismatch.
    static Result<UrlPattern> compile(std::string_view text);
    bool matches(const Url& url) const;
    const std::string& text() const { return text_; }

    UrlPattern(UrlPattern&&) noexcept;
    UrlPattern& operator=(UrlPattern&&) noexcept;
    ~UrlPattern();

  private:
    struct Compiled;
    UrlPattern(std::string text, std::unique_ptr<Compiled> compiled);
    std::string text_;
    std::unique_ptr<Compiled> compiled_;
};

// "*", "?" and bracket classes ("[abc]", "[a-z]", "[!x]") over the whole label, case-sensitive.
class Glob {
  public:
    static Result<Glob> compile(std::string_view text);
    bool matches(std::string_view label) const;
    const std::string& text() const { return text_; }

    // One element of the compiled glob: a code point, "?", "*" or a bracket class (its
    // inclusive code point ranges).
    struct Token {
        enum class Kind : std::uint8_t { literal, any_one, any_run, set };
        Kind kind = Kind::literal;
        bool negated = false;
        char32_t code_point = 0;
        std::vector<std::pair<char32_t, char32_t>> ranges;
    };

  private:
    Glob(std::string text, std::vector<Token> tokens)
        : text_(std::move(text)), tokens_(std::move(tokens)) {}
    std::string text_;
    std::vector<Token> tokens_;
};

}  // namespace qmr::url
