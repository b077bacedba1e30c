#include "qel/dm/kcf/dm_kcf_file_meta_info.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "qel/dm/util/dm_exception.h"
#include "qel/dm/util/dm_log.h"
#include "qel/dm/util/dm_mmf.h"

namespace qel::dm::kcf {

namespace {

// A name takes at least its terminator.
constexpr uint64_t min_name_size = 1;
// Bytes read at a time; one read holds the whole header of an ordinary file.
constexpr size_t header_chunk = 16384;

// Sequential access to the header through a buffer filled with plain reads. The caller checks
// every fixed-size field against the file size before reading it.
class header_cursor {
  public:
    explicit header_cursor(util::dm_mmf& mmf) : m_mmf(mmf) {}

    int32_t read_int32(uint64_t offset) {
        int32_t v = 0;
        std::memcpy(&v, bytes(offset, sizeof v), sizeof v);
        return v;
    }

    // The text at offset up to 0x0A or 0x00, converted; returns its length plus the terminator.
    uint64_t read_text(uint64_t offset, std::string& out) {
        std::string raw;
        uint64_t at = offset;
        for (;;) {
            if (at >= m_mmf.get_file_size()) {
                throw util::dm_mmf::invalid_file(
                    m_mmf.get_file_name(),
                    "reason=name without terminator offset=" + std::to_string(offset));
            }
            fill(at, 1);
            const char* p = m_buffer.data() + (at - m_start);
            const size_t n = static_cast<size_t>(m_start + m_buffer.size() - at);
            size_t k = 0;
            while (k < n && p[k] != kcf_text_end && p[k] != kcf_text_end_alt) ++k;
            raw.append(p, k);
            at += k;
            if (k < n) break;
        }
        util::dm_mmf::decode_text(raw.data(), raw.size(), out);
        return at - offset + 1;
    }

  private:
    const char* bytes(uint64_t offset, size_t n) {
        fill(offset, n);
        return m_buffer.data() + (offset - m_start);
    }

    // Makes the buffer hold [offset, offset + n); n bytes must exist in the file.
    void fill(uint64_t offset, size_t n) {
        if (offset >= m_start && offset + n <= m_start + m_buffer.size()) return;
        const uint64_t left = m_mmf.get_file_size() - offset;
        const size_t want =
            static_cast<size_t>(std::min<uint64_t>(left, std::max(header_chunk, n)));
        m_buffer.resize(want);
        const size_t got = m_mmf.read_at(offset, m_buffer.data(), want);
        m_buffer.resize(got);
        m_start = offset;
        if (got < n) {
            // The file shrank since it was measured.
            throw util::dm_mmf::invalid_file(m_mmf.get_file_name(),
                                             "reason=header beyond end of file");
        }
    }

    util::dm_mmf& m_mmf;
    std::string m_buffer;
    uint64_t m_start = 0;
};

}  // namespace

dm_kcf_file_meta_info::dm_kcf_file_meta_info(const std::string& path, util::dm_mmf& mmf)
    : m_path(path), m_file_size(mmf.get_file_size()) {
    if (m_file_size == 0) {
        util::raise_logged(util::DM_RPC_FILEPATH_IS_INVALID, "invalid ", "filepath:" + path);
    }
    if (m_file_size < kcf_header_count_size) {
        throw util::dm_mmf::invalid_file(path, "reason=truncated header");
    }
    header_cursor header(mmf);
    // Values are at most 2^31, so none of the products below can overflow 64 bits.
    const int32_t nc = header.read_int32(0);
    const int32_t nr = header.read_int32(4);
    if (nc < 0 || nr < 0) {
        throw util::dm_mmf::invalid_file(
            path,
            "reason=negative count columns=" + std::to_string(nc) + " rows=" + std::to_string(nr));
    }
    const uint64_t min_header = kcf_header_count_size +
                                static_cast<uint64_t>(nc) * (kcf_type_code_size + min_name_size) +
                                row_format_word_size;
    if (min_header > m_file_size) {
        throw util::dm_mmf::invalid_file(
            path, "reason=header beyond end of file columns=" + std::to_string(nc));
    }
    m_column_num = static_cast<size_t>(nc);
    m_row_num = static_cast<size_t>(nr);

    // The vectors grow as entries are read (nothing is reserved from the announced count), so a
    // header that announces more than its file holds fails before it costs memory.
    for (size_t i = 0; i < m_column_num; ++i) {
        const int32_t code = header.read_int32(kcf_header_count_size + kcf_type_code_size * i);
        table::dm_column_type_t type{};
        uint64_t cell_size = 0;
        if (!kcf_column_type(code, type, cell_size)) {
            throw util::dm_mmf::invalid_file(path,
                                             "reason=unknown type code=" + std::to_string(code) +
                                                 " column=" + std::to_string(i));
        }
        m_column_offsets.push_back(m_record_size);
        m_record_size += cell_size;
        m_column_types.push_back(type);
    }

    uint64_t offset = kcf_header_count_size + kcf_type_code_size * m_column_num;
    std::string name;
    for (size_t i = 0; i < m_column_num; ++i) {
        offset += header.read_text(offset, name);
        m_column_names.push_back(std::move(name));
    }

    if (offset + row_format_word_size > m_file_size) {
        throw util::dm_mmf::invalid_file(path, "reason=row format word beyond end of file");
    }
    m_row_offset = offset + row_format_word_size;
    if (m_record_size != 0 && m_row_num > (m_file_size - m_row_offset) / m_record_size) {
        throw util::dm_mmf::invalid_file(
            path, "reason=rows beyond end of file rows=" + std::to_string(m_row_num));
    }
    m_dictionary_offset = m_row_offset + m_row_num * m_record_size;

    mmf.unmap_view();
    mmf.close_map_handle();
    mmf.close_file_handle();
}

}  // namespace qel::dm::kcf
