// dm_csv_reader: reads CSV records (RFC 4180) from a byte stream, one record at a time.
//
// Fields are separated by ",", records end at CR LF, LF or a lone CR. A field that begins with a
// double quote is quoted: it runs to the next lone double quote, may hold commas and line breaks,
// and writes a double quote as two; the closing quote must be followed by a comma, a line break or
// the end of the input. A double quote inside an unquoted field, an unterminated quoted field and
// bytes that are not UTF-8 are errors. A UTF-8 byte-order mark at the start is skipped. A line
// with no bytes at all is a record of one empty field (is_blank() tells it apart from "").
//
// Errors are dm_csv_error, carrying the line (1-based, the line on which the field begins) and the
// column (the 1-based field number of the record).
//
// Memory: one record at a time; field views stay valid until the next call of next().
//
// Thread safety: none; one reader belongs to one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <istream>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace qel::dm::kcf {

class dm_csv_error : public std::runtime_error {
  public:
    // what() is "line <line>, column <column>: <message>" (column 0 is left out).
    dm_csv_error(uint64_t line, size_t column, const std::string& message);
    uint64_t line() const { return line_; }
    size_t column() const { return column_; }
    const std::string& message() const { return message_; }

  private:
    uint64_t line_;
    size_t column_;
    std::string message_;
};

// True when text is well-formed UTF-8 (no overlong forms, surrogates or values above U+10FFFF).
bool is_valid_utf8(std::string_view text);

class dm_csv_reader {
  public:
    // buffer_size: bytes read from `in` at a time (at least 4).
    explicit dm_csv_reader(std::istream& in, size_t buffer_size = 1 << 20);

    // Reads the next record; false at the end of the input.
    bool next();

    size_t field_count() const { return ends_.size(); }
    std::string_view field(size_t index) const {
        const size_t begin = index == 0 ? 0 : ends_[index - 1];
        return std::string_view(fields_.data() + begin, ends_[index] - begin);
    }
    // The line on which field index of the current record begins.
    uint64_t field_line(size_t index) const { return lines_[index]; }
    // The line on which the current record begins.
    uint64_t record_line() const { return lines_.empty() ? line_ : lines_.front(); }
    // The record was a line without any byte.
    bool is_blank() const { return blank_; }
    // Bytes of the input consumed so far (for progress reports).
    uint64_t bytes_consumed() const { return consumed_; }

  private:
    // The next byte, or -1 at the end of the input.
    int get() {
        if (pos_ == end_ && !refill()) return -1;
        ++consumed_;
        return static_cast<unsigned char>(buffer_[pos_++]);
    }
    int peek() {
        if (pos_ == end_ && !refill()) return -1;
        return static_cast<unsigned char>(buffer_[pos_]);
    }
    bool refill();
    // Appends the bytes that follow in the buffer up to the next byte that ends or quotes a field
    // (a double quote, for a quoted field), so that ordinary bytes are not taken one by one.
    void take_plain_run(bool quoted);
    void end_field();

    std::istream& in_;
    std::unique_ptr<char[]> buffer_;
    size_t buffer_size_;
    size_t pos_ = 0;
    size_t end_ = 0;
    uint64_t consumed_ = 0;
    uint64_t line_ = 1;
    bool at_start_ = true;

    std::string fields_;           // the current record's fields, back to back
    std::vector<size_t> ends_;     // end offset of each field in fields_
    std::vector<uint64_t> lines_;  // line on which each field begins
    bool blank_ = false;
};

}  // namespace qel::dm::kcf
