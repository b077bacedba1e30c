// import_typed_stream: reads the typed column stream (see the header) and hands its columns and
// chunks to dm_typed_columns_writer.
#include "qel/dm/kcf/dm_kcf_typed_stream.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace qel::dm::kcf {

namespace {

constexpr char kMagic[8] = {'D', 'M', 'K', 'C', 'F', 'T', 'S', '1'};
constexpr uint32_t kMaxColumns = 1 << 16;
// Bounds what one chunk can make the reader hold: at 8 bytes a cell, 1048576 rows come to 8 MiB
// per column. It also keeps rows + 7 far from wrapping in 32 bits where the validity size is
// worked out.
constexpr uint32_t kMaxChunkRows = 1 << 20;
constexpr uint32_t kMaxTextBytes = 1 << 26;
constexpr size_t kReadPiece = 1 << 16;

// Reads exact byte counts from the stream; allocations grow only with the bytes that arrived.
class stream_reader {
  public:
    // Keeps a reference, so the read function must outlive the reader.
    explicit stream_reader(const dm_typed_stream_read& read) : read_(read) {}

    void bytes(void* out, size_t n) {
        char* to = static_cast<char*>(out);
        // One read may deliver fewer bytes than asked for, as a pipe does, so the loop goes on
        // until n bytes are there. With n == 0 nothing is read, so an empty text at the very end
        // of the stream is no error.
        while (n > 0) {
            const size_t got = read_(to, n);
            if (got == 0) throw dm_typed_stream_error("the stream ends early");
            to += got;
            n -= got;
        }
    }
    // Appends n bytes to out, in pieces.
    void append(std::string& out, size_t n) {
        // Growing piece by piece means a wrong length costs at most one piece beyond what arrived
        // before bytes() throws. 150000 bytes come as 65536, 65536 and 18928.
        while (n > 0) {
            const size_t piece = std::min(n, kReadPiece);
            const size_t at = out.size();
            out.resize(at + piece);
            bytes(out.data() + at, piece);
            n -= piece;
        }
    }
    uint8_t u8() {
        uint8_t v;
        bytes(&v, 1);
        return v;
    }
    uint32_t u32() {
        unsigned char b[4];
        bytes(b, 4);
        // Built by shifts, so the host's byte order does not matter: the bytes 1, 2, 0, 0 give 1 +
        // 2 * 256 = 513.
        return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
    }
    uint64_t u64() {
        // The low half needs its own statement: within one expression the order of the two u32()
        // calls would be unspecified, and the halves could be swapped.
        const uint64_t low = u32();
        return low | uint64_t(u32()) << 32;
    }
    std::string text(const char* what) {
        const uint32_t n = u32();
        if (n > kMaxTextBytes) throw dm_typed_stream_error(std::string(what) + " too long");
        std::string out;
        append(out, n);
        return out;
    }

  private:
    const dm_typed_stream_read& read_;
};

std::vector<std::string> read_entries(stream_reader& in) {
    std::vector<std::string> entries;
    const uint32_t count = in.u32();
    // No reserve(count): the count is unchecked, and a huge one must run into the end of the
    // stream rather than allocate up front.
    for (uint32_t i = 0; i < count; ++i) entries.push_back(in.text("a text"));
    return entries;
}

dm_iso_time_form read_time_form(stream_reader& in, const std::string& name) {
    dm_iso_time_form form;
    const uint8_t time_of_day = in.u8();
    const uint8_t digits = in.u8();
    const char separator = static_cast<char>(in.u8());
    form.zone = in.text("a zone");
    // Fraction digits need seconds: time_of_day 2 with 3 digits passes, 1 with 3 is refused. The
    // check comes before the cast below, so the enum only gets 0 to 2.
    if (time_of_day > 2 || digits > kMaxFractionDigits || (digits > 0 && time_of_day != 2) ||
        (separator != 'T' && separator != ' ') || (form.zone != "" && form.zone != "Z")) {
        throw dm_typed_stream_error("column \"" + name + "\": bad time form");
    }
    form.time_of_day = static_cast<dm_time_of_day>(time_of_day);
    form.fraction_digits = digits;
    form.separator = separator;
    return form;
}

// One chunk's validity bits and cells of a column, as they came.
struct chunk_column {
    std::string validity;
    std::string cells;
};

}  // namespace

dm_typed_stream_result import_typed_stream(const dm_typed_stream_read& read,
                                           const std::string& kcf_path,
                                           const dm_typed_stream_options& options) {
    stream_reader in(read);
    char magic[sizeof kMagic];
    in.bytes(magic, sizeof magic);
    if (std::memcmp(magic, kMagic, sizeof magic) != 0) {
        throw dm_typed_stream_error("not a typed column stream");
    }
    const uint32_t column_num = in.u32();
    if (column_num == 0 || column_num > kMaxColumns) {
        throw dm_typed_stream_error("bad column count " + std::to_string(column_num));
    }
    // Takes the row count, which follows the column count in the stream. From here on an exception
    // destroys the writer, which removes the output if it was already opened.
    dm_typed_columns_writer writer(in.u64(), kcf_path, options);

    for (uint32_t c = 0; c < column_num; ++c) {
        dm_typed_column column;
        column.name = in.text("a column name");
        const uint8_t kind = in.u8();
        // The enum's underlying type is uint8_t, so it can hold an unknown byte, which then
        // reaches the default case.
        column.kind = static_cast<dm_typed_stream_kind>(kind);
        switch (column.kind) {
            case dm_typed_stream_kind::int_cells:
            case dm_typed_stream_kind::real_cells:
                break;
            case dm_typed_stream_kind::time_cells:
                column.form = read_time_form(in, column.name);
                break;
            case dm_typed_stream_kind::category_cells:
                column.entries = read_entries(in);
                break;
            case dm_typed_stream_kind::maybe_time_texts:
                column.entries = read_entries(in);
                column.forced_time = in.u8() != 0;
                break;
            default:
                throw dm_typed_stream_error("column \"" + column.name + "\": unknown kind " +
                                            std::to_string(kind));
        }
        writer.add_column(std::move(column));
    }

    writer.open();
    // Both vectors live outside the loop because cells points into the strings of chunk, which are
    // refilled for each chunk.
    std::vector<chunk_column> chunk(column_num);
    std::vector<dm_typed_cells> cells(column_num);
    for (;;) {
        const uint32_t rows = in.u32();
        if (rows == 0) break;
        // With 5 rows announced, chunks of 3 and 3 fail at the second, as only 2 are left. Too few
        // rows are found by finish().
        if (rows > kMaxChunkRows || rows > writer.rows_left()) {
            throw dm_typed_stream_error("more rows than the header counts");
        }
        for (uint32_t c = 0; c < column_num; ++c) {
            chunk_column& column = chunk[c];
            const bool has_validity = in.u8() != 0;
            column.validity.clear();
            column.cells.clear();
            // Rounded up to whole bytes: 10 rows take 17 / 8 = 2 bytes.
            if (has_validity) in.append(column.validity, (rows + 7) / 8);
            in.append(column.cells, size_t(rows) * writer.cell_bytes(c));
            // Pointers are taken only after the appends, since growing a string can move its
            // bytes.
            cells[c].validity = has_validity
                                    ? reinterpret_cast<const unsigned char*>(column.validity.data())
                                    : nullptr;
            cells[c].cells = column.cells.data();
        }
        writer.write_chunk(rows, cells.data());
    }
    return writer.finish();
}

}  // namespace qel::dm::kcf
