#include "lib/settings.hpp"

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <optional>

#include "lib/value_description.hpp"

namespace qmr {
namespace {

using nlohmann::json;

constexpr std::string_view kFieldNames[4] = {"autostart", "closeToTray", "notifications",
                                             "notificationSound"};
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
// The text form: the JSON library's reader hands its events, in text order, straight to the
// record; nothing is built for the values that are passed over, and the library's reader keeps
// its nesting in a stack of its own, so no text can exhaust the thread's stack.

// " at line L column C": lines from 1, the column counting the bytes of the line before index.
std::string position_text(std::string_view text, std::size_t index) {
    index = std::min(index, text.size());
    const std::string_view before = text.substr(0, index);
    const auto last_line_feed = before.rfind('\n');
    const std::size_t line_start =
        last_line_feed == std::string_view::npos ? 0 : last_line_feed + 1;
    const auto line = 1 + std::count(before.begin(), before.begin() + line_start, '\n');
    return " at line " + std::to_string(line) + " column " + std::to_string(index - line_start);
}

// The text as the JSON reader takes it, one byte at a time, with a count of the bytes taken: the
// reader's events carry no position, and a failure of the record wants one.
class CountingIterator {
  public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    CountingIterator() = default;
    CountingIterator(const char* at, std::size_t* taken) : at_(at), taken_(taken) {}
    reference operator*() const { return *at_; }
    CountingIterator& operator++() {
        ++at_;
        ++*taken_;
        return *this;
    }
    CountingIterator operator++(int) {
        CountingIterator before = *this;
        ++*this;
        return before;
    }
    bool operator==(const CountingIterator& other) const { return at_ == other.at_; }

  private:
    const char* at_ = nullptr;
    std::size_t* taken_ = nullptr;
};

// The reader's own text without its "[json.exception...] parse error at line L, column C: "
// lead-in; the position is given the same way as for the record's failures.
std::string reader_message(const json::exception& error) {
    std::string_view message = error.what();
    if (const auto tag_end = message.find("] "); tag_end != std::string_view::npos) {
        message.remove_prefix(tag_end + 2);
    }
    if (message.starts_with("parse error")) {
        if (const auto colon = message.find(": "); colon != std::string_view::npos) {
            message.remove_prefix(colon + 2);
        }
    }
    return std::string(message);
}

// Reads the record from the JSON reader's events. The whole text's value must be an object or
// an array; in the object the fields are read and every other member is passed over whatever it
// holds; the array holds the fields by position. The first failure ends the reading.
class RecordReader {
  public:
    // `taken` counts the bytes of the text the reader has taken so far.
    RecordReader(std::string_view text, const std::size_t& taken) : text_(text), taken_(taken) {}

    bool null() { return scalar(nullptr, taken_); }
    bool boolean(bool value) { return scalar(value, taken_); }
    // A number ends one byte before the reader stops: it reads one past to see the number end
    // (the text it reads always ends in white space, so there is always that byte).
    bool number_integer(json::number_integer_t value) { return scalar(value, taken_ - 1); }
    bool number_unsigned(json::number_unsigned_t value) { return scalar(value, taken_ - 1); }
    bool number_float(json::number_float_t value, const json::string_t&) {
        return scalar(value, taken_ - 1);
    }
    bool string(json::string_t& value) { return scalar(value, taken_); }
    bool binary(json::binary_t&) { return true; }  // JSON text holds none

    // A container is found where its opening bracket stands.
    bool start_object(std::size_t) { return open(json::object()); }
    bool start_array(std::size_t) { return open(json::array()); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }

    bool key(json::string_t& key) {
        if (depth_ != 1) return true;  // inside a member that is passed over
        field_ = field_index(key);
        if (field_ && set_[*field_]) {
            // Placed where the reading stops: past the key and the white space after it.
            return fail("duplicate field `" + key + "`",
                        text_.find_first_not_of(" \t\n\r", taken_));
        }
        return true;
    }

    bool parse_error(std::size_t position, const std::string&, const json::exception& error) {
        failure_ = {reader_message(error), position};
        return false;
    }

    const DesktopSettings& record() const { return record_; }
    // The failure's text and where it stands; none when the reader stopped without one.
    const std::optional<std::pair<std::string, std::size_t>>& failure() const { return failure_; }

  private:
    template <class T>
    bool scalar(T&& value, std::size_t end) {
        if (depth_ > 1) return true;
        return take(json(std::forward<T>(value)), end);
    }

    bool open(const json& empty) {
        if (depth_ <= 1 && !take(empty, taken_ - 1)) return false;
        ++depth_;
        return true;
    }

    bool close() {
        --depth_;
        return true;
    }

    // A value at the top of the text (depth 0) or in the record itself (depth 1).
    bool take(const json& found, std::size_t at) {
        if (depth_ == 0) {
            if (!found.is_object() && !found.is_array()) {
                return fail(invalid_type_text(found, kExpectRecord), at);
            }
            positional_ = found.is_array();
            return true;
        }
        if (positional_) {
            // A fifth element: the record has ended, and what follows it is too much.
            if (elements_ == 4) return fail("trailing characters", at);
            field_ = elements_++;
        }
        if (!field_) return true;  // an unknown member, passed over
        if (!found.is_boolean()) return fail(invalid_type_text(found, kExpectBoolean), at);
        field_at(record_, *field_) = found.get<bool>();
        set_[*field_] = true;
        return true;
    }

    bool fail(std::string text, std::size_t at) {
        failure_ = {std::move(text), at};
        return false;
    }

    std::string_view text_;
    const std::size_t& taken_;
    std::size_t depth_ = 0;  // containers open
    bool positional_ = false;
    std::optional<std::size_t> field_;  // the field the next value at depth 1 is for
    std::size_t elements_ = 0;
    bool set_[4] = {false, false, false, false};
    DesktopSettings record_;
    std::optional<std::pair<std::string, std::size_t>> failure_;
};

}  // namespace

Result<DesktopSettings> settings_from_json(std::string_view text) {
    // The library's reader would pass over a byte-order mark; a settings text has none.
    if (text.starts_with("\xEF\xBB\xBF")) {
        return fail("byte-order mark before the value" + position_text(text, 0));
    }
    // One space after the text lets a number at its very end be read like any other.
    std::string padded(text);
    padded.push_back(' ');
    std::size_t taken = 0;
    RecordReader reader(padded, taken);
    const bool read = json::sax_parse(CountingIterator(padded.data(), &taken),
                                      CountingIterator(padded.data() + padded.size(), &taken),
                                      &reader, json::input_format_t::json, true, false);
    // The library's reader takes a NUL byte for the end of the text, so a value followed by one
    // reads as whole; nothing may follow the value, so the whole text must have been taken.
    if (read && taken != padded.size()) {
        return fail("trailing characters" + position_text(text, taken - 1));
    }
    if (read) return reader.record();
    if (const auto& failure = reader.failure()) {
        return fail(failure->first + position_text(text, failure->second));
    }
    return fail("unreadable settings" + position_text(text, taken));
}

Result<DesktopSettings> settings_from_json(const json& value) {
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

}  // namespace qmr
