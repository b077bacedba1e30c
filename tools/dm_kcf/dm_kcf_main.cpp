// dm_kcf: the command line of the column-file converter.
//
//   dm_kcf import [--type NAME=TYPE]... [--newline TEXT] [--quiet] INPUT OUTPUT.kcf
//     INPUT: CSV, or by its extension Parquet (.parquet) or newline-delimited JSON (.json,
//     .jsonl, .ndjson), read in this process through DuckDB's library (the one DuckDB's Node.js
//     package installs under node/node_modules; DM_KCF_DUCKDB names another libduckdb.so), or
//     Arrow IPC (.arrow, .feather, .ipc), read by node/dm_kcf_read.mjs with apache-arrow
//     (DM_KCF_NODE names the Node.js program, DM_KCF_READER the script).
//   dm_kcf info FILE.kcf
//   dm_kcf export [--output OUTPUT.csv] [--quiet] FILE.kcf
//
// Exit codes: 0 done, 1 failed (bad input, unreadable or unwritable files), 2 bad command line.
// Progress of large inputs and warnings go to standard error; results to standard output.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/program_options.hpp>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <locale>
#include <string>
#include <vector>

#include "qel/dm/kcf/dm_csv_reader.h"
#include "qel/dm/kcf/dm_kcf_columnar_import.h"
#include "qel/dm/kcf/dm_kcf_csv_export.h"
#include "qel/dm/kcf/dm_kcf_csv_import.h"
#include "qel/dm/kcf/dm_kcf_file.h"
#include "qel/dm/kcf/dm_kcf_iso_time.h"
#include "qel/dm/kcf/dm_kcf_sidecar.h"
#include "qel/dm/table/dm_column_type.h"

namespace po = boost::program_options;
using namespace qel::dm;

namespace {

// 16 << 20 is 16777216. run_import() reports no progress for totals below it; run_export() has no
// such floor.
constexpr uint64_t kLargeInput = 16 << 20;

// Writes `output` through a new file in the same folder that is renamed over it at the end, so
// that a server reading the old file through a mapping keeps reading the old bytes (it never sees
// the file cut short), and a failed run leaves the old file as it was. write(path) writes the
// whole content to path.
template <class Write>
void write_replacing(const std::string& output, Write&& write) {
    const std::filesystem::path target(output);
    // A bare name such as out.kcf has no parent path, so the current folder is used. Staying in
    // the target's folder keeps both names on one file system, which rename() needs.
    const std::filesystem::path folder =
        target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
    // For data/out.kcf the pattern is data/.out.kcf.XXXXXX. mkstemp() overwrites the six X
    // characters in place, so from then on name holds the real path.
    std::string name = (folder / ("." + target.filename().string() + ".XXXXXX")).string();
    const int fd = ::mkstemp(name.data());
    if (fd < 0) throw std::runtime_error("cannot create " + output + ": " + std::strerror(errno));
    ::close(fd);
    try {
        write(name);
        // mkstemp makes the file private; the result gets the mode of the file it replaces, or
        // that of a new file.
        struct stat old_file {};
        mode_t mode = 0;
        // An existing output passes on its permission bits, including set-id and sticky bits.
        if (::stat(output.c_str(), &old_file) == 0) {
            mode = old_file.st_mode & 07777;
        } else {
            // umask() can only tell the mask by setting another, so the second call puts the old
            // one back. A mask of 022 gives a new file mode 0644.
            const mode_t mask = ::umask(0);
            ::umask(mask);
            mode = 0666 & ~mask;
        }
        // write() was given a path and not a descriptor, so the file is opened again to flush it.
        // The flush comes before the rename, so that after a crash the output name does not stand
        // for content that never reached the disk.
        const int written = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
        const bool synced = written >= 0 && ::fsync(written) == 0;
        if (written >= 0) ::close(written);
        // The mode is set before the rename, so the file has its final permissions from the moment
        // it appears under the output name.
        if (!synced || ::chmod(name.c_str(), mode) != 0 ||
            ::rename(name.c_str(), output.c_str()) != 0) {
            throw std::runtime_error("cannot write " + output + ": " + std::strerror(errno));
        }
    } catch (...) {
        ::unlink(name.c_str());
        // Rethrows the same exception object, so run_import() can still catch a dm_csv_error by
        // its type.
        throw;
    }
}

// Compares the files themselves and not the spelling of their paths, so links and ./ prefixes are
// seen through. An output that does not exist yet gives false through the error_code overload and
// passes. Callers run this before write_replacing(), whose rename would otherwise put the result
// in place of the input.
void refuse_same_file(const std::string& input, const std::string& output) {
    std::error_code error;
    if (std::filesystem::equivalent(input, output, error)) {
        throw std::runtime_error("the output file is the input file: " + output);
    }
}

const char* const kUsage =
    "usage:\n"
    "  dm_kcf import [options] INPUT.csv OUTPUT.kcf   CSV (header row, UTF-8) to column file\n"
    "  dm_kcf import [options] INPUT.parquet|.json|.jsonl|.ndjson|.arrow|.feather|.ipc OUTPUT.kcf\n"
    "                                                 Parquet, JSON lines or Arrow IPC to column "
    "file\n"
    "  dm_kcf info FILE.kcf                           rows, columns, names, types, categories\n"
    "  dm_kcf export [options] FILE.kcf               column file to CSV\n"
    "  dm_kcf help                                    this text\n"
    "\n"
    "import infers each column's type from its cells: int (every value a 32-bit integer),\n"
    "else real, else time (ISO 8601 dates or date-times of one form, such as 2024-05-01 or\n"
    "2024-05-01T09:30:00Z; stored as seconds since 1970 UTC, a time without an offset being\n"
    "UTC), else category (texts); an empty cell is a missing value. A time column's form is\n"
    "kept in FILE.kcf.meta.json beside the column file, so that export writes the same texts.\n"
    "Parquet, JSON and Arrow columns keep their file's types: integers that fit 32 bits int, "
    "other\n"
    "numbers real, texts category (in JSON, time texts time), dates and timestamps time;\n"
    "nulls are missing values.\n";

// Marks errors in the command line. main() answers them with the usage text and exit code 2, where
// other exceptions give 1.
struct usage_error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Prints "<what>: NN%" to standard error: in place on a terminal, every 10% otherwise.
class progress_printer {
  public:
    explicit progress_printer(bool enabled) : enabled_(enabled), tty_(::isatty(2) != 0) {}
    ~progress_printer() {
        // Ends the line left open on a terminal. This also happens while an exception unwinds, so
        // main() prints its error on a line of its own.
        if (open_line_) std::fputc('\n', stderr);
    }

