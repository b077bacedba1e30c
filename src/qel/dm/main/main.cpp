// Thin process entry of dm_server; everything else lives in the qel_dm library.
#include "qel/dm/main/dm_main.h"

int main(int argc, char** argv) {
    return qel::dm::main::dm_main(argc, argv);
}
