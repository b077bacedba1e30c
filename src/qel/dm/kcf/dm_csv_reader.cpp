/*
 * Turns a byte stream into CSV records with a four-state machine. next() draws single bytes
 * through get() and peek(), which call refill() when the buffer is used up, while take_plain_run()
 * copies stretches of ordinary bytes in bulk. The text of a record lies back to back in fields_;
 * end_field() checks each field as UTF-8 and stores its end in ends_, whereas its entry in lines_
 * is made earlier, when the field begins.
 */
#include "qel/dm/kcf/dm_csv_reader.h"

#include <algorithm>
#include <cstring>

namespace qel::dm::kcf {

namespace {

std::string position_text(uint64_t line, size_t column, const std::string& message) {
    std::string text = "line " + std::to_string(line);
    if (column > 0) text += ", column " + std::to_string(column);
    return text + ": " + message;
}

}  // namespace

dm_csv_error::dm_csv_error(uint64_t line, size_t column, const std::string& message)
    : std::runtime_error(position_text(line, column, message)),
      line_(line),
      column_(column),
      message_(message) {}

bool is_valid_utf8(std::string_view text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = p + text.size();
    // Most cells are ASCII: skip such bytes eight at a time.
    while (end - p >= 8) {
        uint64_t word;
        std::memcpy(&word, p, sizeof word);
        // The mask tests the top bit of all eight bytes at once. A hit leaves the word unread for
        // the loop below, which then goes on to the end of the text.
        if (word & 0x8080808080808080ULL) break;
        p += 8;
    }
    while (p < end) {
        const unsigned char c = *p;
        if (c < 0x80) {
            ++p;
            continue;
        }
        size_t length;
        uint32_t code;
        uint32_t minimum;
        if ((c & 0xE0) == 0xC0) {
            length = 2, code = c & 0x1F, minimum = 0x80;
        } else if ((c & 0xF0) == 0xE0) {
            length = 3, code = c & 0x0F, minimum = 0x800;
        } else if ((c & 0xF8) == 0xF0) {
            length = 4, code = c & 0x07, minimum = 0x10000;
        } else {
            return false;
        }
        // Checked before the continuation bytes are read, so a sequence cut off by the end of the
        // text fails without a read beyond it.
        if (static_cast<size_t>(end - p) < length) return false;
        for (size_t i = 1; i < length; ++i) {
            if ((p[i] & 0xC0) != 0x80) return false;
            code = (code << 6) | (p[i] & 0x3F);
        }
        // minimum is the smallest code that needs this many bytes: C0 80 decodes to 0, below 0x80,
        // and is refused as overlong. E2 82 AC gives 0x2, then 0x82, then 0x20AC, which is at
        // least 0x800 and passes.
        if (code < minimum || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
        p += length;
    }
    return true;
}

// The lower bound of 4 leaves room for a whole byte-order mark in the first fill, where next()
// looks for it.
dm_csv_reader::dm_csv_reader(std::istream& in, size_t buffer_size)
    : in_(in), buffer_size_(std::max<size_t>(buffer_size, 4)) {
    buffer_.reset(new char[buffer_size_]);
}

bool dm_csv_reader::refill() {
    if (!in_.rdbuf()) return false;
    // Reading goes straight to the stream buffer, so the stream's own eof and fail flags do not
    // change. The old content is overwritten, which is why callers refill only once pos_ has
    // reached end_.
    const std::streamsize got =
        in_.rdbuf()->sgetn(buffer_.get(), static_cast<std::streamsize>(buffer_size_));
    pos_ = 0;
    end_ = got > 0 ? static_cast<size_t>(got) : 0;
    return end_ > 0;
}

void dm_csv_reader::take_plain_run(bool quoted) {
    const char* begin = buffer_.get() + pos_;
    const char* end = buffer_.get() + end_;
    const char* stop = begin;
    if (quoted) {
        while (stop < end && *stop != '"') ++stop;
        // Counts the line breaks inside the run only; next() counts the one it took itself just
        // before the call.
        line_ += static_cast<uint64_t>(std::count(begin, stop, '\n'));
    } else {
        while (stop < end && *stop != ',' && *stop != '\n' && *stop != '\r' && *stop != '"') ++stop;
    }
    // The run may stop merely because the buffer ends. The state is kept, so the next get()
    // refills and the field goes on.
    fields_.append(begin, stop);
    pos_ += static_cast<size_t>(stop - begin);
    consumed_ += static_cast<uint64_t>(stop - begin);
}

void dm_csv_reader::end_field() {
    const size_t begin = ends_.empty() ? 0 : ends_.back();
    const std::string_view text(fields_.data() + begin, fields_.size() - begin);
    if (!is_valid_utf8(text)) {
        // The field is not in ends_ yet, hence size() + 1 is its 1-based number.
        throw dm_csv_error(lines_.back(), ends_.size() + 1, "text is not UTF-8");
    }
    ends_.push_back(fields_.size());
}

bool dm_csv_reader::next() {
    fields_.clear();
    ends_.clear();
    lines_.clear();
    blank_ = false;
    if (at_start_) {
        at_start_ = false;
        // peek() must come first: it fills the buffer and leaves pos_ at 0, which makes the fixed
        // indexes 1 and 2 the bytes that follow.
        if (peek() == 0xEF && end_ - pos_ >= 3 && static_cast<unsigned char>(buffer_[1]) == 0xBB &&
            static_cast<unsigned char>(buffer_[2]) == 0xBF) {
            pos_ += 3;
            consumed_ += 3;
        }
    }
    // Tested before a field is started, so a line break at the very end of the input does not
    // produce one more empty record.
    if (peek() < 0) return false;

    enum { field_start, unquoted, quoted, after_quote } state = field_start;
    bool record_has_bytes = false;
    lines_.push_back(line_);
    for (;;) {
        const int c = get();
        switch (state) {
            case field_start:
            case unquoted:
                if (c == ',') {
                    end_field();
                    lines_.push_back(line_);
                    state = field_start;
                    record_has_bytes = true;
                } else if (c == '\n' || c == '\r' || c < 0) {
                    // peek() can refill, so a CR LF pair split between two buffers still counts as
                    // one line break.
                    if (c == '\r' && peek() == '\n') get();
                    if (c >= 0) ++line_;
                    end_field();
                    // A record of just "" has set record_has_bytes at its opening quote and is
                    // therefore not blank.
                    blank_ = !record_has_bytes;
                    return true;
                } else if (c == '"') {
                    if (state == unquoted) {
                        throw dm_csv_error(line_, ends_.size() + 1,
                                           "double quote inside an unquoted field");
                    }
                    state = quoted;
                    record_has_bytes = true;
                } else {
                    fields_.push_back(static_cast<char>(c));
                    take_plain_run(false);
                    state = unquoted;
                    record_has_bytes = true;
                }
                break;
            case quoted:
                if (c == '"') {
                    state = after_quote;
                } else if (c < 0) {
                    throw dm_csv_error(lines_.back(), ends_.size() + 1,
                                       "quoted field is not closed");
                } else {
                    if (c == '\n') ++line_;
                    fields_.push_back(static_cast<char>(c));
                    take_plain_run(true);
                }
                break;
            case after_quote:
                // A second quote right after the first stands for one quote character, and the
                // field goes on: "a""b" yields a"b.
                if (c == '"') {
                    fields_.push_back('"');
                    state = quoted;
                } else if (c == ',' || c == '\n' || c == '\r' || c < 0) {
                    // Same ending as an unquoted field.
                    if (c == ',') {
                        end_field();
                        lines_.push_back(line_);
                        state = field_start;
                    } else {
                        // blank_ keeps the false set at the top, because a record that ends here
                        // held at least a pair of quotes.
                        if (c == '\r' && peek() == '\n') get();
                        if (c >= 0) ++line_;
                        end_field();
                        return true;
                    }
                } else {
                    throw dm_csv_error(line_, ends_.size() + 1,
                                       "unexpected character after a closing double quote");
                }
                break;
        }
    }
}

}  // namespace qel::dm::kcf
