// Full scans of a 10,000,000-row column file with an integer, a real and a category column:
// through the per-cell interface of dm_ref_table, through the bulk run reads, and as a raw loop
// over the same mapped bytes with a plain pointer (the limit of the machine); the bulk run reads
// again with the column copy cache on (a table opened per scan, as a request opens it: the first
// scan fills the copy, the later ones read it), beside a raw loop over a contiguous array of the
// column. Also the cost of
// opening a table, which happens once per request and per engine thread.
//
// The file is generated once per process by writing the bytes of the format directly, into a
// temporary folder that is removed at exit.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <boost/log/core.hpp>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "qel/dm/kcf/dm_kcf_column_copy.h"
#include "qel/dm/kcf/dm_kcf_file.h"
#include "qel/dm/persistent/dm_persistent_data_manager.h"
#include "qel/dm/processor/dm_ref_table.h"
#include "qel/dm/util/dm_mapped_view_cache.h"

namespace {

using qel::dm::kcf::dm_kcf_file;
using qel::dm::persistent::dm_persistent_data_manager;
using qel::dm::processor::dm_ref_table;

// The header stores this count as a 4-byte signed integer, so it must stay below 2^31. At 16 bytes
// a record the rows take 160,000,000 bytes.
constexpr size_t row_count = 10000000;
constexpr size_t category_count = 100;
// Records are packed with no padding: the int is at offset 0, the real at 4 and the category id at
// 12. The raw loops use these offsets as literals, so a change of layout must be made there and in
// the writer together.
constexpr size_t record_size = 16;  // int (4) + real (8) + category id (4)

// Filled once by the_file() and read-only afterwards. The path serves readers that open the file
// directly, the table_id those that go through the registry.
struct scan_file {
    std::filesystem::path dir;
    std::string path;
    // Bytes before the first record: 8 for the two counts, 12 for the three codes, 6 for the names
    // and 16 for the marker text, 42 in all.
    size_t row_offset = 0;
    std::string table_id;
};

void append(std::string& out, const void* p, size_t n) {
    out.append(static_cast<const char*>(p), n);
}

// The static is initialised on the first call, so one benchmark triggers the generation and the
// rest reuse the result. Callers fetch it before their timed loop, which keeps the writing of the
// file out of the measurements.
const scan_file& the_file() {
    static const scan_file file = [] {
        // Logging goes off for the whole process before any table is opened, so log output does
        // not count in the timings.
        boost::log::core::get()->set_logging_enabled(false);
        scan_file f;
        // mkdtemp replaces the six X characters in place, so it needs a writable buffer;
        // afterwards the pattern holds the real folder name.
        std::string pattern = (std::filesystem::temp_directory_path() / "dm_scan_XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        f.dir = pattern;
        f.path = (f.dir / "scan.kcf").string();

        std::string header;
        const int32_t nc = 3, nr = static_cast<int32_t>(row_count);
        // One code per column, in the same order as the names below and the fields of each record.
        const int32_t codes[] = {2, 3, 1};
        append(header, &nc, 4);
        append(header, &nr, 4);
        append(header, codes, sizeof codes);
        header += "i\nd\nc\nzor2005rowformat";
        f.row_offset = header.size();

        FILE* out = std::fopen(f.path.c_str(), "wb");
        if (!out) std::abort();
        std::fwrite(header.data(), 1, header.size(), out);
        // One block is 65,536 records, exactly 1 MiB, which keeps memory small and the number of
        // writes low.
        std::vector<char> block(record_size * 65536);
        // The row counter advances only in the inner loop. After 152 full blocks the last one
        // holds 38,528 records, which is why the write below uses n and not the block size.
        for (size_t r = 0; r < row_count;) {
            size_t n = 0;
            for (; n < 65536 && r < row_count; ++n, ++r) {
                char* rec = block.data() + n * record_size;
                // Rows 0, 97, 194 and so on get the smallest int32, far outside the ordinary range
                // of -50000 to 49999. Row 1, for example, gets -49999.
                const int32_t i = r % 97 == 0 ? std::numeric_limits<int32_t>::min()
                                              : static_cast<int32_t>(r % 100000) - 50000;
                // Rows divisible by 101 get negative infinity, the others half their row number,
                // so row 3 gets 1.5. Row 0 is special in both this column and the int column.
                const double d = r % 101 == 0 ? -std::numeric_limits<double>::infinity()
                                              : static_cast<double>(r) * 0.5;
                // 7 and 100 share no factor, so any 100 consecutive rows use each id once, in
                // scattered order: rows 0, 1 and 15 get 0, 7 and 5.
                const int32_t c = static_cast<int32_t>((r * 7) % category_count);
                std::memcpy(rec, &i, 4);
                std::memcpy(rec + 4, &d, 8);
                std::memcpy(rec + 12, &c, 4);
            }
            std::fwrite(block.data(), 1, n * record_size, out);
        }
        // The dictionary follows the last record: a line with the count, then one line per id,
        // such as "7,category 7".
        std::string dictionary = std::to_string(category_count) + "\n";
        for (size_t k = 0; k < category_count; ++k) {
            dictionary += std::to_string(k) + ",category " + std::to_string(k) + "\n";
        }
        std::fwrite(dictionary.data(), 1, dictionary.size(), out);
        // Closing flushes the buffered tail, so it has to come before anything opens or maps the
        // file.
        std::fclose(out);

        // The registry database lives in the same temporary folder and disappears with it. The
        // entry stored next is what lets the opening benchmarks find the table by id.
        dm_persistent_data_manager::initialize((f.dir / "persistent_data.db").string());
        dm_persistent_data_manager::store_table_data("scan", f.path, 10, true);
        f.table_id = "scan";

        // atexit takes a plain function pointer, so the lambda cannot capture the folder and reads
        // it from a static. That static is constructed before the handler is registered, so it is
        // destroyed only after the handler has run.
        static std::filesystem::path to_remove;
        to_remove = f.dir;
        std::atexit([] {
            // With an error code a failed removal is ignored; the throwing overload could end the
            // process with an exception during exit.
            std::error_code ec;
            std::filesystem::remove_all(to_remove, ec);
        });
        return f;
    }();
    return file;
}

// One opened table shared by the scan benchmarks (the mapping stays warm between them).
dm_ref_table& the_table() {
    // The argument calls the_file() first, so the file is complete before it is opened. The table
    // also finishes construction after the exit handler is registered, hence it is destroyed
    // before the folder is removed.
    static dm_ref_table table(std::make_unique<dm_kcf_file>(the_file().path));
    return table;
}

void set_items(benchmark::State& state) {
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * row_count));
    // Bytes count whole 16-byte records even where a loop uses 4 or 8 of them, so the rate tells
    // how fast the file is passed over, not how much column data is read.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * row_count * record_size));
}

