#include "qel/dm/main/dm_main.h"

namespace qel::dm::main {

int dm_main(int, char**) { return 0; }

}  // namespace qel::dm::main
