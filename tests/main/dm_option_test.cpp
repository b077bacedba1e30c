/*
 * Runs command lines through dm_option::parse and compares what a caller can see: the returned
 * flag, the text on each of the two streams and the two option fields. A helper turns a list of
 * strings into an argc/argv pair and gathers these results, and one table of cases drives it. A
 * separate test sets the process locale and checks that numbers still print without digit
 * grouping.
 */
#include "qel/dm/main/dm_option.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "qel/dm/main/dm_locale.h"

namespace qel::dm::main {
namespace {

const std::string help_text =
    "option:\n"
    "  -h [ --help ]               show help\n"
    "  -i [ --init_file ] arg      initialization json file url [required]\n"
    "  -p [ --pipe_file_name ] arg pipe file path name [required for worker]\n"
    "\n";

struct parse_result {
    bool run;
    std::string out;
    std::string err;
    std::string init_file;
    std::string pipe_file_name;
};

parse_result parse(std::vector<std::string> args) {
    // The program name takes argv[0], so an empty list still gives an argc of 1. It goes in before
    // the pointers are collected, because an insert can move the strings.
    args.insert(args.begin(), "dm_server");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    // The closing null is not counted: argc comes from args, which does not hold it.
    argv.push_back(nullptr);
    std::ostringstream out;
    std::ostringstream err;
    dm_option option;
    const bool run = option.parse(static_cast<int>(args.size()), argv.data(), out, err);
    return {run, out.str(), err.str(), option.init_file, option.pipe_file_name};
}

TEST(DmOption, CommandLines) {
    struct option_case {
        std::vector<std::string> args;
        bool run;
        std::string out;
        std::string err;
        std::string init_file;
        std::string pipe_file_name;
    };
    const std::string unknown = "[[\"DM_SYS_UNKNOWN_ERROR\",\"";
    // Help goes to out and errors to err. A refused line leaves both fields empty, even where a
    // value came before the bad argument, as in "-i a stray".
    const option_case cases[] = {
        {{}, false, help_text, "", "", ""},
        {{"-h"}, false, help_text, "", "", ""},
        {{"--help", "-i", "file:///a.json"}, false, help_text, "", "", ""},
        {{"-i", "file:///srv/init.json"}, true, "", "", "file:///srv/init.json", ""},
        {{"--init_file", "/srv/init.json"}, true, "", "", "/srv/init.json", ""},
        {{"-i", "w.json", "-p", "dm_pipe_1"}, true, "", "", "w.json", "dm_pipe_1"},
        {{"-i"},
         false,
         "",
         unknown + "the required argument for option '--init_file' is missing\"]]\n",
         "",
         ""},
        {{"-p", "dm_pipe"}, false, "", unknown + "no init_file\"]]\n", "", ""},
        {{"-i", "a", "-i", "b"},
         false,
         "",
         unknown + "option '--init_file' cannot be specified more than once\"]]\n",
         "",
         ""},
        {{"--bogus"}, false, "", unknown + "unrecognised option '--bogus'\"]]\n", "", ""},
        {{"-i", "a", "stray"},
         false,
         "",
         "too many positional options have been specified on the command line\n",
         "",
         ""},
    };
    for (const auto& c : cases) {
        const parse_result r = parse(c.args);
        const std::string name = c.args.empty() ? "(none)" : c.args.front();
        EXPECT_EQ(r.run, c.run) << name;
        EXPECT_EQ(r.out, c.out) << name;
        EXPECT_EQ(r.err, c.err) << name;
        EXPECT_EQ(r.init_file, c.init_file) << name;
        EXPECT_EQ(r.pipe_file_name, c.pipe_file_name) << name;
    }
}

TEST(DmLocale, NumbersStayClassic) {
    const std::string chosen = set_process_locale();
    EXPECT_FALSE(chosen.empty());
    std::ostringstream out;
    out << 1234567 << ' ' << 1234.5;
    EXPECT_EQ(out.str(), "1234567 1234.5");
    std::ostringstream cout_like;
    // A new stream takes the global locale, while std::cout keeps its own, so that one is checked
    // apart.
    cout_like.imbue(std::cout.getloc());
    cout_like << 9876543;
    EXPECT_EQ(cout_like.str(), "9876543");
    // The global locale belongs to the whole process, so later tests would inherit it.
    std::locale::global(std::locale::classic());
}

}  // namespace
}  // namespace qel::dm::main
