// Plays every tests/e2e/transcripts/*.test file against a real dm_server on a loopback port, one
// test per file (the format is described in tests/e2e/transcripts/README.md).
#include "support/dm_transcript.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace qel::dm::test {
namespace {

namespace fs = std::filesystem;

const std::string transcript_dir = std::string(DM_SOURCE_DIR) + "/tests/e2e/transcripts";

std::vector<std::string> transcript_files() {
    std::vector<std::string> files;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(transcript_dir, ec))
        if (entry.is_regular_file() && entry.path().extension() == ".test")
            files.push_back(entry.path().string());
    std::sort(files.begin(), files.end());
    return files;
}

std::string test_name(const ::testing::TestParamInfo<std::string>& info) {
    std::string name = fs::path(info.param).stem().string();
    for (char& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    return name;
}

// Plays the transcript file at path; the failure is reported at its line.
void play(const std::string& path, int master_workers, const Json::Value& settings) {
    std::ifstream in(path, std::ios::binary);
    ASSERT_TRUE(in) << "cannot read " << path;
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    transcript::transcript t;
    std::string error;
    ASSERT_TRUE(transcript::parse_transcript(path, text, t, error)) << error;
    if (const auto failed = transcript::run_transcript(t, DM_SOURCE_DIR, master_workers, settings))
        ADD_FAILURE_AT(path.c_str(), failed->line) << failed->message;
}

class DmTranscript : public ::testing::TestWithParam<std::string> {};

TEST_P(DmTranscript, Plays) {
    play(GetParam(), 0, Json::Value());
}

// The same conversations through a master and two workers.
class DmTranscriptThroughMaster : public DmTranscript {};

TEST_P(DmTranscriptThroughMaster, Plays) {
    play(GetParam(), 2, Json::Value());
}

// The same conversations with computed row lists kept in the store instead of in memory: every
// answer and event is the same.
class DmTranscriptWithoutMemoryCache : public DmTranscript {};

TEST_P(DmTranscriptWithoutMemoryCache, Plays) {
    Json::Value settings;
    settings["row_list_cache_max_bytes"] = 0;
    play(GetParam(), 0, settings);
}

INSTANTIATE_TEST_SUITE_P(NoCache, DmTranscriptWithoutMemoryCache,
                         ::testing::ValuesIn(transcript_files()), test_name);

INSTANTIATE_TEST_SUITE_P(Master, DmTranscriptThroughMaster, ::testing::ValuesIn(transcript_files()),
                         test_name);

INSTANTIATE_TEST_SUITE_P(Transcripts, DmTranscript, ::testing::ValuesIn(transcript_files()),
                         test_name);
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(DmTranscript);

}  // namespace
}  // namespace qel::dm::test