// ---- per cell --------------------------------------------------------------------------------

void BM_percell_int(benchmark::State& state) {
    dm_ref_table& t = the_table();
    for (auto _ : state) {
        int64_t sum = 0, missing = 0;
        for (size_t r = 0; r < row_count; ++r) {
            int64_t v = 0;
            // A false result marks a cell without a value; it is counted instead of added.
            if (t.get_int(r, 0, v))
                sum += v;
            else
                ++missing;
        }
        // Without this use of the result the compiler could drop the whole loop.
        benchmark::DoNotOptimize(sum);
        benchmark::DoNotOptimize(missing);
    }
    set_items(state);
}

void BM_percell_double(benchmark::State& state) {
    dm_ref_table& t = the_table();
    for (auto _ : state) {
        double sum = 0;
        int64_t missing = 0;
        for (size_t r = 0; r < row_count; ++r) {
            double v = 0;
            if (t.get_double(r, 1, v))
                sum += v;
            else
                ++missing;
        }
        benchmark::DoNotOptimize(sum);
        benchmark::DoNotOptimize(missing);
    }
    set_items(state);
}

void BM_percell_category(benchmark::State& state) {
    dm_ref_table& t = the_table();
    for (auto _ : state) {
        int64_t sum = 0;
        for (size_t r = 0; r < row_count; ++r) {
            // The id restarts at 0 for each row, so a value from the previous row cannot be added
            // twice.
            int id = 0;
            t.get_category_id(r, 2, id);
            sum += id;
        }
        benchmark::DoNotOptimize(sum);
    }
    set_items(state);
}

// ---- bulk runs -------------------------------------------------------------------------------
// The argument is the number of rows per run. Short runs keep the buffer in the first-level cache
// while the strided reads stream through it; consumers sum with vectorised loops, which is what
// a contiguous typed buffer is for.

void BM_bulk_int(benchmark::State& state) {
    dm_ref_table& t = the_table();
    const size_t run_rows = static_cast<size_t>(state.range(0));
    std::vector<int32_t> buf(run_rows);
    for (auto _ : state) {
        int64_t sum = 0, missing = 0;
        for (size_t r = 0; r < row_count; r += run_rows) {
            // The last run may be short: with 4096 rows per run, 2441 full runs leave 1664 rows.
            const size_t n = std::min(run_rows, row_count - r);
            // With null for the flags, the returned count is the only information about missing
            // cells, and the sum below takes every slot of the buffer.
            missing += static_cast<int64_t>(t.read_int32_run(0, r, n, buf.data(), nullptr));
#pragma omp simd reduction(+ : sum)
            for (size_t k = 0; k < n; ++k) sum += buf[k];
        }
        benchmark::DoNotOptimize(sum);
        benchmark::DoNotOptimize(missing);
    }
    set_items(state);
}

