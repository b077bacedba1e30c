// import_duckdb: the planning of each column, DuckDB's queries and the hand-over of the main
// query's vectors to the column writer (see the header).
#include "qel/dm/kcf/dm_kcf_duckdb_import.h"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <vector>

#include "qel/dm/kcf/dm_kcf_duckdb.h"
#include "qel/dm/table/dm_column_type.h"

namespace qel::dm::kcf {

namespace {

using T = dm_duckdb_type;
using kind = dm_typed_stream_kind;

// An int32 could also hold -2147483648, but the range leaves it out: a column with that value
// turns real, or is refused when int was forced.
constexpr int64_t kIntMin = -2147483647;
constexpr int64_t kIntMax = 2147483647;

// Wide enough for the HUGEINT results of the range checks, which a 64-bit integer could not hold.
__extension__ using int128 = __int128;

// SQL quoting: a text literal and an identifier, their quotes doubled.
std::string quote(const std::string& text, char mark) {
    // With the mark ', the text it's becomes 'it''s', so a quote inside a path or a column name
    // cannot end the SQL token early.
    std::string out(1, mark);
    for (char c : text) {
        out += c;
        if (c == mark) out += c;
    }
    out += mark;
    return out;
}
std::string literal(const std::string& text) {
    return quote(text, '\'');
}
std::string ident(const std::string& name) {
    return quote(name, '"');
}

// Booleans count as integers because their cast to HUGEINT or INTEGER gives 0 or 1, so they pass
// through the same range check as the other types here.
bool is_integer(T id) {
    switch (id) {
        case T::tinyint:
        case T::smallint:
        case T::integer:
        case T::bigint:
        case T::hugeint:
        case T::utinyint:
        case T::usmallint:
        case T::uinteger:
        case T::ubigint:
        case T::uhugeint:
        case T::boolean:
            return true;
        default:
            return false;
    }
}
// A decimal is real even when its scale is 0; it becomes int only when that type is forced, and
// then its values are checked to be whole.
bool is_real(T id) {
    return id == T::float_ || id == T::double_ || id == T::decimal;
}
// A type that none of the four predicates accepts is refused by plan_column, so adding one here
// also means giving it an expression there.
bool is_time(T id) {
    switch (id) {
        case T::date:
        case T::timestamp:
        case T::timestamp_s:
        case T::timestamp_ms:
        case T::timestamp_ns:
        case T::timestamp_tz:
            return true;
        default:
            return false;
    }
}
// An ENUM column of the file is cast to VARCHAR in the plan and gets a new dictionary; the codes
// it had in the file are not used.
bool is_text(T id) {
    return id == T::varchar || id == T::enum_;
}

// The plan of one column: its kind for the writer, and how the main query computes it.
struct plan {
    std::string name;
    std::string col;  // the quoted identifier
    // plan_column sets this on each path that returns; the checks may still turn int_cells into
    // real_cells.
    kind how = kind::int_cells;
    std::string expr;
    // Adds two cells, min and max, to the row of checks.
    bool range_checked = false;
    // Adds one cell to the row of checks: the number of values that are not whole.
    bool whole_checked = false;
    // The value widened to HUGEINT, so that min and max can be taken before the cast to INTEGER,
    // which would fail on a value too large for it.
    std::string range_expr;
    // Left empty when int was forced, which makes import_duckdb refuse an unfit value rather than
    // switch to real.
    std::string real_expr;  // an integer column that does not fit int
    // Built from the column's index, not its name, so it is unique on the connection and needs no
    // quoting.
    std::string enum_name;
    // Used both to collect the ENUM's entries and to cast each cell to it; the two must stay the
    // same expression, or a cell could hold a text the ENUM lacks.
    std::string text;
    // Empty where no fraction can occur or the column is not planned as time; the checks then add
    // no cell for it.
    std::string digits_expr;
    dm_iso_time_form form;
    bool forced_time = false;
};

// Builds only SQL text and runs no query. Unsupported types are refused first, then a forced type
// decides, then the file's own type. A time column forced to time passes the forced branches and
// reaches the same branch as an unforced one.
plan plan_column(dm_columnar_kind file_kind, size_t index, const std::string& name, T id,
                 const std::optional<int>& forced, const std::string& type_text) {
    plan p;
    p.name = name;
    p.col = ident(name);
    const std::string& col = p.col;
    // enum_code gives a cell's position in the ENUM, which is its id in the dictionary. Its own
    // result type depends on the ENUM's size, so the cast to INTEGER is needed for the 4-byte
    // cells the main query must deliver. The ENUM has to be created before this expression is
    // used.
    const auto as_category = [&](kind k) {
        p.how = k;
        p.enum_name = "dm_kcf_texts_" + std::to_string(index);
        p.text = "coalesce(CAST(" + col + " AS VARCHAR), '')";
        p.expr = "CAST(enum_code(CAST(" + p.text + " AS " + p.enum_name + ")) AS INTEGER)";
    };
    if (!is_integer(id) && !is_real(id) && !is_time(id) && !is_text(id)) {
        throw std::runtime_error("column \"" + name + "\" has type " + type_text +
                                 ", which a column file cannot hold");
    }
    // An empty optional equals no value, so an unforced column falls through the forced branches
    // to the tests of its own type.
    if (forced == table::timestamp_t && !is_time(id)) {
        if (!is_text(id)) {
            throw std::runtime_error("column \"" + name + "\" holds numbers, which --type " + name +
                                     "=time cannot store");
        }
        as_category(kind::maybe_time_texts);
        p.forced_time = true;
    } else if (forced == table::category_t) {
        as_category(kind::category_cells);
    } else if (forced == table::double_t) {
        p.how = kind::real_cells;
        // A text column may be forced here too. The plain CAST makes the main query fail on a text
        // that is not a number; it does not turn it into a missing cell.
        p.expr = is_time(id) ? "epoch(" + col + ")" : "CAST(" + col + " AS DOUBLE)";
        // The CASE has no ELSE, so an infinity or NaN becomes NULL and thus a missing cell.
        if (!is_time(id)) p.expr = "CASE WHEN isfinite(" + p.expr + ") THEN " + p.expr + " END";
    } else if (forced == table::int_t) {
        if (is_time(id)) {
            throw std::runtime_error("column \"" + name + "\" holds times, which --type " + name +
                                     "=int cannot store");
        }
        p.how = kind::int_cells;
        p.range_expr = "CAST(" + col + " AS HUGEINT)";
        p.expr = "CAST(" + col + " AS INTEGER)";
        p.range_checked = true;
        // Real numbers and texts can hold fractions, which the cast to an integer would round away
        // silently: 2.7 would be stored as 3.
        p.whole_checked = !is_integer(id);
    } else if (is_integer(id)) {
        p.how = kind::int_cells;  // real when a value lies outside the range (see the checks)
        p.range_expr = "CAST(" + col + " AS HUGEINT)";
        // This cast fails on a value outside the INTEGER range, so the main query may use it only
        // after the range check has passed; otherwise real_expr takes its place.
        p.expr = "CAST(" + col + " AS INTEGER)";
        p.range_checked = true;
        p.real_expr = "CAST(" + col + " AS DOUBLE)";
    } else if (is_real(id)) {
        p.how = kind::real_cells;
        p.expr =
            "CASE WHEN isfinite(CAST(" + col + " AS DOUBLE)) THEN CAST(" + col + " AS DOUBLE) END";
    } else if (is_time(id)) {
        p.how = kind::time_cells;
        // Nanosecond timestamps keep their precision through epoch_ns; the others through epoch.
        const std::string seconds =
            id == T::timestamp_ns ? "epoch_ns(" + col + ") / 1e9" : "epoch(" + col + ")";
        // DuckDB's dates and timestamps can be infinite; such a value becomes NULL, a missing
        // cell.
        p.expr = "CASE WHEN isfinite(" + col + ") THEN " + seconds + " END";
        p.form.time_of_day = id == T::date ? dm_time_of_day::none : dm_time_of_day::seconds;
        p.form.zone = id == T::timestamp_tz ? "Z" : "";
        const std::string unfit =
            "max(CASE WHEN " + col + " IS NULL OR NOT isfinite(" + col + ") THEN 0 WHEN ";
        // The tests go from the coarsest unit to the finest, and max keeps the finest need of the
        // column. A fraction of 1500 ns is no multiple of 1000000000, 1000000 or 1000, so it needs
        // 9 digits; 2000 ns would need 6.
        if (id == T::timestamp_ns) {
            const std::string ns = "epoch_ns(" + col + ")";
            p.digits_expr = unfit + ns + " % 1000000000 = 0 THEN 0 WHEN " + ns +
                            " % 1000000 = 0 THEN 3 WHEN " + ns + " % 1000 = 0 THEN 6 ELSE 9 END)";
        } else if (id != T::date && id != T::timestamp_s) {
            const std::string us = "epoch_us(" + col + ")";
            p.digits_expr =
                unfit + us + " % 1000000 = 0 THEN 0 WHEN " + us + " % 1000 = 0 THEN 3 ELSE 6 END)";
        }
    } else {
        // JSON has no time type: its texts are times when the writer finds them all ISO times of
        // one form (the CSV import's rule).
        as_category(file_kind == dm_columnar_kind::json && id == T::varchar ? kind::maybe_time_texts
                                                                            : kind::category_cells);
    }
    return p;
}

// Cell (row 0) of column c of a one-row result as an integer; nullopt for a null.
std::optional<int128> integer_cell(dm_duckdb_result& result, const dm_duckdb_chunk& chunk,
                                   size_t c) {
    // min and max over no rows, or over nulls alone, are NULL and come back as nullopt, not as an
    // error.
    if (!chunk || chunk.size() == 0 || !chunk.valid(c, 0)) return std::nullopt;
    const void* data = chunk.data(c);
    switch (result.column_type(c)) {
        case T::integer:
            return *static_cast<const int32_t*>(data);
        case T::bigint:
            return *static_cast<const int64_t*>(data);
        case T::hugeint: {
            const auto* v = static_cast<const duckdb_c::duckdb_hugeint*>(data);
            // The upper half is signed and the lower unsigned: -1 is stored as upper -1 and lower
            // 2^64 - 1, and -2^64 + 2^64 - 1 gives -1 again.
            return static_cast<int128>(v->upper) * (int128(1) << 64) + v->lower;
        }
        default:
            throw std::runtime_error("DuckDB gave a check of an unexpected type");
    }
}

// Every text of column 0 of a VARCHAR result.
std::vector<std::string> texts_of(dm_duckdb_result result) {
    // A null still takes a place in the list, so an index into it is the row number. The callers
    // rely on this to match column numbers and ENUM codes.
    std::vector<std::string> texts;
    while (const dm_duckdb_chunk chunk = result.next_chunk()) {
        for (size_t r = 0; r < chunk.size(); ++r) {
            texts.push_back(chunk.valid(0, r) ? chunk.text(0, r) : std::string());
        }
    }
    return texts;
}

}  // namespace

// The steps build on each other: the checks may change a plan's kind, expression and fraction
// digits, so they run before the writer is given the columns and before the main query is put
// together from the expressions.
dm_typed_stream_result import_duckdb(dm_columnar_kind file_kind, const std::string& input_path,
                                     const std::string& kcf_path,
                                     const dm_columnar_import_options& options) {
    if (options.duckdb_library.empty() || !std::filesystem::exists(options.duckdb_library)) {
        throw std::runtime_error(
            "DuckDB's library, which reads Parquet and JSON files, is "
            "missing (" +
            options.duckdb_library + "; bash scripts/setup-kcf-reader.sh installs it)");
    }
    // Declared outside the try block because the connection below uses the library; being declared
    // first, it is also destroyed after the connection.
    std::optional<dm_duckdb_library> library;
    try {
        library.emplace(options.duckdb_library);
    } catch (const std::runtime_error& e) {
        throw std::runtime_error(std::string("cannot use DuckDB's library: ") + e.what());
    }
    dm_duckdb_connection c(*library, {{"autoinstall_known_extensions", "false"},
                                      {"autoload_known_extensions", "false"}});
    c.query("SET TimeZone = 'UTC'");
    const std::string source =
        (file_kind == dm_columnar_kind::parquet ? "read_parquet(" : "read_json(") +
        literal(input_path) + ")";

    std::vector<std::string> names;
    std::vector<T> types;
    {
        // LIMIT 0 yields the names and types without rows, and the inner scope releases the result
        // before the next query.
        dm_duckdb_result described = c.query("SELECT * FROM " + source + " LIMIT 0");
        for (size_t i = 0; i < described.column_count(); ++i) {
            names.push_back(described.column_name(i));
            types.push_back(described.column_type(i));
        }
    }
    for (const auto& [name, type] : options.forced_types) {
        (void)type;
        // A misspelt name would otherwise be ignored and its column imported with the file's own
        // type. The comparison is exact, including upper and lower case.
        if (std::find(names.begin(), names.end(), name) == names.end()) {
            throw std::runtime_error("no column named \"" + name + "\" in the file");
        }
    }
    std::vector<plan> plans;
    for (size_t i = 0; i < names.size(); ++i) {
        const auto forced = options.forced_types.find(names[i]);
        std::string type_text;
        if (!is_integer(types[i]) && !is_real(types[i]) && !is_time(types[i]) &&
            !is_text(types[i])) {
            // Only for the message: DuckDB's own name of the type.
            const std::vector<std::string> described = texts_of(
                c.query("SELECT column_type FROM (DESCRIBE SELECT * FROM " + source + ")"));
            type_text = i < described.size() ? described[i] : "?";
        }
        plans.push_back(plan_column(file_kind, i, names[i], types[i],
                                    forced == options.forced_types.end()
                                        ? std::nullopt
                                        : std::optional<int>(forced->second),
                                    type_text));
    }

    // One pass over the file: the row count, the range of each integer column, the fraction
    // digits of timestamps, and whether forced integers are whole.
    std::string checks = "count(*)";
    // The order of the items appended here (min, max, digits, whole) must match the order in which
    // the loop over the result reads them. With an int column followed by a timestamp column, cell
    // 0 is the row count, 1 and 2 the range, and 3 the digits.
    for (const plan& p : plans) {
        if (p.range_checked) checks += ", min(" + p.range_expr + "), max(" + p.range_expr + ")";
        if (!p.digits_expr.empty()) checks += ", " + p.digits_expr;
        if (p.whole_checked) {
            checks += ", count(*) FILTER (WHERE CAST(" + p.col + " AS DOUBLE) <> CAST(CAST(" +
                      p.col + " AS HUGEINT) AS DOUBLE))";
        }
    }
    uint64_t row_num = 0;
    {
        dm_duckdb_result stats = c.query("SELECT " + checks + " FROM " + source);
        const dm_duckdb_chunk row = stats.next_chunk();
        size_t at = 0;
        row_num = static_cast<uint64_t>(integer_cell(stats, row, at++).value_or(0));
        // By reference and not const, since the results are written back into the plans.
        for (plan& p : plans) {
            if (p.range_checked) {
                const auto min = integer_cell(stats, row, at++);
                const auto max = integer_cell(stats, row, at++);
                // Without a min the column has no values, which fits int. A max of 3000000000 does
                // not fit, so an unforced column becomes real.
                const bool fits = !min || (*min >= kIntMin && max && *max <= kIntMax);
                if (!fits) {
                    if (p.real_expr.empty()) {
                        throw std::runtime_error(
                            "column \"" + p.name +
                            "\": a value lies outside -2147483647..2147483647");
                    }
                    p.how = kind::real_cells;
                    p.expr = p.real_expr;
                }
            }
            if (!p.digits_expr.empty()) {
                p.form.fraction_digits =
                    static_cast<int>(integer_cell(stats, row, at++).value_or(0));
            }
            // The cell is read, and the position advanced, only for a column that asked for this
            // check; the short-circuit keeps the positions in step.
            if (p.whole_checked && integer_cell(stats, row, at++).value_or(0) > 0) {
                throw std::runtime_error("column \"" + p.name +
                                         "\": a value is not a whole number");
            }
        }
    }

    // The writer needs the row count up front, which is why the count belongs to the checks and is
    // compared with the main query's rows later.
    dm_typed_columns_writer writer(row_num, kcf_path, options.writing);
    for (const plan& p : plans) {
        dm_typed_column column;
        column.name = p.name;
        column.kind = p.how;
        column.form = p.form;
        column.forced_time = p.forced_time;
        if (p.how == kind::category_cells || p.how == kind::maybe_time_texts) {
            // Sorted (byte order), so that the same file always gives the same column file.
            c.query("CREATE TYPE " + p.enum_name + " AS ENUM (SELECT DISTINCT " + p.text +
                    " AS v FROM " + source + " ORDER BY v)");
            // enum_range lists the entries in the order of their codes, so entry k is the text of
            // the cells whose code is k.
            column.entries =
                texts_of(c.query("SELECT unnest(enum_range(NULL::" + p.enum_name + "))"));
        }
        // Columns are added in the order of the plans, so the writer's column i is also plans[i]
        // and column i of the main query.
        writer.add_column(std::move(column));
    }

    std::string select;
    for (const plan& p : plans) select += (select.empty() ? "" : ", ") + p.expr;
    dm_duckdb_result result = c.query("SELECT " + select + " FROM " + source);
    for (size_t i = 0; i < plans.size(); ++i) {
        // The vectors are handed over as raw memory, so their width must be exactly what the
        // writer expects; another type would be read as wrong values.
        const T want = writer.cell_bytes(i) == 8 ? T::double_ : T::integer;
        if (result.column_type(i) != want) {
            throw std::runtime_error("column \"" + plans[i].name +
                                     "\": DuckDB computed its cells with an unexpected type");
        }
    }
    writer.open();
    std::vector<dm_typed_cells> cells(plans.size());
    while (const dm_duckdb_chunk chunk = result.next_chunk()) {
        const size_t rows = chunk.size();
        // Tested before the chunk is written, so the writer is not handed more rows than it was
        // created for.
        if (rows > writer.rows_left())
            throw std::runtime_error("the file changed while it was read");
        for (size_t i = 0; i < plans.size(); ++i) {
            // Each pointer refers to memory of the current chunk, so write_chunk has to be done
            // with it before the next one is fetched. DuckDB keeps validity as one bit per row and
            // gives a null pointer when no mask exists.
            cells[i].validity = reinterpret_cast<const unsigned char*>(chunk.validity(i));
            cells[i].cells = chunk.data(i);
        }
        writer.write_chunk(static_cast<uint32_t>(rows), cells.data());
    }
    // The opposite case: the main query ended with fewer rows than were counted.
    if (writer.rows_left() != 0) throw std::runtime_error("the file changed while it was read");
    return writer.finish();
}

}  // namespace qel::dm::kcf
