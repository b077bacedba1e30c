#include "qel/dm/util/dm_mmf.h"

#include <algorithm>
#include <cstdint>

#include "qel/dm/util/dm_file_util.h"
#include "qel/dm/util/dm_log.h"
#include "qel/dm/util/dm_log_text.h"
#include "qel/dm/util/dm_shift_jis.h"

namespace qel::dm::util {

namespace {

constexpr uint64_t large_file_unit_base = 100000000;

uint64_t round_up(uint64_t value, uint64_t granularity) {
    return (value + granularity - 1) / granularity * granularity;
}

bool is_double_byte_lead(unsigned char c) {
    return (c >= 0x81 && c <= 0x9F) || (c >= 0xA1 && c <= 0xFC);
}

}  // namespace

dm_mmf::dm_mmf(const std::string& path) : m_file_name(path) {
    m_file_size = util::get_file_size(path);
    // Only a regular file has a size that holds: a FIFO or device would block a reader or change
    // under the mapping.
    bool regular = false;
    if (!platform::identify_file(path, m_identity, regular) || !regular) {
        throw invalid_file(path, "reason=not a regular file");
    }
    platform::dm_file_mapping_services& sys = platform::file_mapping_services();
    m_granularity = sys.allocation_granularity();
    if (m_granularity == 0) m_granularity = 4096;
    const uint64_t available = sys.available_physical_memory();
    if (m_file_size <= UINT64_MAX / 2 && available > 2 * m_file_size) {
        m_unit = round_up(m_file_size, m_granularity);
    } else {
        m_unit = round_up(m_file_size / 5 + large_file_unit_base, m_granularity);
        if (m_unit > available) {
            const std::string text =
                "file size is too large: filesize=" + std::to_string(m_file_size) +
                " filename=" + log_text(path);
            raise_logged(DM_MMF_FAILED_CREATING_INSTANCE, "fail to prepare mmf: ", text);
        }
    }
    // An empty file has no byte to point at, but the window arithmetic must not divide by 0.
    if (m_unit == 0) m_unit = m_granularity;
}

dm_mmf::~dm_mmf() {
    unmap_view();
    close_map_handle();
    try {
        close_file_handle();
    } catch (const std::exception&) {
        // Already logged; a destructor must not fail.
    }
}

const char* dm_mmf::move_window(uint64_t offset, uint64_t& available) {
    if (offset >= m_file_size) {
        throw invalid_file(m_file_name,
                           "reason=offset beyond end of file offset=" + std::to_string(offset) +
                               " filesize=" + std::to_string(m_file_size));
    }
    // The window for offset starts at the largest multiple of the unit below it (0 up to one
    // unit), so a window always reaches at least one unit past any offset it serves.
    const uint64_t start = offset == 0 ? 0 : (offset - 1) / m_unit * m_unit;
    if (m_p_mapped_data == nullptr || start != m_window_start) map_window(start);
    available = m_window_start + m_window_size - offset;
    return m_p_mapped_data + (offset - m_window_start);
}

void dm_mmf::map_window(uint64_t start) {
    unmap_view();
    close_map_handle();
    m_window_start = start;
    m_window_size = std::min<uint64_t>(2 * m_unit, m_file_size - start);
    // Only a view of the whole file, of the size measured, is shared.
    const bool whole_file = start == 0 && m_window_size == m_file_size &&
                            m_identity.size == m_file_size &&
                            mapped_view_cache::wanted(m_file_size);
    if (whole_file) {
        if (std::shared_ptr<dm_mapped_view> view = mapped_view_cache::find(m_identity)) {
            m_view = std::move(view);
            m_map_handle = true;
            m_p_mapped_data = m_view->data();
            return;
        }
    }
    if (!is_file_open()) open_file();

    platform::dm_file_mapping_services& sys = platform::file_mapping_services();
    int error = 0;
    if (!sys.create_mapping(m_file_handle, m_window_start + m_window_size, error)) {
        const std::string text = "fail to CreateFileMapping(): error= " + std::to_string(error);
        raise_logged(DM_MMF_FAILED_CREATING_INSTANCE, "", text);
    }
    m_map_handle = true;

    const char* view = sys.map_view(m_file_handle, m_window_start, m_window_size, error);
    if (view == nullptr) {
        const std::string text =
            "fail to MapViewOfFile: filenmae=" + m_file_name + " error)=" + std::to_string(error);
        DM_LOG(error) << log_text(text);
        close_map_handle();
        throw dm_exception(DM_MMF_FAILED_CREATING_INSTANCE, text);
    }
    // A whole-file view is shared only when the descriptor mapped is the file that was measured
    // (the path may have been replaced in between). It keeps a descriptor of its own, to see when
    // the file is deleted.
    platform::dm_file_handle own = platform::invalid_file_handle;
    dm_file_identity mapped;
    if (whole_file && platform::identify_file(m_file_handle, mapped) && mapped == m_identity) {
        own = platform::duplicate_file_handle(m_file_handle);
    }
    m_view = std::make_shared<dm_mapped_view>(view, m_window_size, own);
    m_p_mapped_data = view;
    if (own != platform::invalid_file_handle) mapped_view_cache::insert(m_identity, m_view);
}

void dm_mmf::raise_damaged() {
    m_damaged = true;
    throw invalid_file(m_file_name, "reason=file was truncated while it was read filesize=" +
                                        std::to_string(m_file_size));
}

size_t dm_mmf::read_at(uint64_t offset, char* buffer, size_t length) {
    if (!is_file_open()) open_file();
    int error = 0;
    const int64_t n =
        platform::file_mapping_services().read_at(m_file_handle, offset, buffer, length, error);
    if (n < 0) {
        DM_LOG(error) << "fail to read file: filename=" << log_text(m_file_name)
                      << " error=" << error;
        throw dm_exception(DM_MMF_FAILED_READING_FILE, "error=" + std::to_string(error));
    }
    return static_cast<size_t>(n);
}

void dm_mmf::open_file() {
    int error = 0;
    m_file_handle = platform::file_mapping_services().open_for_reading(m_file_name, error);
    if (m_file_handle == platform::invalid_file_handle) {
        raise_logged(DM_MMF_FAILED_PREPARE_MEMORY_SPACE,
                     "fail to CreateFile: ", "filenmae=" + log_text(m_file_name));
    }
}

size_t dm_mmf::read_text(uint64_t offset, char stop, std::string& out) {
    uint64_t available = 0;
    const char* p = get_pointer(offset, available);
    size_t length = 0;
    while (length < available && p[length] != stop && p[length] != '\0') ++length;
    if (length == available) {
        throw invalid_file(m_file_name,
                           "reason=text without terminator offset=" + std::to_string(offset));
    }
    decode_text(p, length, out);
    check_intact();
    return length + 1;
}

void dm_mmf::decode_text(const char* bytes, size_t count, std::string& out) {
    for (size_t i = 0; i < count; ++i) {
        if (is_double_byte_lead(static_cast<unsigned char>(bytes[i]))) {
            shift_jis_to_utf8(bytes, count, out);
            return;
        }
    }
    out.assign(bytes, count);
}

dm_exception dm_mmf::invalid_file(const std::string& path, const std::string& reason) {
    DM_LOG(error) << "invalid column file: " << log_text(reason) << " filepath:" << log_text(path);
    return dm_exception(DM_RPC_FILEPATH_IS_INVALID, "filepath:" + path + " " + reason);
}

void dm_mmf::unmap_view() {
    if (m_p_mapped_data == nullptr) return;
    if (m_view->damaged()) m_damaged = true;
    m_view.reset();  // unregistered and unmapped by its last holder
    m_p_mapped_data = nullptr;
}

void dm_mmf::close_map_handle() {
    // Nothing to release on POSIX: the view itself holds the mapping.
    m_map_handle = false;
}

void dm_mmf::close_file_handle() {
    if (m_file_handle == platform::invalid_file_handle) return;
    int error = 0;
    const platform::dm_file_handle file = m_file_handle;
    // The descriptor is gone after close() whatever it reports, so it is never closed twice.
    m_file_handle = platform::invalid_file_handle;
    if (!platform::file_mapping_services().close_file(file, error)) {
        DM_LOG(error) << "fail to CloseHandle(m_file_handle): error= " << error;
        throw dm_exception(DM_MMF_FAILED_READING_FILE, "error=" + std::to_string(error));
    }
}

}  // namespace qel::dm::util
