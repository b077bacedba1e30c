// Frames, base64 and the receive rules of the wire protocol, without a network.
#include "qel/dm/server/dm_wire_protocol.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <random>
#include <string>
#include <vector>

#include "qel/dm/server/dm_base64.h"
#include "qel/dm/util/dm_exception.h"

namespace qel::dm::server {
namespace {

// Hands out its bytes at most `step` at a time, then ends the stream (or fails, if asked).
class buffer_source : public dm_byte_source {
  public:
    // With `fail_errno` left at 0 the stream ends in an orderly way; any other value makes the
    // reads after the last byte fail with that number.
    explicit buffer_source(std::string bytes, std::size_t step = 1 << 20, int fail_errno = 0)
        : bytes_(std::move(bytes)), step_(step), fail_errno_(fail_errno) {}
    // Behaves like recv(): a short count is normal, 0 means the end and -1 a failure. The failure
    // shows only once all bytes are handed out, so a test can break a frame at a chosen byte.
    ssize_t receive(char* buffer, std::size_t size) override {
        if (at_ == bytes_.size() && fail_errno_ != 0) return -1;
        const std::size_t n = std::min({size, step_, bytes_.size() - at_});
        bytes_.copy(buffer, n, at_);
        at_ += n;
        return static_cast<ssize_t>(n);
    }
    // Holds the same value before and after a failure. At an orderly end it is 0, which is where
    // the expected "ws_errno=0" comes from.
    int last_error() const override { return fail_errno_; }
    std::size_t consumed() const { return at_; }

  private:
    std::string bytes_;
    std::size_t step_;
    int fail_errno_;
    std::size_t at_ = 0;
};

// The codes and messages of a failed receive, or "" when no dm_exception was raised.
std::string receive_failure(buffer_source& source, std::uint64_t max_size = 1000) {
    // A false return (a disconnect) also ends in "", so this helper does not tell it from success.
    // Exceptions of other types pass through to the test.
    try {
        std::string json;
        receive_request(source, max_size, json);
    } catch (const util::dm_exception& e) {
        return e.what();
    }
    return "";
}

TEST(DmWireProtocol, HeaderIsReadAsDecimalInteger) {
    // Leading blanks and one sign are accepted, and reading stops at the first character that is
    // no digit; without digits the value is 0. Ten nines do not fit 32 bits, hence the 64-bit
    // result.
    const std::pair<std::string, std::int64_t> cases[] = {
        {"        42", 42},  {"0000000042", 42}, {"+000000042", 42}, {"   -5     ", -5},
        {"          ", 0},   {"abcdefghij", 0},  {"42abc     ", 42}, {"9999999999", 9999999999},
        {"\t      17 ", 17}, {"--5       ", 0},  {"4 2       ", 4},
    };
    for (const auto& [header, value] : cases)
        EXPECT_EQ(parse_frame_length(header), value) << header;
}

TEST(DmWireProtocol, FramesAreWrittenWithBlankPaddedLength) {
    EXPECT_EQ(make_frame("abc"), "         3abc");
    EXPECT_EQ(make_frame(std::string(1234567, 'x')).substr(0, 10), "   1234567");
    // The response of request "abc" with an empty result: 18 bytes in all.
    EXPECT_EQ(make_frame(make_reply_body('R', "abc", "{}\n")), "         8Rabce30K");
    // Kind, request id and base64 text follow each other with no separator.
    EXPECT_EQ(make_reply_body('E', "id-1", "{\"a\":1}\n"), "Eid-1eyJhIjoxfQo=");
}

TEST(DmWireProtocol, Base64FollowsTheStandardAlphabetWithPadding) {
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"foobar", "Zm9vYmFy"},
        {"{}", "e30="},
        {"\xff\xfe?>", "//4/Pg=="},
    };
    for (const auto& [plain, encoded] : cases) {
        EXPECT_EQ(base64_encode(plain), encoded) << plain;
        EXPECT_EQ(base64_decode(encoded), plain) << encoded;
    }
    std::string all;
    // The last byte is 255 rather than zero, because the decoder drops zero bytes at the end and
    // the round trip would then fail.
    for (int i = 1; i < 256; ++i) all.push_back(static_cast<char>(i));
    EXPECT_EQ(base64_decode(base64_encode(all)), all);
}

// Base64 bit by bit, for comparison.
std::string reference_base64(const std::string& bytes) {
    static const char alphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    // One character per bit, highest bit first. For "f" (01100110) zeros fill the bits up to
    // 011001 100000, that is 25 and 32, or "Zg"; "==" then completes the group of four.
    std::string bits;
    for (unsigned char c : bytes) {
        for (int b = 7; b >= 0; --b) bits.push_back(((c >> b) & 1) != 0 ? '1' : '0');
    }
    while (bits.size() % 6 != 0) bits.push_back('0');
    std::string out;
    for (std::size_t i = 0; i < bits.size(); i += 6)
        out.push_back(alphabet[std::stoi(bits.substr(i, 6), nullptr, 2)]);
    while (out.size() % 4 != 0) out.push_back('=');
    return out;
}

