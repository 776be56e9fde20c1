// The URL Standard's basic URL parser (without state override), the URL serializer and
// origins. The state machine reads the input byte by byte after it has been made valid UTF-8:
// every decision of the Standard is made on ASCII code points, and the bytes of a non-ASCII
// code point are always percent-encoded or copied together, so working on bytes gives the
// same result as working on code points.
#include "url/detail.hpp"

namespace qmr::url {

// Compares the already lower-cased scheme byte for byte, so an input such as "HTTP" is special
// only after the scheme state has lowered it.
bool detail::is_special_scheme(std::string_view scheme) {
    return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
           scheme == "ftp" || scheme == "file";
}

namespace {

using detail::EncodeSet;
using detail::is_special_scheme;

// Every byte from 0x00 to 0x20 counts, which covers the C0 controls and the space (0x20).
bool is_c0_control_or_space(unsigned char c) {
    return c <= 0x20;
}

// Strips leading and trailing C0 control or space, removes ASCII tab and newline, and makes
// the bytes valid UTF-8.
std::string preprocess(std::string_view input) {
    // Trims from both ends with two indices; when the input is only controls and spaces, begin
    // meets end and the result is empty.
    std::size_t begin = 0, end = input.size();
    while (begin < end && is_c0_control_or_space(static_cast<unsigned char>(input[begin]))) ++begin;
    while (end > begin && is_c0_control_or_space(static_cast<unsigned char>(input[end - 1]))) --end;
    const auto trimmed = input.substr(begin, end - begin);
    // ORs every byte together, so bit 0x80 is set exactly when some byte is non-ASCII, and the
    // whole check costs one pass with no branching per byte.
    unsigned char all_bits = 0;
    for (char ch : trimmed) all_bits |= static_cast<unsigned char>(ch);
    const bool ascii = all_bits < 0x80;
    const bool has_tab_or_newline = trimmed.find('\t') != std::string_view::npos ||
                                    trimmed.find('\n') != std::string_view::npos ||
                                    trimmed.find('\r') != std::string_view::npos;
    std::string cleaned;
    // The common case copies the trimmed view once; the filtering loop runs only when a tab, LF or
    // CR is present.
    if (!has_tab_or_newline) {
        cleaned.assign(trimmed);
    } else {
        cleaned.reserve(trimmed.size());
        for (char ch : trimmed) {
            if (ch != '\t' && ch != '\n' && ch != '\r') cleaned += ch;
        }
    }
    // ASCII input is already valid UTF-8, so only input with a byte of 0x80 or above goes through
    // the conversion.
    return ascii ? cleaned : detail::to_valid_utf8(cleaned);
}

// A Windows drive letter: an ASCII alpha followed by ":" or "|" ("normalized": only ":").
bool is_windows_drive_letter(std::string_view s, bool normalized = false) {
    return s.size() == 2 && detail::is_ascii_alpha(s[0]) &&
           (s[1] == ':' || (!normalized && s[1] == '|'));
}

bool starts_with_windows_drive_letter(std::string_view s) {
    // Requires the drive letter to be the whole string or to be followed by a path, query or
    // fragment delimiter, so "C:x" does not count but "C:/x" and "C:" do.
    if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2))) return false;
    if (s.size() == 2) return true;
    const char third = s[2];
    return third == '/' || third == '\\' || third == '?' || third == '#';
}

// ASCII-only case-insensitive comparison, used to match percent-encoded dots such as "%2E" as well
// as "%2e".
bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (detail::ascii_lower(a[i]) != detail::ascii_lower(b[i])) return false;
    }
    return true;
}

bool is_single_dot_segment(std::string_view s) {
    // Matches the segment text after percent-encoding, so a literal "." and "%2e"/"%2E" are
    // treated alike.
    return s == "." || iequals(s, "%2e");
}

bool is_double_dot_segment(std::string_view s) {
    return s == ".." || iequals(s, ".%2e") || iequals(s, "%2e.") || iequals(s, "%2e%2e");
}