void BM_bulk_int_with_flags(benchmark::State& state) {
    dm_ref_table& t = the_table();
    const size_t run_rows = static_cast<size_t>(state.range(0));
    std::vector<int32_t> buf(run_rows);
    std::vector<uint8_t> has(run_rows);
    for (auto _ : state) {
        int64_t sum = 0;
        for (size_t r = 0; r < row_count; r += run_rows) {
            const size_t n = std::min(run_rows, row_count - r);
            t.read_int32_run(0, r, n, buf.data(), has.data());
#pragma omp simd reduction(+ : sum)
            // A row whose flag is 0 adds 0 whatever its buffer slot holds. The select has no side
            // effects, so the loop can still be vectorised.
            for (size_t k = 0; k < n; ++k) sum += has[k] ? buf[k] : 0;
        }
        benchmark::DoNotOptimize(sum);
    }
    set_items(state);
}

void BM_bulk_double(benchmark::State& state) {
    dm_ref_table& t = the_table();
    const size_t run_rows = static_cast<size_t>(state.range(0));
    std::vector<double> buf(run_rows);
    for (auto _ : state) {
        double sum = 0;
        int64_t missing = 0;
        for (size_t r = 0; r < row_count; r += run_rows) {
            const size_t n = std::min(run_rows, row_count - r);
            missing += static_cast<int64_t>(t.read_double_run(1, r, n, buf.data(), nullptr));
#pragma omp simd reduction(+ : sum)
            // The reduction lets the compiler reorder the additions, which strict floating-point
            // rules would otherwise forbid.
            for (size_t k = 0; k < n; ++k) sum += buf[k];
        }
        benchmark::DoNotOptimize(sum);
        benchmark::DoNotOptimize(missing);
    }
    set_items(state);
}

void BM_bulk_category(benchmark::State& state) {
    dm_ref_table& t = the_table();
    const size_t run_rows = static_cast<size_t>(state.range(0));
    std::vector<int32_t> buf(run_rows);
    for (auto _ : state) {
        int64_t sum = 0;
        for (size_t r = 0; r < row_count; r += run_rows) {
            const size_t n = std::min(run_rows, row_count - r);
            t.read_category_id_run(2, r, n, buf.data());
#pragma omp simd reduction(+ : sum)
            for (size_t k = 0; k < n; ++k) sum += buf[k];
        }
        benchmark::DoNotOptimize(sum);
    }
    set_items(state);
}

// ---- bulk run reads with the column copy cache on -----------------------------------------------
// Each scan opens the table anew, as each request does; the first one fills the copies.

// As the server has them: the copies on, and the file's mapping kept between openings.
struct copy_cache_on {
    copy_cache_on() {
        qel::dm::kcf::column_copy_cache::set_limits(uint64_t{1} << 32, 0);
        qel::dm::util::mapped_view_cache::set_limits(uint64_t{1} << 32, 64, 0);
    }
    ~copy_cache_on() {
        qel::dm::kcf::column_copy_cache::set_limits(0, 0);
        qel::dm::util::mapped_view_cache::set_limits(0, 0, 0);
    }
};

// Sums column col through read(table, first, count, out) with the copies on.
template <class T, class Read>
void copied_scan(benchmark::State& state, Read read) {
    copy_cache_on on;
    std::vector<T> buf(256);
    for (auto _ : state) {
        dm_ref_table t(the_file().table_id);
        T sum = 0;
        for (size_t r = 0; r < row_count; r += 256) {
            const size_t n = std::min<size_t>(256, row_count - r);
            read(t, r, n, buf.data());
#pragma omp simd reduction(+ : sum)
            for (size_t k = 0; k < n; ++k) sum += buf[k];
        }
        benchmark::DoNotOptimize(sum);
    }
    set_items(state);
}

void BM_copied_int(benchmark::State& state) {
    copied_scan<int32_t>(state, [](dm_ref_table& t, size_t r, size_t n, int32_t* out) {
        t.read_int32_run(0, r, n, out, nullptr);
    });
}

// Not copied: a real cell is half of these 16-byte records, so the copy would save little.
void BM_copied_double(benchmark::State& state) {
    copied_scan<double>(state, [](dm_ref_table& t, size_t r, size_t n, double* out) {
        t.read_double_run(1, r, n, out, nullptr);
    });
}

// The floor of a copy: the same loop over a contiguous array of the integer column.
void BM_raw_contiguous_int(benchmark::State& state) {
    std::vector<int32_t> column(row_count);
    dm_ref_table& t = the_table();
    for (size_t r = 0; r < row_count; r += 4096) {
        t.read_int32_run(0, r, std::min<size_t>(4096, row_count - r), column.data() + r, nullptr);
    }
    for (auto _ : state) {
        int64_t sum = 0;
#pragma omp simd reduction(+ : sum)
        for (size_t r = 0; r < row_count; ++r) sum += column[r];
        benchmark::DoNotOptimize(sum);
    }
    set_items(state);
}