std::string random_bytes(std::mt19937& rng, std::size_t size) {
    std::string bytes(size, '\0');
    // Keeps the low eight bits of each draw, so zero bytes occur too.
    for (char& c : bytes) c = static_cast<char>(rng());
    return bytes;
}

TEST(DmWireProtocol, Base64EncodesEveryLengthAndByte) {
    // A fixed seed gives the same bytes on every run, so a failing size can be reproduced.
    std::mt19937 rng(3);
    for (std::size_t size = 0; size < 300; ++size) {
        const std::string bytes = random_bytes(rng, size);
        ASSERT_EQ(base64_encode(bytes), reference_base64(bytes)) << size;
        // Text already in the target must stay in front of the appended encoding.
        std::string appended = "head";
        base64_encode_append(bytes, appended);
        ASSERT_EQ(appended, "head" + reference_base64(bytes)) << size;
    }
}

// A reply frame is the frame of the reply body, whether it is built in the text's own buffer
// (when that holds it) or anew; and built in place, it takes no other buffer.
TEST(DmWireProtocol, ReplyFramesAreTheFramesOfTheirBodies) {
    struct room_case {
        const char* name;
        long extra;  // capacity beyond the frame's size (negative: short of it)
        bool in_place;
    };
    const room_case rooms[] = {
        {"no room", -1, false}, {"exactly the frame", 0, true}, {"more room", 4096, true}};
    const std::string ids[] = {"", "abc", std::string(36, 'f')};
    // Small and large sizes cover each remainder modulo 3, and so each amount of padding.
    const std::size_t sizes[] = {0, 1, 2, 3, 4, 5, 6, 7, 100, 101, 102, 65536, (1 << 20) + 1};
    std::mt19937 rng(9);
    for (const room_case& room : rooms) {
        for (const std::string& id : ids) {
            for (std::size_t size : sizes) {
                SCOPED_TRACE(std::string(room.name) + " id=" + id +
                             " size=" + std::to_string(size));
                const std::string json = random_bytes(rng, size);
                const std::string expected = make_frame(make_reply_body('R', id, json));
                EXPECT_EQ(make_reply_frame('R', id, std::string_view(json)), expected);

                // Ten characters of length and one of kind make the 11. Id "abc" with three bytes
                // of JSON gives 11 + 3 + 4 = 18.
                const std::size_t frame_size = 11 + id.size() + base64_size(size);
                std::string text;
                text.reserve(static_cast<std::size_t>(
                    std::max<long>(static_cast<long>(frame_size) + room.extra, 0)));
                // The JSON is shorter than its frame, so even the "no room" capacity holds it and
                // the assignment keeps the reserved buffer.
                text = json;
                // reserve() sets only a lower bound, so the real capacity decides whether the case
                // is the one intended.
                const bool fits = text.capacity() >= frame_size;
                if (fits != room.in_place) continue;  // a capacity the allocator rounded up
                // Taken before the move, as `text` may no longer own this buffer afterwards.
                const char* const buffer = text.data();
                const std::string frame = make_reply_frame('R', id, std::move(text));
                EXPECT_EQ(frame, expected);
                // (A short text lives inside its string object and moves with it.)
                if (room.in_place && frame_size > std::string().capacity()) {
                    EXPECT_EQ(frame.data(), buffer);
                }
            }
        }
    }
}

TEST(DmWireProtocol, Base64DecodeDropsLeftoverBitsAndTrailingZeros) {
    EXPECT_EQ(base64_decode("Zg"), "f");  // no padding: leftover bits dropped
    EXPECT_EQ(base64_decode("Zm9vYmE"), "fooba");
    EXPECT_EQ(base64_decode("YQAA"), "a");  // zero bytes at the end are dropped
    // Three zero bytes, all of them at the end, so nothing is left.
    EXPECT_EQ(base64_decode("AAAA"), "");
    // One character carries six bits, too few for a byte.
    EXPECT_EQ(base64_decode("A"), "");
    EXPECT_EQ(base64_decode("YQBi"), std::string("a\0b", 3));  // inner zero kept
}

TEST(DmWireProtocol, Base64RejectsCharactersOutsideTheAlphabet) {
    // Covers line breaks and blanks, also after padding, the URL-safe characters "-" and "_", a
    // zero byte (kept by the explicit length 4) and non-ASCII bytes. The last literal is split so
    // that "AA" is not read as part of the hex escape.
    const std::string cases[] = {"e30\n",
                                 "e3 0",
                                 "e30=\n",
                                 "!",
                                 "Zg==A!",
                                 "-_AA",
                                 std::string("e3\0=", 4),
                                 "\xc3\xa9"
                                 "AA"};
    for (const std::string& text : cases) {
        EXPECT_THROW(base64_decode(text), std::exception) << text;
        // Decodes again to look at the type. Handlers are tried in order, so the one for
        // dm_exception has to precede the general one.
        try {
            base64_decode(text);
        } catch (const util::dm_exception&) {
            ADD_FAILURE() << "the decoder's own error is expected, not a dm_exception";
        } catch (const std::exception&) {
        }
    }
}