enum class State {
    scheme_start,
    scheme,
    no_scheme,
    special_relative_or_authority,
    path_or_authority,
    relative,
    relative_slash,
    special_authority_slashes,
    special_authority_ignore_slashes,
    authority,
    host,
    port,
    file,
    file_slash,
    file_host,
    path_start,
    path,
    opaque_path,
    query,
    fragment,
};

// Returned by at() for any position outside the input, including -1 and in_.size(), so states can
// treat "end of input" as one more code point.
constexpr int kEof = -1;

// The bytes that end a run of ordinary bytes in a state.
using StopSet = std::array<bool, 256>;
// Builds a 256-entry lookup table at compile time so next_run() tests each byte with a single
// index.
constexpr StopSet stop_set(std::string_view stops) {
    StopSet set{};
    for (char ch : stops) set[static_cast<unsigned char>(ch)] = true;
    return set;
}
// The path stops exclude "\\"; special schemes use the next table, where a backslash also ends a
// segment.
constexpr StopSet kPathStops = stop_set("/?#");
constexpr StopSet kSpecialPathStops = stop_set("/?#\\");
constexpr StopSet kOpaquePathStops = stop_set("?#");
constexpr StopSet kQueryStops = stop_set("#");
constexpr StopSet kNoStops = stop_set("");
constexpr StopSet kAuthorityStops = stop_set("@/?#");
constexpr StopSet kSpecialAuthorityStops = stop_set("@/?#\\");
// "[" and "]" stop a host run so that host() can update inside_brackets_ on them one byte at a
// time.
constexpr StopSet kHostStops = stop_set(":/?#[]");
constexpr StopSet kSpecialHostStops = stop_set(":/?#[]\\");

class Parser {
  public:
    Parser(std::string input, const Url* base) : in_(std::move(input)), base_(base) {
        // Starts with a segment list; the scheme state switches the variant to a string only for
        // an opaque path.
        url_.path = std::vector<std::string>{};
    }

    std::optional<Url> run() {
        // Each rewind of the pointer moves to a later state that goes forward from there, so
        // the loop ends on every input.
        const auto end = static_cast<std::ptrdiff_t>(in_.size());
        while (true) {
            // at(p_) yields kEof once p_ equals the input size, so every state sees one final
            // end-of-input step before the loop breaks.
            if (!step(at(p_))) return std::nullopt;
            if (p_ >= end) break;
            ++p_;
        }
        return std::move(url_);
    }

  private:
    // Negative positions also map to kEof; this matters after the scheme state resets the pointer
    // to -1.
    int at(std::ptrdiff_t i) const {
        return i >= 0 && static_cast<std::size_t>(i) < in_.size()
                   ? static_cast<unsigned char>(in_[static_cast<std::size_t>(i)])
                   : kEof;
    }
    // The bytes strictly after the current pointer, used to peek at a following "/" without
    // consuming it.
    std::string_view remaining() const {
        const auto next = static_cast<std::size_t>(p_ + 1);
        return next < in_.size() ? std::string_view(in_).substr(next) : std::string_view{};
    }
    std::string_view from_pointer() const {
        // The bytes from the current pointer on, clamped at 0, so the drive-letter checks in the
        // file states see the byte being processed as the first character.
        const auto here = static_cast<std::size_t>(p_ < 0 ? 0 : p_);
        return here < in_.size() ? std::string_view(in_).substr(here) : std::string_view{};
    }
    bool special() const { return special_; }
    // Caches whether the scheme is special, since nearly every state asks and the scheme only
    // changes here.
    void set_scheme(std::string scheme) {
        url_.scheme = std::move(scheme);
        special_ = is_special_scheme(url_.scheme);
    }
    std::vector<std::string>& segments() { return std::get<std::vector<std::string>>(url_.path); }

    // Advances the pointer over the bytes after the current one up to (not including) the next
    // stop byte or the end, and returns where that run starts; its length is left in
    // run_length_. The state then sees the stop byte next, as it would have one byte at a time.
    const char* next_run(const StopSet& stops) {
        // Example: with the pointer on index 4 and a stop byte at index 9, the run covers indices
        // 5 to 8, run_length_ is 4 and p_ becomes 8, so the loop's increment lands on the stop.
        const auto start = static_cast<std::size_t>(p_ + 1);
        std::size_t end = start;
        while (end < in_.size() && !stops[static_cast<unsigned char>(in_[end])]) ++end;
        run_length_ = end - start;
        p_ = static_cast<std::ptrdiff_t>(end) - 1;
        return in_.data() + start;
    }

