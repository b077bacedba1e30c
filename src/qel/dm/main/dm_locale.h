// The process-wide locale. The server's narrow texts are UTF-8, so the character handling of the
// process follows a Japanese UTF-8 locale where the machine has one ("ja_JP.UTF-8"), else
// "C.UTF-8", else it stays "C"; a missing locale never stops the program. Numbers are always
// formatted in the classic "C" way: the numeric category of the global locale is the classic one,
// and the standard streams are imbued with the classic locale.
//
// Thread safety: call once at process start, before other threads exist.
#pragma once

#include <string>

namespace qel::dm::main {

// Returns the name of the locale whose character handling was chosen ("C" when none was found).
std::string set_process_locale();

}  // namespace qel::dm::main