    void report(const std::string& what, uint64_t done, uint64_t total) {
        if (!enabled_ || total == 0) return;
        // Integer division rounds down: 437 of 1000 gives 43, shown as 43 on a terminal and as 40
        // elsewhere. The check for a zero total above keeps this from dividing by zero.
        const int percent = static_cast<int>(done * 100 / total);
        const int step = tty_ ? percent : percent / 10 * 10;
        // Repeated calls within one step print nothing, so callers may report as often as they
        // like. The label is compared too, so a second pass starts again from its own first step.
        if (what == what_ && step == last_) return;
        if (what != what_ && open_line_) std::fputc('\n', stderr);
        what_ = what;
        last_ = step;
        if (tty_) {
            // The carriage return goes back over the previous text, and the fixed width of three
            // digits makes each number cover the last.
            std::fprintf(stderr, "\r%s: %3d%%", what.c_str(), step);
            open_line_ = true;
        } else {
            std::fprintf(stderr, "%s: %d%%\n", what.c_str(), step);
        }
        std::fflush(stderr);
    }

  private:
    bool enabled_;
    bool tty_;
    bool open_line_ = false;
    std::string what_;
    int last_ = -1;
};

void print_columns(std::ostream& out, kcf::dm_kcf_file& file,
                   const std::optional<kcf::dm_kcf_sidecar>& sidecar) {
    for (size_t col = 0; col < file.get_column_num(); ++col) {
        std::string name;
        std::string type;
        file.get_column_name(col, name);
        table::column_type_name(file.get_column_type(col), type);
        out << "  " << col << "  " << name << "  " << type;
        if (file.get_column_type(col) == table::category_t) {
            out << "  " << file.get_category_num(col) << " categories";
        }
        const kcf::dm_kcf_time_column* time = sidecar ? sidecar->time_column(col) : nullptr;
        if (time != nullptr) out << "  time (s since 1970 UTC)  " << describe_form(time->form);
        out << '\n';
    }
}

// The metadata beside the column file, checked against it; a bad one is reported and ignored
// (the file's columns are then shown as they are).
std::optional<kcf::dm_kcf_sidecar> sidecar_of(const std::string& path, kcf::dm_kcf_file& file) {
    std::string warning;
    std::optional<kcf::dm_kcf_sidecar> sidecar = kcf::load_kcf_sidecar(path, file, warning);
    if (!warning.empty()) std::cerr << "dm_kcf: warning: " << warning << " (ignored)\n";
    return sidecar;
}

void print_info(std::ostream& out, const std::string& path) {
    kcf::dm_kcf_file file(path);
    const std::optional<kcf::dm_kcf_sidecar> sidecar = sidecar_of(path, file);
    out << "file: " << path << '\n'
        << "size: " << file.get_meta_info().get_file_size() << " bytes\n"
        << "rows: " << file.get_row_num() << '\n'
        << "columns: " << file.get_column_num() << '\n';
    print_columns(out, file, sidecar);
}

po::variables_map parse(const std::vector<std::string>& args, const po::options_description& named,
                        const po::positional_options_description& positional) {
    po::variables_map values;
    try {
        po::store(po::command_line_parser(args).options(named).positional(positional).run(),
                  values);
        // notify() is what raises the error for a missing required option, so it has to stay
        // inside the try block for that error to become a usage_error.
        po::notify(values);
    } catch (const po::error& e) {
        throw usage_error(e.what());
    }
    return values;
}

// Writes the metadata file beside output, or removes an old one when there is nothing to say.
// The metadata follows its column file, which carries its row count and size: a reader between
// the two renames sees that they do not belong together.
void write_sidecar_beside(const std::string& output, const kcf::dm_kcf_sidecar& metadata) {
    const std::string sidecar = kcf::kcf_sidecar_path(output);
    if (!metadata.time_columns.empty()) {
        write_replacing(sidecar, [&](const std::string& temporary) {
            kcf::write_kcf_sidecar(temporary, metadata);
        });
    } else if (::unlink(sidecar.c_str()) != 0 && errno != ENOENT) {
        throw std::runtime_error("cannot remove the old " + sidecar + ": " + std::strerror(errno));
    }
}

// What an import prints once the column file is in place: its warnings, the size written and the
// file's columns as read back.
int report_import(const std::string& input, const std::string& output,
                  const std::vector<std::string>& warnings, size_t rows, size_t columns) {
    for (const std::string& warning : warnings) {
        std::cerr << "dm_kcf: warning: " << input << ": " << warning << '\n';
    }
    std::cout << "wrote " << output << ": " << rows << " rows, " << columns << " columns\n";
    kcf::dm_kcf_file file(output);
    print_columns(std::cout, file, sidecar_of(output, file));
    return 0;
}

// Parquet, JSON and Arrow inputs (kcf::columnar_kind_of), with the CSV import's options.
int run_columnar_import(const std::string& input, const std::string& output,
                        const kcf::dm_csv_import_options& csv_options, progress_printer& printer) {
    kcf::dm_columnar_import_options options;
    options.forced_types = csv_options.forced_types;
    options.writing.newline_replacement = csv_options.newline_replacement;
    std::error_code size_error;
    const bool large = std::filesystem::file_size(input, size_error) >= kLargeInput;
    options.writing.progress = [&, large](uint64_t done, uint64_t total) {
        if (large) printer.report("writing cells", done, total);
    };
    const char* node = std::getenv("DM_KCF_NODE");
    const char* script = std::getenv("DM_KCF_READER");
    const char* duckdb = std::getenv("DM_KCF_DUCKDB");
    if (node != nullptr && *node != 0) options.node = node;
    options.reader_script = script != nullptr && *script != 0 ? script : DM_KCF_READER_SCRIPT;
    options.duckdb_library = duckdb != nullptr && *duckdb != 0 ? duckdb : DM_KCF_DUCKDB_LIBRARY;
    kcf::dm_typed_stream_result result;
    refuse_same_file(input, output);
    write_replacing(output, [&](const std::string& temporary) {
        result = kcf::import_columnar(input, temporary, options);
    });
    write_sidecar_beside(output, result.sidecar);
    return report_import(input, output, result.warnings, result.row_num, result.columns.size());
}

int run_import(const std::vector<std::string>& args) {
    po::options_description named("import options");
    // clang-format off
    named.add_options()
        ("type,t", po::value<std::vector<std::string>>()->composing(),
         "NAME=TYPE: store column NAME as TYPE (int, real, time or category); repeatable")
        ("newline", po::value<std::string>(),
         "TEXT: replaces line breaks inside category texts (by default they are an error)")
        ("quiet,q", "no progress report")
        ("input", po::value<std::string>()->required(), "CSV file")
        ("output", po::value<std::string>()->required(), "column file to write");
    // clang-format on
    po::positional_options_description positional;
    positional.add("input", 1).add("output", 1);
    const po::variables_map values = parse(args, named, positional);

    kcf::dm_csv_import_options options;
    if (values.count("type")) {
        for (const std::string& item : values["type"].as<std::vector<std::string>>()) {
            const size_t equals = item.rfind('=');
            const auto type = equals == std::string::npos
                                  ? std::nullopt
                                  : kcf::parse_csv_type_word(item.substr(equals + 1));
            if (!type) {
                throw usage_error("--type wants NAME=int|real|time|category, not " + item);
            }
            options.forced_types[item.substr(0, equals)] = *type;
        }
    }
    if (values.count("newline")) options.newline_replacement = values["newline"].as<std::string>();

    const std::string input = values["input"].as<std::string>();
    const std::string output = values["output"].as<std::string>();
    progress_printer printer(values.count("quiet") == 0);
    options.progress = [&](int pass, uint64_t done, uint64_t total) {
        if (total < kLargeInput) return;
        printer.report(pass == 1 ? "reading types" : "writing cells", done, total);
    };
    if (kcf::columnar_kind_of(input)) return run_columnar_import(input, output, options, printer);
    kcf::dm_csv_import_result result;
    try {
        refuse_same_file(input, output);
        write_replacing(output, [&](const std::string& temporary) {
            result = kcf::import_csv(input, temporary, options);
        });
        write_sidecar_beside(output, result.sidecar);
    } catch (const kcf::dm_csv_error& e) {
        std::string hint;
        if (e.message().find("line break") != std::string::npos) {
            hint = " (--newline ' ' replaces line breaks)";
        }
        throw std::runtime_error(input + ": " + e.what() + hint);
    }
    return report_import(input, output, result.warnings, result.row_num, result.columns.size());
}

int run_info(const std::vector<std::string>& args) {
    po::options_description named("info options");
    named.add_options()("file", po::value<std::vector<std::string>>()->required(), "column file");
    po::positional_options_description positional;
    // The count -1 lets the option take any number of positional arguments.
    positional.add("file", -1);
    const po::variables_map values = parse(args, named, positional);
    bool first = true;
    // The first file that throws ends the loop; the reports before it have already been written to
    // std::cout.
    for (const std::string& path : values["file"].as<std::vector<std::string>>()) {
        if (!first) std::cout << '\n';
        first = false;
        print_info(std::cout, path);
    }
    return 0;
}

int run_export(const std::vector<std::string>& args) {
    po::options_description named("export options");
    // clang-format off
    named.add_options()
        ("output,o", po::value<std::string>(), "CSV file to write (default: standard output)")
        ("quiet,q", "no progress report")
        ("file", po::value<std::string>()->required(), "column file");
    // clang-format on
    po::positional_options_description positional;
    positional.add("file", 1);
    const po::variables_map values = parse(args, named, positional);

    const std::string path = values["file"].as<std::string>();
    progress_printer printer(values.count("quiet") == 0);
    const auto progress = [&](uint64_t done, uint64_t total) {
        printer.report("writing rows", done, total);
    };
    if (values.count("output") == 0) {
        // The CSV goes straight to standard output, with no temporary file. Progress uses standard
        // error and so does not mix with the rows.
        kcf::export_csv(path, std::cout, progress);
        return 0;
    }
    const std::string output = values["output"].as<std::string>();
    refuse_same_file(path, output);
    write_replacing(output, [&](const std::string& temporary) {
        // Binary mode writes line ends as given, and trunc reuses the empty file that mkstemp()
        // made.
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        if (!out) throw std::runtime_error("cannot create " + output);
        // The classic locale keeps digit grouping and decimal commas out of the numbers, where a
        // comma would read as a column separator.
        out.imbue(std::locale::classic());
        kcf::export_csv(path, out, progress);
        // Closing flushes the last buffered bytes, so a full disk shows up in the check below.
        // That check throws before the rename, and the old output stays.
        out.close();
        if (!out) throw std::runtime_error("cannot write " + output);
    });
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // The global locale reaches only streams made later, so the existing std::cout and std::cerr
    // are set one by one.
    std::locale::global(std::locale::classic());
    std::cout.imbue(std::locale::classic());
    std::cerr.imbue(std::locale::classic());
    std::ios::sync_with_stdio(false);

    // Has to come before argv[1] and argv + 2 are used: with no command, argv + 2 would lie beyond
    // argv + argc.
    if (argc < 2) {
        std::cerr << kUsage;
        return 2;
    }
    const std::string command = argv[1];
    const std::vector<std::string> args(argv + 2, argv + argc);
    try {
        if (command == "import") return run_import(args);
        if (command == "info") return run_info(args);
        if (command == "export") return run_export(args);
        if (command == "help" || command == "-h" || command == "--help") {
            std::cout << kUsage;
            return 0;
        }
        throw usage_error("unknown command: " + command);
    } catch (const usage_error& e) {
        // This handler must stand before the one for std::exception, which would also match a
        // usage_error and return 1.
        std::cerr << "dm_kcf: " << e.what() << "\n\n" << kUsage;
        return 2;
    } catch (const std::exception& e) {
        // Pushes out results still in the buffer, so they come before the error message when both
        // streams go to one place.
        std::cout.flush();
        std::cerr << "dm_kcf: " << e.what() << '\n';
        return 1;
    }
}