    void shorten_path() {
        auto& path = segments();
        if (url_.scheme == "file" && path.size() == 1 && is_windows_drive_letter(path[0], true))
            return;
        // Popping an empty path is a no-op, so ".." at the root stays at the root.
        if (!path.empty()) path.pop_back();
    }

    // One step of the state machine for code point c; false is failure.
    bool step(int c) {
        switch (state_) {
            case State::scheme_start:
                return scheme_start(c);
            case State::scheme:
                return scheme(c);
            case State::no_scheme:
                return no_scheme(c);
            case State::special_relative_or_authority:
                // Two slashes after a matching special scheme start an authority; anything else is
                // handed to the relative state with the pointer stepped back so that state
                // re-reads the same byte.
                if (c == '/' && remaining().starts_with("/")) {
                    state_ = State::special_authority_ignore_slashes;
                    // Skips the second slash, since remaining() only peeked at it.
                    ++p_;
                } else {
                    state_ = State::relative;
                    --p_;
                }
                return true;
            case State::path_or_authority:
                // The first "/" was already skipped by the scheme state, so a "/" here is the
                // second one of "//" and an authority follows.
                if (c == '/') {
                    state_ = State::authority;
                } else {
                    state_ = State::path;
                    --p_;
                }
                return true;
            case State::relative:
                relative(c);
                return true;
            case State::relative_slash:
                relative_slash(c);
                return true;
            case State::special_authority_slashes:
                state_ = State::special_authority_ignore_slashes;
                // Consumes "//" if present; otherwise the byte is re-read, so "http:example.com"
                // still reaches the authority state.
                if (c == '/' && remaining().starts_with("/")) {
                    ++p_;
                } else {
                    --p_;
                }
                return true;
            case State::special_authority_ignore_slashes:
                if (c != '/' && c != '\\') {
                    state_ = State::authority;
                    --p_;
                }
                return true;
            case State::authority:
                return authority(c);
            case State::host:
                return host(c);
            case State::port:
                return port(c);
            case State::file:
                file(c);
                return true;
            case State::file_slash:
                file_slash(c);
                return true;
            case State::file_host:
                return file_host(c);
            case State::path_start:
                path_start(c);
                return true;
            case State::path:
                path(c);
                return true;
            case State::opaque_path:
                opaque_path(c);
                return true;
            case State::query:
                query(c);
                return true;
            case State::fragment:
                if (c != kEof) {
                    detail::append_encoded(*url_.fragment, static_cast<unsigned char>(c),
                                           EncodeSet::fragment);
                    const char* run = next_run(kNoStops);
                    detail::append_encoded(*url_.fragment, std::string_view(run, run_length_),
                                           EncodeSet::fragment);
                }
                return true;
        }
        // Only reached if state_ holds a value outside the listed enumerators.
        return false;
    }

    bool scheme_start(int c) {
        if (detail::is_ascii_alpha(c)) {
            // Schemes are stored lower-cased from the first letter on.
            buffer_ += detail::ascii_lower(static_cast<char>(c));
            state_ = State::scheme;
        } else {
            state_ = State::no_scheme;
            // A non-letter first byte means no scheme; stepping back lets no_scheme read that byte
            // again.
            --p_;
        }
        return true;
    }

