// Lines of PX text: LF, CR and CRLF all end a line, without rewriting the text.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string_view>

namespace cubeflat_engine {

// What begins the line that ends the metadata; the data section follows it on that line.
constexpr std::string_view data_keyword = "DATA=";

constexpr bool is_data_line(std::string_view line) noexcept {
    return line.substr(0, data_keyword.size()) == data_keyword;
}

// What stands before a place inside a line of the data section, where a piece of it may
// begin between two values: how a line's values are read there depends on the double quotes
// before it on its line (a comma inside quotes belongs to its value) and on a semicolon
// (the rest of the line holds no values). At the start of a line, both are false.
struct line_state {
    bool in_quotes = false;  // an odd number of quotes stands before, semicolons or not
    bool cutting = false;    // a semicolon stands before
};

// Walks the text line by line. A line ends at LF, CR or CRLF, which gives the same lines
// as turning every CR and CRLF into LF first; a line end at the very end of the text gives
// no extra empty line. Never allocates.
class line_reader {
public:
    explicit line_reader(std::string_view text) noexcept : text_(text) {}

    bool next(std::string_view& line) noexcept {
        if (pos_ >= text_.size()) return false;
        const std::size_t lf = next_of('\n', next_lf_);
        const std::size_t end = std::min(lf, cr_before(lf));
        line = text_.substr(pos_, std::min(end, text_.size()) - pos_);
        ++number_;
        if (end >= text_.size()) {
            pos_ = text_.size();
        } else if (text_[end] == '\r' && end + 1 < text_.size() && text_[end + 1] == '\n') {
            pos_ = end + 2;
        } else {
            pos_ = end + 1;
        }
        return true;
    }

    // The text from the start of the next line to the end.
    std::string_view rest() const noexcept { return text_.substr(pos_); }

    // The number of the line that next() gave last, counting from 1; 0 before the first.
    std::size_t line_number() const noexcept { return number_; }

private:
    // Position of the next `c` at or after the current position; the previous answer is
    // kept while it still lies ahead, so the text is searched once for it.
    std::size_t next_of(char c, std::size_t& cached) const noexcept {
        if (cached != npos_unknown && cached >= pos_) return cached;  // npos: none left
        const void* const hit = std::memchr(text_.data() + pos_, c, text_.size() - pos_);
        cached = hit == nullptr ? std::string_view::npos
                                : static_cast<std::size_t>(static_cast<const char*>(hit) -
                                                           text_.data());
        return cached;
    }

    // Position of the first CR before `limit`, else npos. Only one before the next LF can end
    // the line, so a text without CRs is never searched to its end for one.
    std::size_t cr_before(std::size_t limit) const noexcept {
        const std::size_t stop = std::min(limit, text_.size());
        const void* const hit = std::memchr(text_.data() + pos_, '\r', stop - pos_);
        return hit == nullptr ? std::string_view::npos
                              : static_cast<std::size_t>(static_cast<const char*>(hit) - text_.data());
    }

    static constexpr std::size_t npos_unknown = std::string_view::npos - 1;
    std::string_view text_;
    std::size_t pos_ = 0;
    std::size_t number_ = 0;
    std::size_t next_lf_ = npos_unknown;
};

}  // namespace cubeflat_engine