// ---- raw pointer over the same bytes ---------------------------------------------------------
// The same loops with the same freedom to vectorise, reading the mapped records directly.

struct raw_mapping {
    const char* rows = nullptr;
    raw_mapping() {
        const scan_file& f = the_file();
        const int fd = ::open(f.path.c_str(), O_RDONLY);
        const size_t size = std::filesystem::file_size(f.path);
        // The whole file is mapped from offset 0 because a mapping must start on a page boundary,
        // which byte 42 is not. If open failed, mmap fails on the bad descriptor and the check
        // below aborts. The mapping outlives the close.
        void* p = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
        ::close(fd);
        if (p == MAP_FAILED) std::abort();
        rows = static_cast<const char*>(p) + f.row_offset;
    }
};

const char* raw_rows() {
    // Mapped on the first call and kept until the process ends, so the returned pointer stays
    // valid for all raw loops.
    static raw_mapping m;
    return m.rows;
}

void BM_raw_int(benchmark::State& state) {
    const char* p = raw_rows();
    for (auto _ : state) {
        int64_t sum = 0;
#pragma omp simd reduction(+ : sum)
        for (size_t r = 0; r < row_count; ++r) {
            int32_t v;
            // Records start at byte 42, so the fields are not aligned for their types. memcpy
            // makes the read legal and normally compiles to a plain load.
            std::memcpy(&v, p + r * record_size, 4);
            sum += v;
        }
        benchmark::DoNotOptimize(sum);
    }
    set_items(state);
}

void BM_raw_double(benchmark::State& state) {
    const char* p = raw_rows();
    for (auto _ : state) {
        double sum = 0;
#pragma omp simd reduction(+ : sum)
        for (size_t r = 0; r < row_count; ++r) {
            double v;
            std::memcpy(&v, p + r * record_size + 4, 8);
            // Every value is added with no test for missing cells, so the infinite rows make the
            // sum negative infinity; only the speed matters here.
            sum += v;
        }
        benchmark::DoNotOptimize(sum);
    }
    set_items(state);
}

void BM_raw_category(benchmark::State& state) {
    const char* p = raw_rows();
    for (auto _ : state) {
        int64_t sum = 0;
#pragma omp simd reduction(+ : sum)
        for (size_t r = 0; r < row_count; ++r) {
            int32_t v;
            std::memcpy(&v, p + r * record_size + 12, 4);
            sum += v;
        }
        benchmark::DoNotOptimize(sum);
    }
    set_items(state);
}

// ---- opening ---------------------------------------------------------------------------------

void BM_open_kcf_file(benchmark::State& state) {
    const std::string& path = the_file().path;
    for (auto _ : state) {
        // The object is destroyed at the end of each iteration, so the time covers closing as well
        // as opening.
        dm_kcf_file file(path);
        benchmark::DoNotOptimize(file.get_row_num());
    }
}

// What a request pays: registry lookup, header, caches.
void BM_open_ref_table(benchmark::State& state) {
    const std::string& id = the_file().table_id;
    for (auto _ : state) {
        dm_ref_table table(id);
        benchmark::DoNotOptimize(table.get_row_num());
    }
}

// Opening plus the first cell read (makes the data mapping).
void BM_open_ref_table_and_read_a_cell(benchmark::State& state) {
    const std::string& id = the_file().table_id;
    for (auto _ : state) {
        dm_ref_table table(id);
        int64_t v = 0;
        // The middle row, 5,000,000, is not a multiple of 97, so this reads an ordinary value,
        // -50000.
        benchmark::DoNotOptimize(table.get_int(row_count / 2, 0, v));
    }
}

}  // namespace

BENCHMARK(BM_raw_int)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_bulk_int)->Arg(256)->Arg(1024)->Arg(4096)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_bulk_int_with_flags)->Arg(256)->Arg(1024)->Arg(4096)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_percell_int)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_raw_double)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_copied_int)->Unit(benchmark::kMillisecond)->Iterations(100);
BENCHMARK(BM_copied_double)->Unit(benchmark::kMillisecond)->Iterations(100);
BENCHMARK(BM_raw_contiguous_int)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_bulk_double)->Arg(256)->Arg(1024)->Arg(4096)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_percell_double)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_raw_category)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_bulk_category)->Arg(256)->Arg(1024)->Arg(4096)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_percell_category)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_open_kcf_file)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_open_ref_table)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_open_ref_table_and_read_a_cell)->Unit(benchmark::kMicrosecond);