    bool scheme(int c) {
        if (detail::is_ascii_alphanumeric(c) || c == '+' || c == '-' || c == '.') {
            buffer_ += detail::ascii_lower(static_cast<char>(c));
            return true;
        }
        if (c == ':') {
            set_scheme(std::move(buffer_));
            buffer_.clear();
            // Order matters: "file" is checked first, then a special scheme matching the base,
            // which may still be relative, then other special schemes, then non-special ones.
            if (url_.scheme == "file") {
                state_ = State::file;
            } else if (special() && base_ && base_->scheme == url_.scheme) {
                state_ = State::special_relative_or_authority;
            } else if (special()) {
                state_ = State::special_authority_slashes;
            } else if (remaining().starts_with("/")) {
                state_ = State::path_or_authority;
                // Skips the "/" that remaining() only peeked at, so path_or_authority looks at the
                // byte after it.
                ++p_;
            } else {
                // A non-special scheme without a following "/" has an opaque path, e.g.
                // "mailto:a@b".
                url_.path = std::string{};
                state_ = State::opaque_path;
            }
            return true;
        }
        // Not a scheme after all: start over from the beginning.
        buffer_.clear();
        state_ = State::no_scheme;
        // -1 plus the loop's increment makes no_scheme start at byte 0; this happens for input
        // like "foo/bar" or "abc" with no colon.
        p_ = -1;
        return true;
    }

    bool no_scheme(int c) {
        // Without a base nothing relative can be resolved; a base with an opaque path only accepts
        // a fragment-only input such as "#x".
        if (!base_ || (base_->has_opaque_path() && c != '#')) return false;
        if (base_->has_opaque_path() && c == '#') {
            // Keeps the base's scheme, opaque path and query and replaces only the fragment.
            set_scheme(base_->scheme);
            url_.path = base_->path;
            url_.query = base_->query;
            url_.fragment = std::string{};
            state_ = State::fragment;
        } else if (base_->scheme != "file") {
            state_ = State::relative;
            --p_;
        } else {
            state_ = State::file;
            --p_;
        }
        return true;
    }

    void copy_base_authority() {
        url_.username = base_->username;
        url_.password = base_->password;
        url_.host = base_->host;
        url_.port = base_->port;
    }

    void relative(int c) {
        // Every relative URL takes the base's scheme; the authority and path are decided by the
        // first byte.
        set_scheme(base_->scheme);
        if (c == '/' || (special() && c == '\\')) {
            state_ = State::relative_slash;
            return;
        }
        // Not a slash: the result keeps the base's authority, and starts from the base's path and
        // query.
        copy_base_authority();
        url_.path = base_->path;
        url_.query = base_->query;
        if (c == '?') {
            // Input like "?q" keeps the base path and replaces the query.
            url_.query = std::string{};
            state_ = State::query;
        } else if (c == '#') {
            url_.fragment = std::string{};
            state_ = State::fragment;
        } else if (c != kEof) {
            // Input like "c" against the base path /a/b drops the base query and its last segment,
            // giving /a/c after the path state.
            url_.query.reset();
            shorten_path();
            state_ = State::path;
            --p_;
        }
    }

    void relative_slash(int c) {
        if (special() && (c == '/' || c == '\\')) {
            state_ = State::special_authority_ignore_slashes;
        } else if (c == '/') {
            state_ = State::authority;
        } else {
            // A single "/" keeps the base's host but starts a fresh path, since url_.path is still
            // the empty list from the constructor.
            copy_base_authority();
            state_ = State::path;
            --p_;
        }
    }

    bool authority(int c) {
        if (c == '@') {
            // A second "@" means the earlier one was part of the userinfo, so it is put back in
            // front of the buffered text as "%40".
            if (at_sign_seen_) buffer_.insert(0, "%40");
            at_sign_seen_ = true;
            for (char ch : buffer_) {
                // Only the first ":" over all userinfo separates username from password; later
                // colons are encoded into the password.
                if (ch == ':' && !password_token_seen_) {
                    password_token_seen_ = true;
                    continue;
                }
                detail::append_encoded(password_token_seen_ ? url_.password : url_.username,
                                       static_cast<unsigned char>(ch), EncodeSet::userinfo);
            }
            buffer_.clear();
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
            if (at_sign_seen_ && buffer_.empty()) return false;
            // Rewinds to just before the buffered host text; e.g. with buffer "ex.com" the pointer
            // moves back 7, and the loop's increment lands on "e" for the host state.
            p_ -= static_cast<std::ptrdiff_t>(buffer_.size()) + 1;
            buffer_.clear();
            state_ = State::host;
        } else {
            buffer_ += static_cast<char>(c);
            // Copies the rest of the authority up to the next "@" or delimiter in one run.
            const char* run = next_run(special() ? kSpecialAuthorityStops : kAuthorityStops);
            buffer_.append(run, run_length_);
        }
        return true;
    }

