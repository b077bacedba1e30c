/*
 * Tests the framing of strings, an eight-byte length followed by the bytes, and then the local
 * socket that carries them. The framing tests need no socket: pieces_of plays the stream and
 * splits it at awkward places, and code_of turns an exception into a code to compare. The socket
 * tests run both ends in this process, usually through open_pair, which starts the listener,
 * connects from a second thread and accepts. They also cover who owns the socket file, where names
 * are placed and how a connection ends.
 */
#include "qel/dm/util/dm_pipe.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "qel/dm/util/dm_exception.h"
#include "qel/dm/util/dm_pipe_string.h"
#include "support/dm_log_capture.h"
#include "util/dm_test_temp_dir.h"

namespace qel::dm::util {
namespace {

using test::dm_test_temp_dir;

// Hands out `bytes` in pieces of at most `piece` bytes, as a stream socket may.
dm_pipe_source pieces_of(const std::string& bytes, std::size_t piece,
                         std::size_t* reads = nullptr) {
    // The position is held by pointer, so copies of the returned function go on from the same
    // place instead of starting again.
    auto at = std::make_shared<std::size_t>(0);
    return [bytes, piece, at, reads](char* buffer, std::size_t size) {
        // Once the bytes are used up this is 0, which the reader takes as the end of the stream.
        const std::size_t n = std::min({size, piece, bytes.size() - *at});
        std::copy_n(bytes.data() + *at, n, buffer);
        *at += n;
        if (reads != nullptr) ++*reads;
        return n;
    };
}

// Gives the code of the dm_exception thrown by the action, or an empty string when nothing is
// thrown. Exceptions of other types pass through and fail the test.
std::string code_of(const std::function<void()>& action) {
    try {
        action();
    } catch (const dm_exception& e) {
        return e.last_code();
    }
    return "";
}

TEST(DmPipeString, HeaderIsEightBytesLeastSignificantFirst) {
    // 0x0102 is 258, so the header starts with 02 01 and the six higher bytes are zero.
    const std::string framed = encode_pipe_string(std::string(0x0102, 'x'));
    ASSERT_EQ(framed.size(), 8u + 0x0102);
    EXPECT_EQ(framed.substr(0, 8), std::string("\x02\x01\0\0\0\0\0\0", 8));
    EXPECT_EQ(encode_pipe_string(""), std::string(8, '\0'));  // no second part
    char header[pipe_string_header_size];
    encode_pipe_string_header(0x1122334455667788ull, header);
    EXPECT_EQ(decode_pipe_string_header(header), 0x1122334455667788ull);
    EXPECT_EQ(static_cast<unsigned char>(header[0]), 0x88);
}

TEST(DmPipeString, ReadsWholeStringsWhateverThePieces) {
    const std::string texts[] = {"", "a", "{\"request_type\":\"sync_echo\"}\n",
                                 std::string(3u << 20, 'q')};  // beyond one growth step
    for (const std::string& text : texts) {
        for (std::size_t piece :
             {std::size_t{1}, std::size_t{3}, std::size_t{7}, std::size_t{1} << 22}) {
            if (text.size() > 100000 && piece < 7) continue;  // a byte at a time is slow, not new
            // A second string follows directly, so reading even one byte too many of the first
            // would spoil the next header. With pieces of 4 MiB a single read could deliver both.
            const auto source =
                pieces_of(encode_pipe_string(text) + encode_pipe_string("next"), piece);
            std::string out = "stale";
            ASSERT_TRUE(read_pipe_string(source, default_pipe_max_string_size, out));
            EXPECT_EQ(out, text) << "size=" << text.size() << " piece=" << piece;
            ASSERT_TRUE(read_pipe_string(source, default_pipe_max_string_size, out));
            EXPECT_EQ(out, "next");
            // An end of the stream before any header byte is a normal end: false, no exception,
            // and out is emptied.
            EXPECT_FALSE(read_pipe_string(source, default_pipe_max_string_size, out));
            EXPECT_EQ(out, "");
        }
    }
}

TEST(DmPipeString, KeepsBytesUpToTheFirstZero) {
    // The header says 5, and all five bytes are taken from the stream although only "ab" is kept.
    // Stopping at the zero would leave "cd" to be read as part of the next header.
    const auto source =
        pieces_of(encode_pipe_string(std::string("ab\0cd", 5)) + encode_pipe_string("e"), 2);
    std::string out;
    ASSERT_TRUE(read_pipe_string(source, 100, out));
    EXPECT_EQ(out, "ab");
    ASSERT_TRUE(read_pipe_string(source, 100, out));  // the rest of the first string is consumed
    EXPECT_EQ(out, "e");
}

// The first three cases end the stream too early: 3 of 8 header bytes, 5 of 10 text bytes, none of
// 10. The last two announce more than the maximum. Unlike an end between strings, each of these
// raises.
TEST(DmPipeString, BrokenStringsRaiseReadingPipe) {
    struct broken_case {
        const char* name;
        std::string bytes;
        std::uint64_t max_size;
    };
    // A header that promises 10 bytes, without the bytes themselves.
    const std::string header_of_10 = encode_pipe_string(std::string(10, 'x')).substr(0, 8);
    const broken_case cases[] = {
        {"header cut", std::string("\x05\0\0", 3), 100},
        {"bytes cut", header_of_10 + "12345", 100},
        {"header only", header_of_10, 100},
        {"longer than the maximum", encode_pipe_string(std::string(11, 'x')), 10},
        {"absurd length", std::string(8, '\xff'), default_pipe_max_string_size},
    };
    for (const auto& c : cases) {
        std::size_t reads = 0;
        const auto source = pieces_of(c.bytes, 4, &reads);
        std::string out;
        EXPECT_EQ(code_of([&] { read_pipe_string(source, c.max_size, out); }),
                  DM_SYS_FAILED_READING_PIPE)
            << c.name;
        EXPECT_LT(reads, 16u) << c.name;  // a lying length does not make it read on and on
    }
    // Exactly the maximum is allowed.
    std::string out;
    EXPECT_TRUE(read_pipe_string(pieces_of(encode_pipe_string(std::string(10, 'x')), 4), 10, out));
}

TEST(DmPipeString, LengthBeyondMaximumIsLogged) {
    test::dm_log_capture log;
    std::string out;
    // Eight bytes of 0x7f decode to 9187201950435737471, the length expected in the log. The
    // capture has to exist before the read for the message to land in it.
    EXPECT_THROW(read_pipe_string(pieces_of(std::string(8, '\x7f'), 8), 1000, out), dm_exception);
    EXPECT_TRUE(log.has("error", "pipe string too long: length=9187201950435737471 max=1000"))
        << log.text();
}

// --- the pipe over a local socket, both ends in this process ----------------------------------

struct pipe_pair {
    dm_pipe server;
    dm_pipe client;
};

// Starts the listener before the connector thread, so that connect finds a socket to reach. Both
// ends belong to this process, so its own pid is the one to accept. Callers wrap the call in
// ASSERT_NO_FATAL_FAILURE, because an ASSERT in here returns only from this function.
void open_pair(pipe_pair& pair, const std::string& name) {
    pair.server.dm_start(name);
    std::thread connector([&] { pair.client.connect(name); });
    const bool accepted = pair.server.accept_from(::getpid(), std::chrono::seconds(30));
    connector.join();
    // Checked only after the join: returning earlier would destroy a thread that is still
    // joinable, which terminates the program.
    ASSERT_TRUE(accepted);
}

TEST(DmPipe, StringsTravelBothWays) {
    dm_test_temp_dir dir;
    pipe_pair pair;
    ASSERT_NO_FATAL_FAILURE(open_pair(pair, dir.file("pipe_0")));
    EXPECT_EQ(pair.client.peer_pid(), ::getpid());
    // Larger than the socket buffers: the writer blocks until the reader takes the bytes.
    const std::string big(12u << 20, 'b');
    // Writing from a second thread lets this one read meanwhile; in a single thread the 12 MiB
    // write would wait for a reader that never comes.
    std::thread writer([&] {
        EXPECT_TRUE(pair.client.write_string("client"));
        EXPECT_TRUE(pair.client.write_string(big));
        EXPECT_TRUE(pair.client.write_string(""));
    });
    std::string out;
    ASSERT_TRUE(pair.server.read_string(out));
    EXPECT_EQ(out, "client");
    ASSERT_TRUE(pair.server.read_string(out));
    EXPECT_EQ(out.size(), big.size());
    EXPECT_EQ(out, big);
    // An empty string is still a string: the read returns true, while the end of the connection
    // further down returns false.
    ASSERT_TRUE(pair.server.read_string(out));
    EXPECT_EQ(out, "");
    writer.join();
    ASSERT_TRUE(pair.server.write_string("back"));
    ASSERT_TRUE(pair.client.read_string(out));
    EXPECT_EQ(out, "back");
    // The peer closing between strings is a clean end; writing to it then fails.
    pair.client.close();
    EXPECT_FALSE(pair.server.read_string(out));
    EXPECT_TRUE(pair.server.peer_gone());
    EXPECT_FALSE(pair.server.write_string("nobody"));
}

TEST(DmPipe, OversizedStringEndsTheConnection) {
    dm_test_temp_dir dir;
    pipe_pair pair;
    ASSERT_NO_FATAL_FAILURE(open_pair(pair, dir.file("pipe_0")));
    // The limit is set on the reading end only, so the client can still send its 17 bytes and the
    // server is the one to refuse them.
    pair.server.set_max_string_size(16);
    ASSERT_TRUE(pair.client.write_string(std::string(17, 'x')));
    std::string out;
    EXPECT_EQ(code_of([&] { pair.server.read_string(out); }), DM_SYS_FAILED_READING_PIPE);
    // The 17 bytes were not taken as a string, so the next header could not be found reliably. The
    // connection is dropped, and a further read raises instead of returning false as after a clean
    // end.
    EXPECT_FALSE(pair.server.is_connected());
    EXPECT_EQ(code_of([&] { pair.server.read_string(out); }), DM_SYS_FAILED_READING_PIPE);
}

TEST(DmPipe, SocketFileLifecycle) {
    dm_test_temp_dir dir;
    const std::string path = dir.file("pipe_1");
    {
        // A stale socket file from a process that is gone is replaced.
        dm_pipe crashed;
        crashed.dm_start(path);
        ASSERT_TRUE(std::filesystem::exists(path));
        const std::string moved = dir.file("stale");
        // Closing normally would remove the file. Moving it out of the way during the close leaves
        // a socket file that nobody listens on, as a crashed process would.
        std::filesystem::rename(path, moved);
        crashed.close();                       // does not remove a file it no longer owns ...
        std::filesystem::rename(moved, path);  // ... which is back as a stale file
    }
    ASSERT_TRUE(std::filesystem::is_socket(path));
    dm_pipe fresh;
    ASSERT_NO_THROW(fresh.dm_start(path));
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // Only the owner may read or write the socket.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // A live listener keeps its path.
    dm_pipe second;
    // A socket file alone does not decide the matter: the stale one above was replaced, while this
    // one has a listener, so the second start fails and the file stays.
    EXPECT_EQ(code_of([&] { second.dm_start(path); }), DM_SYS_FAILED_CREATING_PIPE);
    EXPECT_TRUE(std::filesystem::is_socket(path));

    // A clean close removes the file.
    fresh.close();
    EXPECT_FALSE(std::filesystem::exists(path));

    // Something that is not a socket is never removed.
    const std::string plain = dir.write("plain_file", "data");
    dm_pipe on_file;
    EXPECT_EQ(code_of([&] { on_file.dm_start(plain); }), DM_SYS_FAILED_CREATING_PIPE);
    EXPECT_TRUE(std::filesystem::is_regular_file(plain));
}

// None of these names is an absolute path: a plain one, a Windows pipe name, and one with a parent
// folder, a space and shell characters. Each has to end up directly in the user's own folder under
// /tmp, with the separators and special characters gone from its file name.
TEST(DmPipe, RelativeAndWindowsNamesLiveInAPrivateFolder) {
    // The pid keeps test runs that happen at the same time from sharing a socket in that common
    // folder.
    const std::string unique = "dm_pipe_test_" + std::to_string(::getpid());
    const std::string names[] = {unique + "_0", "\\\\.\\pipe\\" + unique + "_1",
                                 "../" + unique + " $(x)_2"};
    for (const std::string& name : names) {
        pipe_pair pair;
        ASSERT_NO_FATAL_FAILURE(open_pair(pair, name));
        const std::filesystem::path path = pair.server.path();
        EXPECT_EQ(path.parent_path(), "/tmp/qel_dm-" + std::to_string(::getuid())) << name;
        EXPECT_EQ(path.filename().string().find_first_of("/\\ $()"), std::string::npos) << name;
        struct stat st {};
        ASSERT_EQ(::stat(path.parent_path().c_str(), &st), 0);
        // The folder is closed to other users.
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        // A string sent across shows that both ends turned the name into the same path.
        ASSERT_TRUE(pair.server.write_string(name));
        std::string out;
        ASSERT_TRUE(pair.client.read_string(out));
        EXPECT_EQ(out, name);
        pair.server.close();
        EXPECT_FALSE(std::filesystem::exists(path));
    }
}

TEST(DmPipe, ConnectFailures) {
    dm_test_temp_dir dir;
    dm_pipe client;
    EXPECT_EQ(code_of([&] { client.connect(dir.file("nobody_listens")); }),
              DM_SYS_FAILED_CREATING_PIPE);
    // A Unix socket address on Linux has room for 108 bytes of path, so 201 characters cannot fit.
    // The failure has the same code as a missing listener.
    EXPECT_EQ(code_of([&] { client.connect("/" + std::string(200, 'p')); }),
              DM_SYS_FAILED_CREATING_PIPE);
    // A connection from another process than the expected one is refused.
    dm_pipe server;
    server.dm_start(dir.file("pipe_2"));
    dm_pipe stranger;
    // Connecting succeeds before anything is accepted, because the system queues the connection at
    // the listener. No second thread is needed here.
    stranger.connect(dir.file("pipe_2"));
    // The waiting connection comes from this process, not from pid + 1. The mismatch is reported
    // as false, not as an exception, and the short timeout keeps the test from waiting long.
    EXPECT_FALSE(server.accept_from(::getpid() + 1, std::chrono::milliseconds(200)));
    EXPECT_FALSE(server.is_connected());
}

}  // namespace
}  // namespace qel::dm::util
