#pragma once
// URL patterns (in the URL Pattern Standard's component model) and label globs, for the
// command gate. See pattern.cpp's header comment for the supported syntax.
#include <memory>
#include <string>
#include <string_view>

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

private:
    explicit Glob(std::string text) : text_(std::move(text)) {}
    std::string text_;
};

}  // namespace qmr::url