    bool host(int c) {
        // A ":" inside "[...]" belongs to an IPv6 address, e.g. "[::1]:8080" only splits at the
        // colon after "]".
        if (c == ':' && !inside_brackets_) {
            if (buffer_.empty()) return false;
            auto parsed = detail::parse_host(buffer_, !special());
            if (!parsed) return false;
            url_.host = std::move(*parsed);
            buffer_.clear();
            state_ = State::port;
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
            --p_;
            if (special() && buffer_.empty()) return false;
            // The second argument tells parse_host whether the scheme is non-special.
            auto parsed = detail::parse_host(buffer_, !special());
            if (!parsed) return false;
            url_.host = std::move(*parsed);
            buffer_.clear();
            state_ = State::path_start;
        } else {
            if (c == '[') inside_brackets_ = true;
            if (c == ']') inside_brackets_ = false;
            buffer_ += static_cast<char>(c);
            const char* run = next_run(special() ? kSpecialHostStops : kHostStops);
            buffer_.append(run, run_length_);
        }
        return true;
    }

    bool port(int c) {
        if (detail::is_ascii_digit(c)) {
            buffer_ += static_cast<char>(c);
            return true;
        }
        if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
            if (!buffer_.empty()) {
                std::uint32_t value = 0;
                for (char digit : buffer_) {
                    value = value * 10 + static_cast<std::uint32_t>(digit - '0');
                    // Checked after every digit, so the value never exceeds 10 × 65535 + 9 and
                    // cannot overflow; "99999" fails at its fifth digit.
                    if (value > 65535) return false;
                }
                const auto port = static_cast<std::uint16_t>(value);
                if (default_port(url_.scheme) == port) {
                    url_.port.reset();
                } else {
                    url_.port = port;
                }
                buffer_.clear();
            }
            state_ = State::path_start;
            --p_;
            return true;
        }
        return false;
    }

    void file(int c) {
        if (url_.scheme != "file") set_scheme("file");
        // Set before the branches; the base branch below overwrites it with the base's host.
        url_.host = EmptyHost{};
        if (c == '/' || c == '\\') {
            state_ = State::file_slash;
        } else if (base_ && base_->scheme == "file") {
            url_.host = base_->host;
            url_.path = base_->path;
            url_.query = base_->query;
            if (c == '?') {
                url_.query = std::string{};
                state_ = State::query;
            } else if (c == '#') {
                url_.fragment = std::string{};
                state_ = State::fragment;
            } else if (c != kEof) {
                url_.query.reset();
                if (!starts_with_windows_drive_letter(from_pointer())) {
                    shorten_path();
                } else {
                    segments().clear();
                }
                state_ = State::path;
                --p_;
            }
        } else {
            state_ = State::path;
            --p_;
        }
    }

    void file_slash(int c) {
        if (c == '/' || c == '\\') {
            state_ = State::file_host;
            return;
        }
        if (base_ && base_->scheme == "file") {
            url_.host = base_->host;
            if (!starts_with_windows_drive_letter(from_pointer()) && !base_->has_opaque_path()) {
                const auto& base_path = std::get<std::vector<std::string>>(base_->path);
                if (!base_path.empty() && is_windows_drive_letter(base_path[0], true)) {
                    segments().push_back(base_path[0]);
                }
            }
        }
        state_ = State::path;
        --p_;
    }

    bool file_host(int c) {
        // Unlike other host states this one collects one byte per step, without next_run().
        if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
            --p_;
            if (is_windows_drive_letter(buffer_)) {
                // The buffer is kept and becomes the path's first segment.
                state_ = State::path;
            } else if (buffer_.empty()) {
                url_.host = EmptyHost{};
                state_ = State::path_start;
            } else {
                auto parsed = detail::parse_host(buffer_, false);
                if (!parsed) return false;
                // "localhost" is stored as the empty host for file URLs.
                if (auto* domain = std::get_if<Domain>(&*parsed);
                    domain && domain->ascii == "localhost") {
                    parsed = EmptyHost{};
                }
                url_.host = std::move(*parsed);
                buffer_.clear();
                state_ = State::path_start;
            }
        } else {
            buffer_ += static_cast<char>(c);
        }
        return true;
    }

    void path_start(int c) {
        // Special schemes consume one leading "/" or "\\" here; any other byte is re-read by the
        // path state.
        if (special()) {
            state_ = State::path;
            if (c != '/' && c != '\\') --p_;
        } else if (c == '?') {
            url_.query = std::string{};
            state_ = State::query;
        } else if (c == '#') {
            url_.fragment = std::string{};
            state_ = State::fragment;
        } else if (c != kEof) {
            state_ = State::path;
            if (c != '/') --p_;
        }
    }

    void path(int c) {
        const bool slash = c == '/' || (special() && c == '\\');
        if (c == kEof || slash || c == '?' || c == '#') {
            // ".." removes the last segment; when it ends the path it leaves an empty segment, so
            // "/a/b/.." becomes "/a/" and not "/a".
            if (is_double_dot_segment(buffer_)) {
                shorten_path();
                if (!slash) segments().emplace_back();
            } else if (is_single_dot_segment(buffer_) && !slash) {
                segments().emplace_back();
            } else if (!is_single_dot_segment(buffer_)) {
                if (url_.scheme == "file" && segments().empty() &&
                    is_windows_drive_letter(buffer_)) {
                    // Normalizes a leading drive letter such as "C|" to "C:" for file URLs.
                    buffer_[1] = ':';
                }
                // The buffer is moved from; the clear() below makes it usable again for the next
                // segment.
                segments().push_back(std::move(buffer_));
            }
            buffer_.clear();
            if (c == '?') {
                url_.query = std::string{};
                state_ = State::query;
            } else if (c == '#') {
                url_.fragment = std::string{};
                state_ = State::fragment;
            }
        } else {
            detail::append_encoded(buffer_, static_cast<unsigned char>(c), EncodeSet::path);
            // The rest of the segment in one go.
            const char* run = next_run(special() ? kSpecialPathStops : kPathStops);
            detail::append_encoded(buffer_, std::string_view(run, run_length_), EncodeSet::path);
        }
    }

    void opaque_path(int c) {
        auto& path = std::get<std::string>(url_.path);
        if (c == '?' || c == '#') {
            // Spaces right before the query or fragment would not survive a reparse.
            while (!path.empty() && path.back() == ' ') path.pop_back();
            if (c == '?') {
                url_.query = std::string{};
                state_ = State::query;
            } else {
                url_.fragment = std::string{};
                state_ = State::fragment;
            }
        } else if (c != kEof) {
            // Opaque paths only encode C0 controls, so most bytes are copied as they are.
            detail::append_encoded(path, static_cast<unsigned char>(c), EncodeSet::c0_control);
            const char* run = next_run(kOpaquePathStops);
            detail::append_encoded(path, std::string_view(run, run_length_), EncodeSet::c0_control);
        }
    }

    void query(int c) {
        if (c == '#') {
            url_.fragment = std::string{};
            state_ = State::fragment;
        } else if (c != kEof) {
            // Special schemes use a different encode set for the query than non-special ones.
            const auto set = special() ? EncodeSet::special_query : EncodeSet::query;
            detail::append_encoded(*url_.query, static_cast<unsigned char>(c), set);
            const char* run = next_run(kQueryStops);
            detail::append_encoded(*url_.query, std::string_view(run, run_length_), set);
        }
    }

    // The preprocessed input; positions in p_ index into it.
    std::string in_;
    // Not owned and may be null; it is only read, and must outlive the parse.
    const Url* base_;
    Url url_;
    State state_ = State::scheme_start;
    // The current position; it may briefly be -1 or in_.size(), both of which at() reads as kEof.
    std::ptrdiff_t p_ = 0;
    // Shared scratch text for the scheme, userinfo, host, port, file host and the current path
    // segment; each state clears it when it hands the value on.
    std::string buffer_;
    bool at_sign_seen_ = false;
    bool inside_brackets_ = false;
    bool password_token_seen_ = false;
    bool special_ = false;
    // Set by next_run() and read right after it by the caller.
    std::size_t run_length_ = 0;
};

}  // namespace

