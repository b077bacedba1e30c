// The data of the engine benchmarks: 10,000,000 rows of an int column "i", a real column "d" and
// a category column "c" with 100 texts, from a fixed formula (no random generator, so that other
// programs can rebuild the same rows; bench/peer reads the CSV written by write_csv).
//
//   h(r, k)  = (uint32)(r * k)                            (32-bit wrap-around)
//   i        = missing when r % 97 == 0, else h(r, 0x9E3779B1) % 100000 - 50000
//   d        = missing when r % 101 == 0, else (h(r, 0x85EBCA6B) % 1000000) / 8.0 - 50000.0
//   c        = "item-" + three digits of h(r, 0xC2B2AE35) % 100 + "-" + ("xy", "yz", "zx")[id % 3]
//
// The column file is written once with the column-file writer into a cache folder under the
// temporary directory and reused by later runs.
#pragma once

#include <fcntl.h>
#include <omp.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "qel/dm/kcf/dm_kcf_file.h"
#include "qel/dm/kcf/dm_kcf_file_writer.h"
#include "qel/dm/processor/dm_parallel.h"
#include "qel/dm/processor/dm_ref_table.h"
#include "qel/dm/table/dm_column_type.h"
#include "qel/dm/volatile_data/dm_volatile_table.h"

namespace qel::dm::bench {

constexpr size_t engine_rows = 10000000;
constexpr size_t engine_categories = 100;

inline uint32_t engine_hash(size_t r, uint32_t k) {
    return static_cast<uint32_t>(r) * k;
}

inline bool engine_int(size_t r, int64_t& v) {
    v = static_cast<int64_t>(engine_hash(r, 0x9E3779B1u) % 100000) - 50000;
    return r % 97 != 0;
}

inline bool engine_real(size_t r, double& v) {
    v = static_cast<double>(engine_hash(r, 0x85EBCA6Bu) % 1000000) / 8.0 - 50000.0;
    return r % 101 != 0;
}

inline std::string engine_text(unsigned id) {
    static const char* const tails[] = {"xy", "yz", "zx"};
    char buf[32];
    std::snprintf(buf, sizeof buf, "item-%03u-%s", id, tails[id % 3]);
    return buf;
}

inline unsigned engine_category(size_t r) {
    return engine_hash(r, 0xC2B2AE35u) % 100;
}

// The first `rows` rows of the engine table as a column file named `name` in the benchmarks'
// cache folder (${TMPDIR:-/tmp}/dm_bench_cache), written on first use.
inline std::string cached_engine_file(size_t rows, const std::string& name) {
    const std::filesystem::path dir = std::filesystem::temp_directory_path() / "dm_bench_cache";
    std::filesystem::create_directories(dir);
    const std::string file = (dir / name).string();
    if (std::filesystem::exists(file)) return file;
    volatile_data::dm_volatile_table t;
    t.add_column(table::int_t, "i");
    t.add_column(table::double_t, "d");
    t.add_column(table::category_t, "c");
    auto& ci = *t.get_column(0);
    auto& cd = *t.get_column(1);
    auto& cc = *t.get_column(2);
    std::string texts[engine_categories];
    for (unsigned k = 0; k < engine_categories; ++k) texts[k] = engine_text(k);
    for (size_t r = 0; r < rows; ++r) {
        int64_t i = 0;
        double d = 0;
        ci.append_int(engine_int(r, i) ? i : volatile_data::dm_volatile_column::kMissingInt);
        cd.append_double(engine_real(r, d) ? d : -std::numeric_limits<double>::infinity());
        cc.append_category(texts[engine_category(r)]);
    }
    const std::string partial = file + ".part." + std::to_string(::getpid());
    kcf::dm_kcf_file_writer().write(partial, t);
    std::filesystem::rename(partial, file);
    return file;
}

// The 10M-row column file, written on first use.
inline const std::string& engine_file() {
    static const std::string path = cached_engine_file(engine_rows, "engines_10m_v1.kcf");
    return path;
}

// The cells of one column of the engine file straight from a mapping of the whole file (mapped
// once): the baselines' raw pointer scans.
struct raw_column {
    const char* p = nullptr;
    uint64_t stride = 0;
};

inline raw_column engine_raw(size_t col) {
    static const char* base = [] {
        const std::string& path = engine_file();
        const int fd = ::open(path.c_str(), O_RDONLY);
        const size_t size = std::filesystem::file_size(path);
        void* m = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
        ::close(fd);
        if (m == MAP_FAILED) std::abort();
        return static_cast<const char*>(m);
    }();
    kcf::dm_kcf_file file(engine_file());
    const auto& meta = file.get_meta_info();
    return {base + meta.get_row_offset() + meta.get_column_offsets()[col], meta.get_record_size()};
}

inline processor::dm_table_opener engine_opener() {
    const std::string path = engine_file();
    return [path]() -> std::unique_ptr<table::dm_table> {
        return std::make_unique<processor::dm_ref_table>(std::make_unique<kcf::dm_kcf_file>(path));
    };
}

// A table that forwards to a table opened once and kept (warm mapping), so that a benchmark can
// separate the engine's own work from the cost of mapping the file afresh on every call.
class dm_borrowed_table : public table::dm_table {
  public:
    explicit dm_borrowed_table(table::dm_table& t) : m_t(t) {}
    size_t get_row_num() const override { return m_t.get_row_num(); }
    size_t get_column_num() const override { return m_t.get_column_num(); }
    table::dm_column_type_t get_column_type(size_t c) const override {
        return m_t.get_column_type(c);
    }
    bool has_aux_names() const override { return false; }
    bool get_aux_name(size_t, std::string&) const override { return false; }
    bool has_column_names() const override { return m_t.has_column_names(); }
    bool get_column_name(size_t c, std::string& o) const override {
        return m_t.get_column_name(c, o);
    }
    size_t get_column_index(const std::string& n) const override { return m_t.get_column_index(n); }
    bool get_int(size_t r, size_t c, int64_t& o) override { return m_t.get_int(r, c, o); }
    bool get_double(size_t r, size_t c, double& o) override { return m_t.get_double(r, c, o); }
    bool get_string(size_t r, size_t c, std::string& o) override { return m_t.get_string(r, c, o); }
    bool get_category_value(size_t r, size_t c, std::string& o) override {
        return m_t.get_category_value(r, c, o);
    }
    size_t get_category_num(size_t c) override { return m_t.get_category_num(c); }
    bool get_category_id(size_t r, size_t c, int& o) override {
        return m_t.get_category_id(r, c, o);
    }
    bool get_category_id_value(size_t c, int id, std::string& o) override {
        return m_t.get_category_id_value(c, id, o);
    }
    bool get_bool(size_t r, size_t c, bool& o) override { return m_t.get_bool(r, c, o); }
    bool get_timestamp(size_t r, size_t c, int64_t& o) override {
        return m_t.get_timestamp(r, c, o);
    }
    bool get_binary_uri_value(size_t r, size_t c, std::string& o) override {
        return m_t.get_binary_uri_value(r, c, o);
    }
    size_t read_int32_run(size_t c, size_t f, size_t n, int32_t* o, uint8_t* p) override {
        return m_t.read_int32_run(c, f, n, o, p);
    }
    size_t read_int64_run(size_t c, size_t f, size_t n, int64_t* o, uint8_t* p) override {
        return m_t.read_int64_run(c, f, n, o, p);
    }
    size_t read_double_run(size_t c, size_t f, size_t n, double* o, uint8_t* p) override {
        return m_t.read_double_run(c, f, n, o, p);
    }
    void read_category_id_run(size_t c, size_t f, size_t n, int32_t* o) override {
        m_t.read_category_id_run(c, f, n, o);
    }
    size_t read_int64_at(size_t c, const size_t* r, size_t n, int64_t* o, uint8_t* p) override {
        return m_t.read_int64_at(c, r, n, o, p);
    }
    size_t read_double_at(size_t c, const size_t* r, size_t n, double* o, uint8_t* p) override {
        return m_t.read_double_at(c, r, n, o, p);
    }
    void read_category_id_at(size_t c, const size_t* r, size_t n, int32_t* o) override {
        m_t.read_category_id_at(c, r, n, o);
    }