TEST(DmWireProtocol, RequestsAreReadWholeFromAnyChunking) {
    const std::string first = R"({"a":1})";
    const std::string second = "{}";
    const std::string stream =
        make_frame(base64_encode(first)) + make_frame(base64_encode(second)) + "   ";
    // Steps of 1 and 3 split the header over several reads, 10 matches it exactly, and 1000 offers
    // the whole stream at once, so the reader must not take bytes of the next frame.
    for (std::size_t step : {1, 3, 10, 1000}) {
        buffer_source source(stream, step);
        std::string json;
        ASSERT_TRUE(receive_request(source, 1000, json)) << step;
        EXPECT_EQ(json, first);
        ASSERT_TRUE(receive_request(source, 1000, json)) << step;
        EXPECT_EQ(json, second);
        // Three bytes of a header, then the end: an orderly disconnect.
        EXPECT_FALSE(receive_request(source, 1000, json)) << step;
    }
}

TEST(DmWireProtocol, EndOfStreamBeforeAHeaderIsADisconnect) {
    // Nothing at all, and nine bytes, one short of a header.
    for (const std::string bytes : {"", "        4"}) {
        buffer_source source(bytes);
        std::string json;
        EXPECT_FALSE(receive_request(source, 1000, json));
    }
    // A read error before any header byte counts as a disconnect too, not as an exception.
    buffer_source failing("", 1, ECONNRESET);
    std::string json;
    EXPECT_FALSE(receive_request(failing, 1000, json));
}

TEST(DmWireProtocol, BrokenFramesRaiseReceivingRequestFailure) {
    struct broken_case {
        std::string bytes;
        int fail_errno;
        std::string what;
    };
    // A length must be from 1 to the limit. In the cases promising 20 bytes only four arrive; the
    // reported recv_size is the result of the last read, not the bytes gathered. "====" has a
    // valid length but decodes to nothing, which is refused as well.
    const broken_case cases[] = {
        {"0000000000", 0, R"([["DM_SYS_FAILED_RECEIVING_REQUEST","read_buf=0000000000"]])"},
        {"          ", 0, R"([["DM_SYS_FAILED_RECEIVING_REQUEST","read_buf=          "]])"},
        {"-000000004e30=", 0, R"([["DM_SYS_FAILED_RECEIVING_REQUEST","read_buf=-000000004"]])"},
        {"      1001", 0,
         R"([["DM_SYS_FAILED_RECEIVING_REQUEST","read_buf=      1001 request_max_size=1000"]])"},
        {"        20e30=", 0, R"([["DM_SYS_FAILED_RECEIVING_REQUEST","recv_size=0 ws_errno=0"]])"},
        {"        20e30=", ECONNRESET,
         R"([["DM_SYS_FAILED_RECEIVING_REQUEST","recv_size=-1 ws_errno=104"]])"},
        {"         4====", 0,
         R"([["DM_SYS_FAILED_RECEIVING_REQUEST","decoded_msg.length()=0 recv_msg=====")"
         "]]"},
    };
    for (const auto& c : cases) {
        buffer_source source(c.bytes, 1 << 20, c.fail_errno);
        EXPECT_EQ(receive_failure(source), c.what) << c.bytes;
    }
    // Exactly the limit is accepted.
    const std::string body = base64_encode(std::string(750, 'x'));
    // 750 bytes encode to 750 / 3 * 4 = 1000 characters: the limit applies to the encoded body,
    // not to the decoded JSON.
    ASSERT_EQ(body.size(), 1000u);
    buffer_source at_limit(make_frame(body));
    std::string json;
    EXPECT_TRUE(receive_request(at_limit, 1000, json));
}

TEST(DmWireProtocol, BodyIsNeverReadBeyondItsLength) {
    buffer_source source(make_frame("e30=") + "XYZ");
    std::string body;
    ASSERT_TRUE(receive_frame(source, 1000, body));
    EXPECT_EQ(body, "e30=");
    // Ten header bytes and four of body. The source would have handed out "XYZ" as well, had the
    // reader asked for more.
    EXPECT_EQ(source.consumed(), 14u);
}

TEST(DmWireProtocol, SendFailureRaisesSendingResultWithTheErrorNumber) {
    try {
        send_message(platform::invalid_socket, "e30=");
        FAIL() << "no exception";
    } catch (const util::dm_exception& e) {
        // Error 9 is EBADF on Linux, the result of sending on an invalid descriptor.
        EXPECT_STREQ(e.what(), R"([["DM_SYS_FAILED_SENDING_RESULT","error=9"]])");
    }
}

}  // namespace
}  // namespace qel::dm::server