bool Url::is_special() const {
    return is_special_scheme(scheme);
}

bool Url::has_opaque_path() const {
    return std::holds_alternative<std::string>(path);
}

std::string Url::pathname() const {
    // An opaque path is returned as it is; a segment list gets "/" before each segment, so an
    // empty list gives "".
    if (const auto* opaque = std::get_if<std::string>(&path)) return *opaque;
    std::string out;
    for (const auto& segment : std::get<std::vector<std::string>>(path)) {
        out += '/';
        out += segment;
    }
    return out;
}

std::string Url::hostname() const {
    return host ? serialize_host(*host) : std::string{};
}

std::string Url::host_and_port() const {
    std::string out = hostname();
    // A port is only written when there is a host.
    if (host && port) {
        out += ':';
        out += std::to_string(*port);
    }
    return out;
}

std::optional<std::uint16_t> Url::port_or_default() const {
    // A stored port is never the default, so this returns either the explicit port or the scheme's
    // default, and nothing for schemes without one.
    return port ? port : default_port(scheme);
}

std::string Url::href(bool exclude_fragment) const {
    std::string out = scheme;
    out += ':';
    if (host) {
        out += "//";
        // The userinfo and "@" appear only if the username or password is non-empty.
        if (!username.empty() || !password.empty()) {
            out += username;
            if (!password.empty()) {
                out += ':';
                out += password;
            }
            out += '@';
        }
        out += host_and_port();
    } else if (const auto* segments = std::get_if<std::vector<std::string>>(&path);
               segments && segments->size() > 1 && segments->front().empty()) {
        // Keeps "//" at the path's start from reading as an authority on a reparse.
        out += "/.";
    }
    out += pathname();
    if (query) {
        out += '?';
        out += *query;
    }
    if (!exclude_fragment && fragment) {
        out += '#';
        out += *fragment;
    }
    return out;
}

