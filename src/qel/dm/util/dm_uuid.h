// Ids: client, table, proxy, assoc data and derived-table ids are 36-character lower-case UUID
// texts (8-4-4-4-12 hexadecimal digits, version digit 4, variant digit 8, 9, a or b).
//
// The generator is a process-wide MT19937 whose outputs are taken modulo 65536. Its seed mixes
// the calendar time with per-process entropy (process id, a monotonic clock reading and
// std::random_device), because a master and its workers start within the same second and insert
// into the same primary-key columns. A process made by fork() reseeds on its first call, so it
// never repeats its parent's sequence.
//
// Thread safety: any thread may call; each id is drawn under the generator's own lock.
#pragma once

#include <string>

namespace qel::dm::util {

void generate_uuid(std::string& out);
std::string generate_uuid();

}  // namespace qel::dm::util
