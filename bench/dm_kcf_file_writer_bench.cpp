// Writing column files: a derived table through dm_kcf_file_writer and a CSV through the import,
// each against the plain file I/O of the same bytes in the same run (the limit of this machine).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "qel/dm/kcf/dm_kcf_csv_import.h"
#include "qel/dm/kcf/dm_kcf_file_writer.h"
#include "qel/dm/table/dm_column_type.h"
#include "qel/dm/volatile_data/dm_volatile_table.h"

namespace {

using qel::dm::kcf::dm_kcf_file_writer;
using qel::dm::volatile_data::dm_volatile_table;

// Every benchmark here reports this many items per iteration, so their items per second compare
// directly.
constexpr int64_t kRows = 2'000'000;

// A folder for the files of this run, removed at exit.
class temp_folder {
  public:
    temp_folder() {
        // mkdtemp overwrites the six X characters in place, so the template has to sit in the
        // writable buffer of path_ itself.
        path_ = (std::filesystem::temp_directory_path() / "dm_bench_XXXXXX").string();
        if (::mkdtemp(path_.data()) == nullptr) std::abort();
    }
    ~temp_folder() {
        // The error_code overload reports a failed removal through its argument instead of
        // throwing, which a destructor must not do.
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    const std::string& path() const { return path_; }

  private:
    std::string path_;
};

const std::string& folder() {
    // Made on the first call and destroyed at normal program exit, which deletes every file the
    // benchmarks put there; std::abort skips that cleanup.
    static const temp_folder made;
    return made.path();
}

const dm_volatile_table& table() {
    // Built on the first call and then shared, so repeated runs of a benchmark write the same
    // cells.
    static const std::unique_ptr<dm_volatile_table> t = [] {
        auto made = std::make_unique<dm_volatile_table>();
        made->add_column(qel::dm::table::int_t, "i");
        made->add_column(qel::dm::table::double_t, "d");
        made->add_column(qel::dm::table::category_t, "c");
        for (int64_t row = 0; row < kRows; ++row) {
            made->get_column(0)->append_int(row);
            // Multiples of 0.25 are exact in binary: row 3 gives 0.75 with no rounding.
            made->get_column(1)->append_double(static_cast<double>(row) * 0.25);
            // The column repeats 50 distinct texts; row 123 gets "group 23".
            made->get_column(2)->append_category("group " + std::to_string(row % 50));
        }
        return made;
    }();
    return *t;
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_all(const std::string& path, const std::string& bytes) {
    // O_TRUNC empties a file left by the previous iteration, so each pass writes the full content
    // again.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // The bytes must go out in a single call: a short count aborts the run just as an error does.
    if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
        std::abort();
    }
    ::close(fd);
}

void BM_write_volatile_table(benchmark::State& state) {
    const std::string path = folder() + "/writer.kcf";
    for (auto _ : state) dm_kcf_file_writer().write(path, table());
    state.SetItemsProcessed(state.iterations() * kRows);
    // The size can only be taken after the loop has written the file; each iteration replaces the
    // same path with the same table, so one size serves for all of them.
    state.SetBytesProcessed(state.iterations() *
                            static_cast<int64_t>(std::filesystem::file_size(path)));
}
BENCHMARK(BM_write_volatile_table)->Unit(benchmark::kMillisecond);

// The same bytes in one write: what the writer would cost if cells were free.
void BM_write_same_bytes_raw(benchmark::State& state) {
    const std::string source = folder() + "/source.kcf";
    // This write and the read back stay outside the timed loop, which then measures only write_all
    // on bytes already in memory.
    dm_kcf_file_writer().write(source, table());
    const std::string bytes = read_file(source);
    const std::string path = folder() + "/raw.kcf";
    for (auto _ : state) write_all(path, bytes);
    state.SetItemsProcessed(state.iterations() * kRows);
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes.size()));
}
BENCHMARK(BM_write_same_bytes_raw)->Unit(benchmark::kMillisecond);

const std::string& csv_file() {
    static const std::string path = [] {
        std::string text = "i,d,c\n";
        for (int64_t row = 0; row < kRows; ++row) {
            // The rows carry the same values as table(), but std::to_string prints six decimals:
            // row 3 becomes "3,0.750000,group 3".
            text += std::to_string(row) + "," + std::to_string(row * 0.25) + ",group " +
                    std::to_string(row % 50) + "\n";
        }
        const std::string file = folder() + "/in.csv";
        write_all(file, text);
        return file;
    }();
    return path;
}

void BM_import_csv(benchmark::State& state) {
    const std::string out = folder() + "/import.kcf";
    for (auto _ : state) qel::dm::kcf::import_csv(csv_file(), out);
    state.SetItemsProcessed(state.iterations() * kRows);
    // The rate counts CSV bytes read, not column-file bytes produced, which puts it on the same
    // scale as BM_read_csv_twice_raw.
    state.SetBytesProcessed(state.iterations() *
                            static_cast<int64_t>(std::filesystem::file_size(csv_file())));
}
BENCHMARK(BM_import_csv)->Unit(benchmark::kMillisecond);

// Reading the CSV twice, as the import does, in 1 MiB blocks without parsing it.
void BM_read_csv_twice_raw(benchmark::State& state) {
    std::vector<char> block(1 << 20);
    for (auto _ : state) {
        for (int pass = 0; pass < 2; ++pass) {
            const int fd = ::open(csv_file().c_str(), O_RDONLY);
            // read returns 0 at the end of the file, which ends the pass; the next pass opens the
            // file again to start from its first byte.
            while (::read(fd, block.data(), block.size()) > 0)
                benchmark::DoNotOptimize(block.data());
            ::close(fd);
        }
    }
    state.SetItemsProcessed(state.iterations() * kRows);
    // The file size counts once per iteration although both passes read it, so the rate compares
    // directly with that of BM_import_csv.
    state.SetBytesProcessed(state.iterations() *
                            static_cast<int64_t>(std::filesystem::file_size(csv_file())));
}
BENCHMARK(BM_read_csv_twice_raw)->Unit(benchmark::kMillisecond);

}  // namespace
