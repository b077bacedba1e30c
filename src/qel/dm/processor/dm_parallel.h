// The parallel degree of the engines (filter, sort, selection, aggregation): one process-wide
// count of threads, 1 at start, changed only by set_parallel_max_num at server start.
//
// Thread safety: any thread may read it; set it before requests run.
#pragma once

#include <cstddef>

namespace qel::dm::processor {

// n threads, or the OpenMP run time's maximum thread count when n is 0. Logs
// "set_parallel_max_num(<n>)=<result>" at info level.
void set_parallel_max_num(size_t n);
// The current degree (thread_num).
size_t get_thread_num();

}  // namespace qel::dm::processor
