// The folders of src/qel/dm include one another only along the edges written in
// src/qel/dm/LAYERS, and those edges point one way.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "util/dm_test_temp_dir.h"

namespace {

namespace fs = std::filesystem;

using dm_layer_edges = std::map<std::string, std::set<std::string>>;

// "folder: below below ..." lines; '#' starts a comment.
dm_layer_edges read_layers(const fs::path& file) {
    // A file that cannot be opened gives an empty map, which the tests on the real tree have to
    // watch for.
    dm_layer_edges edges;
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        // Without a '#', find returns npos and substr keeps the whole line.
        line = line.substr(0, line.find('#'));
        const auto colon = line.find(':');
        // Blank lines and pure comment lines end here, as does any other line without a colon.
        if (colon == std::string::npos) continue;
        std::istringstream head(line.substr(0, colon));
        std::string folder;
        head >> folder;
        std::istringstream rest(line.substr(colon + 1));
        // Looking the folder up creates its entry even when nothing follows the colon, so a folder
        // that may include no other is still a known one. A second line for the same folder adds
        // to its set.
        std::set<std::string>& allowed = edges[folder];
        for (std::string below; rest >> below;) allowed.insert(below);
    }
    return edges;
}

// One message "<path>:<line>: <folder> may not include <header>" per include that leaves its
// folder along an edge the layers do not allow.
std::vector<std::string> find_wrong_includes(const fs::path& root, const dm_layer_edges& edges) {
    // Captures the first folder below qel/dm. Blanks around '#' are accepted; includes in angle
    // brackets and headers lying directly in qel/dm do not match.
    static const std::regex include_line(R"(^\s*#\s*include\s*"qel/dm/([A-Za-z0-9_]+)/[^"]*")");
    std::vector<std::string> wrong;
    std::vector<fs::path> files;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        const std::string ext = entry.path().extension().string();
        if (entry.is_regular_file() && (ext == ".h" || ext == ".cpp"))
            files.push_back(entry.path());
    }
    // Directory iteration has no fixed order; sorting keeps the messages in the same order on
    // every run.
    std::sort(files.begin(), files.end());
    for (const fs::path& path : files) {
        // The first part of the relative path counts, so low/deep/a.cpp belongs to "low". For a
        // file directly in the root this is its own name, which normally has no edges.
        const std::string folder = fs::relative(path, root).begin()->string();
        const auto allowed = edges.find(folder);
        std::ifstream in(path);
        std::string line;
        for (int number = 1; std::getline(in, line); ++number) {
            std::smatch match;
            if (!std::regex_search(line, match, include_line)) continue;
            const std::string target = match[1].str();
            if (target == folder) continue;
            // Edges are not followed further: if a may include b and b may include c, a still
            // needs its own edge to c. A folder without a line may include only itself.
            if (allowed != edges.end() && allowed->second.count(target) != 0) continue;
            wrong.push_back(path.string() + ":" + std::to_string(number) + ": " + folder +
                            " may not include " + line.substr(line.find('"')));
        }
    }
    return wrong;
}

// A folder of the edges that reaches itself, or "" when the edges point one way.
std::string find_cycle(const dm_layer_edges& edges) {
    // Depth-first search with its own stack instead of recursion. The vectors path and pending
    // grow and shrink together: pending[i] holds the children of path[i] that are still to be
    // visited.
    std::map<std::string, int> state;  // 1 on the current path, 2 done
    for (const auto& [start, unused] : edges) {
        if (state[start] != 0) continue;
        std::vector<std::string> path{start};
        std::vector<std::vector<std::string>> pending;
        auto children = [&](const std::string& folder) {
            const auto it = edges.find(folder);
            return it == edges.end()
                       ? std::vector<std::string>{}
                       : std::vector<std::string>(it->second.begin(), it->second.end());
        };
        state[start] = 1;
        pending.push_back(children(start));
        while (!pending.empty()) {
            // With no children left the folder is done, and it leaves both vectors in the same
            // step so that they stay aligned.
            if (pending.back().empty()) {
                state[path.back()] = 2;
                path.pop_back();
                pending.pop_back();
                continue;
            }
            const std::string next = pending.back().back();
            pending.back().pop_back();
            // Meeting a folder of the current path closes a circle. One that is done was searched
            // in full without finding any, so it is skipped even when several folders share it.
            if (state[next] == 1) return next;
            if (state[next] == 2) continue;
            state[next] = 1;
            path.push_back(next);
            pending.push_back(children(next));
        }
    }
    return "";
}

const fs::path kSourceRoot = fs::path(DM_SOURCE_DIR) / "src" / "qel" / "dm";

TEST(dm_layers_test, every_include_follows_an_allowed_edge) {
    const dm_layer_edges edges = read_layers(kSourceRoot / "LAYERS");
    // Stops at once, since with no edges every include across folders would be reported and bury
    // the real cause.
    ASSERT_FALSE(edges.empty()) << "no layers in " << (kSourceRoot / "LAYERS");
    for (const std::string& message : find_wrong_includes(kSourceRoot, edges)) {
        ADD_FAILURE() << message;
    }
}

TEST(dm_layers_test, the_edges_point_one_way_and_name_every_folder) {
    const dm_layer_edges edges = read_layers(kSourceRoot / "LAYERS");
    EXPECT_EQ(find_cycle(edges), "") << "the layers go round in a circle";
    // Only the top level is listed, because deeper folders count as part of the one above them.
    for (const auto& entry : fs::directory_iterator(kSourceRoot)) {
        if (!entry.is_directory()) continue;
        EXPECT_EQ(edges.count(entry.path().filename().string()), 1u)
            << entry.path() << " has no line in LAYERS";
    }
    // The reverse check: a line must name an existing folder, and each name after the colon needs
    // a line of its own, if only an empty one.
    for (const auto& [folder, below] : edges) {
        EXPECT_TRUE(fs::is_directory(kSourceRoot / folder)) << "LAYERS names " << folder;
        for (const std::string& name : below) {
            EXPECT_EQ(edges.count(name), 1u) << folder << " names unknown " << name;
        }
    }
}

TEST(dm_layers_test, a_wrong_include_is_named_with_its_file_and_line) {
    qel::dm::test::dm_test_temp_dir dir;
    const fs::path root = dir.path();
    fs::create_directories(root / "low" / "deep");
    fs::create_directories(root / "high");
    // The wrong include stands on the third line, after an empty one and with blanks around its
    // '#', so both the line count and the loose pattern are tested. The temporary stream closes at
    // the end of the statement, so the text is on disk before the scan.
    std::ofstream(root / "low" / "deep" / "a.cpp")
        << "#include \"qel/dm/low/b.h\"\n\n  #  include \"qel/dm/high/c.h\"\n";
    std::ofstream(root / "high" / "c.h") << "#include \"qel/dm/low/b.h\"\n";
    const dm_layer_edges edges{{"low", {}}, {"high", {"low"}}};
    const std::vector<std::string> expected{(root / "low" / "deep" / "a.cpp").string() +
                                            ":3: low may not include \"qel/dm/high/c.h\""};
    EXPECT_EQ(find_wrong_includes(root, edges), expected);
    EXPECT_EQ(find_cycle(edges), "");
    // The map is walked in key order, so the search starts at "high", goes to "low" and meets
    // "high" again; hence that name and not "low".
    EXPECT_EQ(find_cycle({{"low", {"high"}}, {"high", {"low"}}}), "high");
}

}  // namespace
