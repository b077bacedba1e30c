// Tests that start their own program again as a second process pass it its part as arguments
// "--dm_<name>=<value>"; child_arguments() reads them back (name without the "--dm_" prefix).
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace qel::dm::test {

inline std::map<std::string, std::string> child_arguments() {
    std::map<std::string, std::string> args;
    for (const std::string& arg : ::testing::internal::GetArgvs()) {
        if (arg.rfind("--dm_", 0) != 0) continue;
        const size_t eq = arg.find('=');
        if (eq != std::string::npos) args[arg.substr(5, eq - 5)] = arg.substr(eq + 1);
    }
    return args;
}

}  // namespace qel::dm::test
