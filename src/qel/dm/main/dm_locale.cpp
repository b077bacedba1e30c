#include "qel/dm/main/dm_locale.h"

#include <iostream>
#include <locale>
#include <stdexcept>

namespace qel::dm::main {

std::string set_process_locale() {
    for (const char* name : {"ja_JP.UTF-8", "C.UTF-8"}) {
        try {
            // Every category but the numeric one from the named locale: streams made later must
            // still write 1234.5, never 1,234.5.
            const std::locale chosen(std::locale(name), std::locale::classic(),
                                     std::locale::numeric);
            std::locale::global(chosen);
            for (std::ios_base* stream :
                 {static_cast<std::ios_base*>(&std::cout), static_cast<std::ios_base*>(&std::cerr),
                  static_cast<std::ios_base*>(&std::clog)}) {
                stream->imbue(std::locale::classic());
            }
            return name;
        } catch (const std::runtime_error&) {
            // Not installed here; try the next one.
        }
    }
    return "C";
}

}  // namespace qel::dm::main