  private:
    table::dm_table& m_t;
};

// Tables kept open, one per OpenMP thread number (up to 8), handed out as borrowed tables.
inline processor::dm_table_opener warm_engine_opener() {
    static std::vector<std::unique_ptr<table::dm_table>> tables = [] {
        std::vector<std::unique_ptr<table::dm_table>> v;
        for (int k = 0; k < 9; ++k) v.push_back(engine_opener()());
        return v;
    }();
    return []() -> std::unique_ptr<table::dm_table> {
        // Thread k of a region uses table k; the calling thread's own extra table is the last.
        const int k = omp_in_parallel() ? omp_get_thread_num() : 8;
        return std::make_unique<dm_borrowed_table>(*tables[static_cast<size_t>(k)]);
    };
}

// The same rows as CSV (header "i,d,c"; a missing value is an empty field).
inline void write_csv(const std::string& path) {
    const std::filesystem::path parent = std::filesystem::path(path).parent_path();
    if (!parent.empty()) std::filesystem::create_directories(parent);
    FILE* out = std::fopen(path.c_str(), "w");
    if (!out) throw std::runtime_error("cannot write " + path);
    std::fputs("i,d,c\n", out);
    std::string texts[engine_categories];
    for (unsigned k = 0; k < engine_categories; ++k) texts[k] = engine_text(k);
    for (size_t r = 0; r < engine_rows; ++r) {
        int64_t i = 0;
        double d = 0;
        if (engine_int(r, i)) std::fprintf(out, "%lld", static_cast<long long>(i));
        std::fputc(',', out);
        if (engine_real(r, d)) std::fprintf(out, "%.17g", d);
        std::fputc(',', out);
        std::fputs(texts[engine_category(r)].c_str(), out);
        std::fputc('\n', out);
    }
    std::fclose(out);
}

}  // namespace qel::dm::bench
