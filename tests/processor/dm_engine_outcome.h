// The outcome of one engine run for differential tests: the rows, or the failure as
// "code|message" ("std|what" for other exceptions), comparable and printable by gtest.
#pragma once

#include <exception>
#include <ostream>
#include <string>
#include <vector>

#include "qel/dm/util/dm_exception.h"

namespace qel::dm::test {

struct engine_outcome {
    bool failed = false;
    std::string failure;
    std::vector<size_t> rows;
    bool operator==(const engine_outcome& o) const {
        return failed == o.failed && (failed ? failure == o.failure : rows == o.rows);
    }
};

inline std::ostream& operator<<(std::ostream& os, const engine_outcome& o) {
    if (o.failed) return os << "failure " << o.failure;
    os << "rows";
    for (size_t r : o.rows) os << ' ' << r;
    return os;
}

// Runs f(rows) and records its rows or its failure.
template <class F>
engine_outcome run_engine(F&& f) {
    engine_outcome o;
    try {
        f(o.rows);
    } catch (const util::dm_exception& e) {
        o.failed = true;
        o.failure = e.last_code() + "|" + e.messages().back();
    } catch (const std::exception& e) {
        o.failed = true;
        o.failure = std::string("std|") + e.what();
    }
    return o;
}

}  // namespace qel::dm::test
