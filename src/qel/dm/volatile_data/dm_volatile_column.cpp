/*
 * Stores one typed column in memory, with category texts replaced by integer ids. Appends and sets
 * check the type first, then write to the one vector that matches it; a set past the end goes
 * through extend(), which pads the gap. Texts pass through intern(), which keeps the dictionary
 * and its two lookup maps in step, so an id held by a row is a valid index into the dictionary.
 * fill() finally turns missing numbers into zeros.
 */
#include "qel/dm/volatile_data/dm_volatile_column.h"

#include <algorithm>
#include <cstdint>

#include "qel/dm/table/dm_column_type.h"
#include "qel/dm/util/dm_exception.h"

namespace qel::dm::volatile_data {

namespace {

using table::category_t;
using table::double_t;
using table::int_t;

// Ids are ints; a dictionary that outgrew them would hand out wrapped ids.
constexpr size_t kMaxDictionarySize = static_cast<size_t>(std::numeric_limits<int>::max());

}  // namespace

uint64_t fnv1a_hash(std::string_view text) {
    uint64_t hash = 0xcbf29ce484222325ULL;
    // Unsigned bytes matter: a signed char of 0x80 or more would be sign-extended and flip the
    // upper bits of the hash. The product wraps modulo 2^64, as FNV-1a expects.
    for (unsigned char c : text) {
        hash ^= c;
        hash *= 0x100000001b3ULL;
    }
    return hash;
}

namespace {

int checked_type(int type) {
    if (type != int_t && type != double_t && type != category_t) {
        throw util::dm_exception(util::DM_RPC_COLUMN_TYPE_IS_INVALID,
                                 "column_type=" + std::to_string(type));
    }
    return type;
}

const char* checked_name(const char* name) {
    if (name == nullptr) {
        throw util::dm_exception(util::DM_RPC_COLUMN_NAME_IS_INVALID, "column_name is null");
    }
    return name;
}

}  // namespace

// The comma expression runs both checks before the string is built, because constructing a
// std::string from a null pointer is undefined. The type is checked first, so its error wins when
// both arguments are bad.
dm_volatile_column::dm_volatile_column(int type, const char* name)
    : name_((checked_type(type), checked_name(name))), type_(type) {}

dm_volatile_column::dm_volatile_column(int type, const std::string& name)
    : name_((checked_type(type), name)), type_(type) {}

dm_volatile_column::~dm_volatile_column() = default;

size_t dm_volatile_column::get_row_num() const {
    switch (type_) {
        case int_t:
            return integers_.size();
        case double_t:
            return reals_.size();
        // Only category_t can reach this, since the constructors reject other types.
        default:
            return ids_.size();
    }
}

void dm_volatile_column::require_type(int expected) const {
    if (type_ == expected) return;
    const char* message = expected == int_t      ? "column_type != int"
                          : expected == double_t ? "column_type != double"
                                                 : "column_type != category";
    throw util::dm_exception(util::DM_RPC_COLUMN_TYPE_IS_INVALID, message);
}

void dm_volatile_column::require_row(size_t row) const {
    if (row >= get_row_num()) {
        throw util::dm_exception(util::DM_RPC_COLUMN_INDEX_IS_INVALID,
                                 "out of range row_index=" + std::to_string(row));
    }
}

// Ids are dictionary positions: interning "b", "a", "b" into an empty dictionary returns 0, 1, 0.
// The first text with a given hash owns the entry in id_by_hash_; a different text with the same
// hash is found by its full text in id_by_colliding_text_.
int dm_volatile_column::intern(std::string_view text) {
    const uint64_t hash = fnv1a_hash(text);
    auto found = id_by_hash_.find(hash);
    if (found != id_by_hash_.end()) {
        if (dictionary_[static_cast<size_t>(found->second)] == text) return found->second;
        auto colliding = id_by_colliding_text_.find(std::string(text));
        if (colliding != id_by_colliding_text_.end()) return colliding->second;
    }
    if (dictionary_.size() >= kMaxDictionarySize) {
        throw util::dm_exception(util::DM_RPC_COLUMN_INDEX_IS_INVALID,
                                 "too many category values column_name=" + name_);
    }
    const int id = static_cast<int>(dictionary_.size());
    dictionary_.emplace_back(text);
    // found still tells whether the hash was free, as id_by_hash_ has not changed since the
    // lookup. A taken hash keeps its first owner.
    if (found == id_by_hash_.end()) {
        id_by_hash_.emplace(hash, id);
    } else {
        id_by_colliding_text_.emplace(std::string(text), id);
    }
    return id;
}

void dm_volatile_column::append_int(int64_t value) {
    require_type(int_t);
    integers_.push_back(value);
}

void dm_volatile_column::set_int(size_t row, int64_t value) {
    require_type(int_t);
    extend(row);
    integers_[row] = value;
}

void dm_volatile_column::append_double(double value) {
    require_type(double_t);
    reals_.push_back(value);
}

void dm_volatile_column::set_double(size_t row, double value) {
    require_type(double_t);
    extend(row);
    reals_[row] = value;
}

int dm_volatile_column::append_category(std::string_view text) {
    require_type(category_t);
    const int id = intern(text);
    ids_.push_back(id);
    return id;
}

void dm_volatile_column::append_category_id(int id) {
    require_type(category_t);
    // Keeps every stored id usable as a dictionary index without a later check.
    if (id < 0 || static_cast<size_t>(id) >= dictionary_.size()) {
        throw util::dm_exception(util::DM_RPC_COLUMN_INDEX_IS_INVALID,
                                 "category id=" + std::to_string(id));
    }
    ids_.push_back(id);
}

void dm_volatile_column::reserve_more(size_t rows) {
    // Geometric growth, so that calls batch after batch stay linear in the rows.
    auto grow = [rows](auto& values) {
        const size_t needed = values.size() + rows;
        // With 100 values in a capacity of 100, asking for 10 more reserves 200, not 110, so the
        // next small batches need no reallocation.
        if (needed > values.capacity()) values.reserve(std::max(needed, 2 * values.capacity()));
    };
    switch (type_) {
        case int_t:
            grow(integers_);
            break;
        case double_t:
            grow(reals_);
            break;
        default:
            grow(ids_);
            break;
    }
}

void dm_volatile_column::set_category(size_t row, std::string_view text) {
    require_type(category_t);
    // Padding comes first: the empty text then takes its id before the new text, in the order
    // in which the rows appear.
    extend(row);
    ids_[row] = intern(text);
}

bool dm_volatile_column::get_int(size_t row, int64_t& out) const {
    require_type(int_t);
    require_row(row);
    out = integers_[row];
    // The marker is an ordinary stored value, so a caller that stores kMissingInt itself reads it
    // back as missing.
    return out != kMissingInt;
}

bool dm_volatile_column::get_double(size_t row, double& out) const {
    require_type(double_t);
    require_row(row);
    out = reals_[row];
    // Exact comparison works because the marker is stored unchanged, never computed. A NaN differs
    // from it and so counts as present.
    return out != kMissingDouble;
}

bool dm_volatile_column::get_category_id(size_t row, int& out) const {
    require_type(category_t);
    require_row(row);
    out = ids_[row];
    return true;
}

bool dm_volatile_column::get_category_value(int id, std::string& out) const {
    require_type(category_t);
    if (id < 0 || static_cast<size_t>(id) >= dictionary_.size()) return false;
    out = dictionary_[static_cast<size_t>(id)];
    return true;
}

size_t dm_volatile_column::get_category_num() const {
    require_type(category_t);
    return dictionary_.size();
}

void dm_volatile_column::extend(size_t row) {
    // Only ever grows: a row that already exists leaves the column untouched.
    if (get_row_num() > row) return;
    // A column file counts its rows in 32 bits; a row beyond that (SIZE_MAX would even wrap to
    // zero rows) is refused before anything is allocated.
    if (row >= static_cast<size_t>(INT32_MAX)) {
        throw util::dm_exception(util::DM_RPC_COLUMN_INDEX_IS_INVALID,
                                 "out of range row_index=" + std::to_string(row));
    }
    // With 2 rows, extend(4) resizes to 5 and marks rows 2 to 4 as missing. The largest accepted
    // row, INT32_MAX - 1, gives INT32_MAX rows.
    const size_t rows = row + 1;
    switch (type_) {
        case int_t:
            integers_.resize(rows, kMissingInt);
            break;
        case double_t:
            reals_.resize(rows, kMissingDouble);
            break;
        default: {
            // The empty text enters the dictionary only when padding is needed or a caller adds
            // it.
            const int empty_id = intern(std::string_view());
            ids_.resize(rows, empty_id);
            break;
        }
    }
}

// The replacement covers the whole column, not just the rows added here, so gaps left by earlier
// sets become 0 too. Category rows need no pass, as padding already gave them the empty text's id.
void dm_volatile_column::fill(size_t row) {
    extend(row);
    if (type_ == int_t) {
        std::replace(integers_.begin(), integers_.end(), kMissingInt, int64_t{0});
    } else if (type_ == double_t) {
        std::replace(reals_.begin(), reals_.end(), kMissingDouble, 0.0);
    }
}

}  // namespace qel::dm::volatile_data