Origin Url::origin() const {
    if (scheme == "blob") {
        // A blob URL takes the origin of the URL in its path, but only for http or https; anything
        // else is opaque.
        auto inner = parse(pathname());
        if (inner && (inner->scheme == "http" || inner->scheme == "https")) return inner->origin();
        return OpaqueOrigin{};
    }
    if (scheme == "ftp" || scheme == "http" || scheme == "https" || scheme == "ws" ||
        scheme == "wss") {
        // Special schemes other than file get a tuple origin; a missing host becomes the empty
        // host.
        return TupleOrigin{scheme, host.value_or(EmptyHost{}), port};
    }
    return OpaqueOrigin{};
}

std::string serialize_origin(const Origin& origin) {
    const auto* tuple = std::get_if<TupleOrigin>(&origin);
    // Any opaque origin serializes to "null".
    if (!tuple) return "null";
    std::string out = tuple->scheme + "://" + serialize_host(tuple->host);
    if (tuple->port) {
        out += ':';
        out += std::to_string(*tuple->port);
    }
    return out;
}

bool same_origin(const Origin& a, const Origin& b) {
    const auto* ta = std::get_if<TupleOrigin>(&a);
    const auto* tb = std::get_if<TupleOrigin>(&b);
    if (!ta || !tb) return false;
    // Hosts are compared through their serialized form, so two hosts are equal whenever they
    // serialize the same.
    return ta->scheme == tb->scheme && serialize_host(ta->host) == serialize_host(tb->host) &&
           ta->port == tb->port;
}

std::optional<Url> parse(std::string_view input, const Url* base) {
    try {
        // preprocess() runs first, so the state machine only ever sees trimmed, tab- and
        // newline-free, valid UTF-8.
        return Parser(preprocess(input), base).run();
    } catch (...) {
        // Only allocation can throw here; no exception leaves the library.
        return std::nullopt;
    }
}

}  // namespace qmr::url
