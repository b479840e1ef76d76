/*
 * Tests the frelk two-part message: a head part and then a body part, each behind an 8-byte prefix
 * of type, format, compression flag, a zero byte and a 32-bit big-endian length. Compose writes
 * that layout, optionally deflating a part. Parse checks received bytes and rewrites them into a
 * normalised buffer with inflated payloads. Check says whether a buffer already holds a whole
 * message and how many bytes are needed. The helpers build wire bytes by hand so results can be
 * compared byte for byte. Parse also captures stdout, because every failure prints a line as well
 * as returning -1.
 */
#include "frelk/frelk.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "frelk/re_mbuf.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Copies the characters only; no terminating zero is added.
Bytes ToBytes(const std::string &s) {
    return Bytes(s.begin(), s.end());
}

// Joins the parts in the order given.
Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto &p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

// Covers the whole message buffer, prefixes included, so comparisons check every byte.
Bytes WireBytes(const frelk_t *msg) {
    return Bytes(frelk_data(msg), frelk_data(msg) + frelk_size(msg));
}

// The length comes from frelk_part_length, not from the raw prefix bytes, because after parsing
// the length field is stored in host order.
std::string Payload(const frelk_t *msg, const frelk_part_t *part) {
    const auto *p = reinterpret_cast<const char *>(frelk_part_payload(part));
    return std::string(p, frelk_part_length(msg, part));
}

// compressBound gives the worst-case output size. The buffer is then shrunk to what compress2
// actually wrote, and a zlib error fails the test.
Bytes Deflate(const Bytes &plain) {
    uLongf size = compressBound(plain.size());
    Bytes out(size);
    EXPECT_EQ(compress2(out.data(), &size, plain.data(), plain.size(), Z_DEFAULT_COMPRESSION), Z_OK);
    out.resize(size);
    return out;
}

// Example: Prefix(1, 1, 0, 2) gives 01 01 00 00 00 00 00 02. The fourth byte is always zero, and
// the uint8_t casts keep the low byte of each shift, most significant byte first.
Bytes Prefix(uint8_t type, uint8_t format, uint8_t compressed, uint32_t len) {
    return {type, format, compressed, 0, uint8_t(len >> 24), uint8_t(len >> 16), uint8_t(len >> 8), uint8_t(len)};
}

// rc and printed are always filled in; msg stays empty whenever the parser set no message.
struct ParseOutcome {
    int32_t rc;
    std::string printed;
    FrelkPtr msg;
};

ParseOutcome Parse(const Bytes &bytes) {
    frelk_t *msg = nullptr;
    testing::internal::CaptureStdout();
    // Empty input is passed as a null pointer rather than data() of an empty vector, so the "no
    // bytes" case reliably reaches the NULL parameter report.
    const int32_t rc = frelk_parse(&msg, bytes.empty() ? nullptr : bytes.data(), bytes.size());
    std::string printed = testing::internal::GetCapturedStdout();
    // FrelkPtr takes ownership even when msg is null, so failed parses need no cleanup.
    return {rc, printed, FrelkPtr(msg)};
}

// Arguments are head format, head compression flag and head text, then the same three for the
// body. A nonzero return fails the test, but whatever msg holds is still returned.
frelk_t *Compose(int hf, int hc, const std::string &head, int bf, int bc, const std::string &body) {
    frelk_t *msg = nullptr;
    EXPECT_EQ(frelk_compose(&msg, hf, hc, reinterpret_cast<const uint8_t *>(head.data()), head.size(), bf, bc,
                            reinterpret_cast<const uint8_t *>(body.data()), body.size()),
              0);
    return msg;
}

// zlib streams of "{}" and of nothing, as zlib writes them at the default level.
const Bytes kBracesZ = {0x78, 0x9C, 0xAB, 0xAE, 0x05, 0x00, 0x01, 0x75, 0x00, 0xF9};
const Bytes kEmptyZ = {0x78, 0x9C, 0x03, 0x00, 0x00, 0x00, 0x00, 0x01};

TEST(FrelkCompose, PlainMessageBytes) {
    FrelkPtr msg(Compose(1, 0, "{}", 1, 0, "{}"));
    ASSERT_TRUE(msg);
    // Each part here is 8 prefix bytes plus 2 payload bytes. The head starts at offset 0 and the
    // body at offset 10, for 20 bytes in all.
    const Bytes expected = {0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x7B, 0x7D,
                            0x02, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x7B, 0x7D};
    EXPECT_EQ(WireBytes(msg.get()), expected);
    // A composed message is marked unparsed with its read position at 0. Its part pointers point
    // into the message buffer itself.
    EXPECT_EQ(msg->parsed, 0);
    EXPECT_EQ(msg->mb->pos, 0u);
    EXPECT_EQ(reinterpret_cast<uint8_t *>(msg->head), msg->mb->buf);
    EXPECT_EQ(reinterpret_cast<uint8_t *>(msg->body), msg->mb->buf + 10);
    EXPECT_EQ(frelk_part_length(msg.get(), msg->body), 2u);
}

TEST(FrelkCompose, CompressedAndEmptyPartsBytes) {
    struct Case {
        const char *name;
        int hc;
        std::string head;
        int bc;
        std::string body;
        Bytes expected;
    };
    // The compressed head's length of 10 is the size of kBracesZ. A flag of 0x1FF is written as
    // 0xFF. An empty part keeps its flag but gets length 0 and no zlib bytes.
    const std::vector<Case> cases = {
        {"compressed head", 1, "{}", 0, "{}",
         Cat({Prefix(1, 1, 1, 10), kBracesZ, Prefix(2, 1, 0, 2), ToBytes("{}")})},
        {"flag keeps its low byte", 0x1FF, "{}", 0, "",
         Cat({Prefix(1, 1, 0xFF, 10), kBracesZ, Prefix(2, 1, 0, 0)})},
        {"empty plain parts", 0, "", 0, "", Cat({Prefix(1, 1, 0, 0), Prefix(2, 1, 0, 0)})},
        // The flag stays, but an empty payload carries no zlib stream.
        {"empty compressed body has length 0", 0, "{}", 1, "",
         Cat({Prefix(1, 1, 0, 2), ToBytes("{}"), Prefix(2, 1, 1, 0)})},
        {"empty compressed parts", 1, "", 7, "", Cat({Prefix(1, 1, 1, 0), Prefix(2, 1, 7, 0)})},
    };
    for (const auto &c : cases) {
        FrelkPtr msg(Compose(1, c.hc, c.head, 1, c.bc, c.body));
        ASSERT_TRUE(msg) << c.name;
        EXPECT_EQ(WireBytes(msg.get()), c.expected) << c.name;
        // What is composed parses back to the same texts.
        auto back = Parse(c.expected);
        ASSERT_EQ(back.rc, 0) << c.name << ": " << back.printed;
        EXPECT_EQ(Payload(back.msg.get(), back.msg->head), c.head) << c.name;
        EXPECT_EQ(Payload(back.msg.get(), back.msg->body), c.body) << c.name;
    }
}

TEST(FrelkCompose, RefusesBadArguments) {
    const uint8_t text[] = {'{', '}'};
    struct Case {
        bool nullOut;
        int hf;
        int bf;
        const char *printed;
    };
    // The cases are a null out pointer, head format 0, body format 4 and head format 4. Each
    // returns -1, prints one line and leaves msg null.
    for (const Case &c : {Case{true, 1, 1, "NULL parameter!\n"}, Case{false, 0, 1, "Unknown format!\n"},
                          Case{false, 1, 4, "Unknown format!\n"}, Case{false, 4, 1, "Unknown format!\n"}}) {
        frelk_t *msg = nullptr;
        testing::internal::CaptureStdout();
        EXPECT_EQ(frelk_compose(c.nullOut ? nullptr : &msg, c.hf, 0, text, 2, c.bf, 0, text, 2), -1);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.printed);
        EXPECT_EQ(msg, nullptr);
    }
    // Formats 2 and 3 are accepted and written as given.
    FrelkPtr msg(Compose(3, 0, "a", 2, 0, "b"));
    ASSERT_TRUE(msg);
    EXPECT_EQ(msg->head->format, 3);
    EXPECT_EQ(msg->body->format, 2);
}

TEST(FrelkParse, NormalisesPlainAndCompressedParts) {
    // Head: compressed, 10 bytes of zlib data. Body: plain, 7 bytes.
    const Bytes wire = Cat({Prefix(1, 1, 1, 10), kBracesZ, Prefix(2, 1, 0, 7), ToBytes("{\"a\":1}")});
    auto out = Parse(wire);
    ASSERT_EQ(out.rc, 0) << out.printed;
    EXPECT_EQ(out.printed, "");
    const frelk_t *msg = out.msg.get();
    EXPECT_EQ(msg->parsed, 1);
    EXPECT_EQ(msg->mb->pos, 0u);
    // Prefix bytes as received (flag kept), then the inflated length in host order.
    uint32_t two = 2, seven = 7;
    Bytes expected = Cat({{1, 1, 1, 0}, Bytes(reinterpret_cast<uint8_t *>(&two), reinterpret_cast<uint8_t *>(&two) + 4),
                          ToBytes("{}"), {2, 1, 0, 0},
                          Bytes(reinterpret_cast<uint8_t *>(&seven), reinterpret_cast<uint8_t *>(&seven) + 4),
                          ToBytes("{\"a\":1}")});
    EXPECT_EQ(WireBytes(msg), expected);
    EXPECT_EQ(Payload(msg, msg->head), "{}");
    EXPECT_EQ(Payload(msg, msg->body), "{\"a\":1}");
}

TEST(FrelkParse, AcceptsWhatOnlyUpperBoundsCheck) {
    struct Case {
        const char *name;
        Bytes wire;
        std::string head;
        std::string body;
    };
    // Only upper bounds are enforced: type 0, format 0 and a first part of type 2 pass. Bytes
    // after the body's stated length are ignored. kEmptyZ, 8 bytes long, inflates to an empty
    // payload, and a compressed flag with length 0 is taken as empty.
    const std::vector<Case> cases = {
        {"type 0 and format 0", Cat({Prefix(0, 0, 0, 1), ToBytes("h"), Prefix(0, 0, 0, 1), ToBytes("b")}), "h", "b"},
        {"first part of type 2", Cat({Prefix(2, 3, 0, 1), ToBytes("h"), Prefix(1, 2, 0, 0)}), "h", ""},
        {"trailing bytes ignored", Cat({Prefix(1, 1, 0, 2), ToBytes("{}"), Prefix(2, 1, 0, 2), ToBytes("{}xyz")}),
         "{}", "{}"},
        {"empty payloads", Cat({Prefix(1, 1, 0, 0), Prefix(2, 1, 0, 0)}), "", ""},
        {"empty compressed stream", Cat({Prefix(1, 1, 1, 8), kEmptyZ, Prefix(2, 1, 0, 0)}), "", ""},
        {"compressed flag with length 0", Cat({Prefix(1, 1, 1, 0), Prefix(2, 1, 1, 0)}), "", ""},
    };
    for (const auto &c : cases) {
        auto out = Parse(c.wire);
        ASSERT_EQ(out.rc, 0) << c.name << ": " << out.printed;
        EXPECT_EQ(Payload(out.msg.get(), out.msg->head), c.head) << c.name;
        EXPECT_EQ(Payload(out.msg.get(), out.msg->body), c.body) << c.name;
    }
}

TEST(FrelkParse, ReportsEachMalformedInput) {
    // A valid 10-byte head, so the body cases fail only on the body.
    const Bytes head = Cat({Prefix(1, 1, 0, 2), ToBytes("{}")});
    // The deflate data of "{}" without its Adler-32 trailer.
    const Bytes truncatedZ(kBracesZ.begin(), kBracesZ.end() - 4);
    // A stream that asks for a preset dictionary.
    const Bytes dictZ = {0x78, 0xBB, 0x00, 0x00, 0x00, 0x01, 0x03, 0x00};
    struct Case {
        const char *name;
        Bytes wire;
        const char *printed;
    };
    // The wrap cases test that sizes are not summed in 32 bits. For example, 8 + 0xFFFFFFF8 would
    // wrap to 0 and look in range, yet both parts must report Wrong size. Zlib failures print
    // inflate() fail and then z_decompress() fail, while prefix failures name the part that
    // failed.
    const std::vector<Case> cases = {
        {"no bytes", {}, "NULL parameter!\n"},
        {"7 bytes", Bytes{1, 1, 0, 0, 0, 0, 0}, "Not enough data!\nParse Head fail!\n"},
        {"head type 3", Cat({Prefix(3, 1, 0, 0), Prefix(2, 1, 0, 0)}), "Wrong type!\nParse Head fail!\n"},
        {"head format 4", Cat({Prefix(1, 4, 0, 0), Prefix(2, 1, 0, 0)}), "Wrong format!\nParse Head fail!\n"},
        {"head longer than input", Cat({Prefix(1, 1, 0, 3), ToBytes("{}")}), "Wrong size!\nParse Head fail!\n"},
        {"head length wraps in 32 bits", Cat({Prefix(1, 1, 0, 0xFFFFFFF8u), Prefix(2, 1, 0, 0)}),
         "Wrong size!\nParse Head fail!\n"},
        {"5 bytes of body", Cat({head, Bytes{2, 1, 0, 0, 0}}), "Not enough data!\nParse Body fail!\n"},
        {"body type 3", Cat({head, Prefix(3, 1, 0, 0)}), "Wrong type!\nParse Body fail!\n"},
        {"body format 4", Cat({head, Prefix(2, 4, 0, 0)}), "Wrong format!\nParse Body fail!\n"},
        {"body longer than input", Cat({head, Prefix(2, 1, 0, 1)}), "Wrong size!\nParse Body fail!\n"},
        {"body length wraps in 32 bits", Cat({head, Prefix(2, 1, 0, 0xFFFFFFFFu), ToBytes("x")}),
         "Wrong size!\nParse Body fail!\n"},
        {"corrupt zlib stream", Cat({Prefix(1, 1, 1, 4), Bytes{0x78, 0x9C, 0xFF, 0xFF}, Prefix(2, 1, 0, 0)}),
         "inflate() fail!\nz_decompress() fail!\n"},
        {"truncated zlib stream", Cat({head, Prefix(2, 1, 1, uint32_t(truncatedZ.size())), truncatedZ}),
         "inflate() fail!\nz_decompress() fail!\n"},
        {"preset dictionary", Cat({head, Prefix(2, 1, 1, uint32_t(dictZ.size())), dictZ}),
         "inflate() fail!\nz_decompress() fail!\n"},
    };
    for (const auto &c : cases) {
        auto out = Parse(c.wire);
        EXPECT_EQ(out.rc, -1) << c.name;
        EXPECT_EQ(out.printed, c.printed) << c.name;
        EXPECT_FALSE(out.msg) << c.name;
    }
}

// A valid message is refused only because there is nowhere to store the result.
TEST(FrelkParse, NullOutIsRefused) {
    const Bytes wire = Cat({Prefix(1, 1, 0, 0), Prefix(2, 1, 0, 0)});
    testing::internal::CaptureStdout();
    EXPECT_EQ(frelk_parse(nullptr, wire.data(), wire.size()), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "NULL parameter!\n");
}

// head is 50,000 copies of 'h', and the loop below grows body to at least 300,000 bytes. The
// EXPECT_LT checks the composed size is below 5,000 plus half the body. The part pointers and
// total size are checked after growth, so a buffer moved while inflating must leave them valid.
TEST(FrelkParse, LargeInflatedPartsKeepValidReferences) {
    // Both parts inflate far beyond the room reserved from the input size.
    const std::string head(50000, 'h');
    std::string body;
    for (int i = 0; body.size() < 300000; ++i) {
        body += "{\"n\":" + std::to_string(i) + "},";
    }
    FrelkPtr composed(Compose(1, 1, head, 1, 1, body));
    ASSERT_TRUE(composed);
    EXPECT_LT(frelk_size(composed.get()), head.size() / 10 + body.size() / 2);
    auto out = Parse(WireBytes(composed.get()));
    ASSERT_EQ(out.rc, 0) << out.printed;
    EXPECT_EQ(frelk_part_length(out.msg.get(), out.msg->head), head.size());
    EXPECT_EQ(Payload(out.msg.get(), out.msg->head), head);
    EXPECT_EQ(Payload(out.msg.get(), out.msg->body), body);
    EXPECT_EQ(reinterpret_cast<uint8_t *>(out.msg->body),
              out.msg->mb->buf + FRELK_PREFIX_SIZE + head.size());
    EXPECT_EQ(frelk_size(out.msg.get()), 2 * FRELK_PREFIX_SIZE + head.size() + body.size());
}

TEST(FrelkParse, RefusesPartsThatInflatePastTheLimit) {
    // FRELK_MAX_INFLATED + 1 zero bytes deflate to a small stream, so only the inflated-size limit
    // can refuse it. The head is empty.
    const Bytes bomb = Deflate(Bytes(FRELK_MAX_INFLATED + 1, 0));
    auto out = Parse(Cat({Prefix(1, 1, 0, 0), Prefix(2, 1, 1, uint32_t(bomb.size())), bomb}));
    EXPECT_EQ(out.rc, -1);
    EXPECT_EQ(out.printed, "inflate() fail!\nz_decompress() fail!\n");
}

TEST(FrelkZlib, DecompressHonoursItsLimitExactly) {
    const Bytes plain(1000, 'x');
    const Bytes z = Deflate(plain);
    struct Case {
        uint64_t limit;
        int32_t rc;
    };
    // A limit of 1,000 exactly fits the 1,000-byte input. 999 returns FRELK_Z_TOO_LARGE and leaves
    // end at 0. The 16-byte starting buffer forces growth.
    for (const Case c : {Case{1000, 0}, Case{999, FRELK_Z_TOO_LARGE}}) {
        mbuf *mb = mbuf_alloc(16);
        testing::internal::CaptureStdout();
        EXPECT_EQ(z_decompress(mb, z.data(), z.size(), c.limit), c.rc) << c.limit;
        // Any printed text is captured and discarded.
        testing::internal::GetCapturedStdout();
        if (c.rc == 0) {
            uint32_t len;
            // z_decompress writes a 4-byte length in host order, so memcpy reads it back directly,
            // followed by the plain bytes.
            memcpy(&len, mb->buf, 4);
            EXPECT_EQ(len, 1000u);
            EXPECT_EQ(Bytes(mb->buf + 4, mb->buf + mb->end), plain);
        } else {
            EXPECT_EQ(mb->end, 0u);
        }
        mem_deref(mb);
    }
}

TEST(FrelkZlib, CompressWritesBigEndianLengthAndAStreamZlibReads) {
    Bytes plain;
    for (int i = 0; i < 100000; ++i) {
        plain.push_back(uint8_t(i * 7 % 251));
    }
    mbuf *mb = mbuf_alloc(4);
    ASSERT_EQ(z_compress(mb, plain.data(), plain.size()), 0);
    // Here the length is big-endian, so it is assembled most significant byte first. It must cover
    // exactly the bytes after the 4-byte field.
    const uint32_t len = (uint32_t(mb->buf[0]) << 24) | (mb->buf[1] << 16) | (mb->buf[2] << 8) | mb->buf[3];
    ASSERT_EQ(len + 4u, mb->end);
    EXPECT_EQ(mb->pos, mb->end);
    Bytes back(plain.size());
    uLongf backLen = back.size();
    // zlib's own uncompress reads the stream back to the original 100,000 bytes.
    EXPECT_EQ(uncompress(back.data(), &backLen, mb->buf + 4, len), Z_OK);
    EXPECT_EQ(back, plain);
    mem_deref(mb);

    // A null buffer, a zero length and a null decompress target each return -1 and print one line.
    // The zero-length call leaves the buffer empty.
    testing::internal::CaptureStdout();
    mbuf *untouched = mbuf_alloc(4);
    EXPECT_EQ(z_compress(nullptr, plain.data(), 1), -1);
    EXPECT_EQ(z_compress(untouched, plain.data(), 0), -1);
    EXPECT_EQ(z_decompress(nullptr, plain.data(), 1), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "NULL parameter!\nNULL parameter!\nNULL parameter!\n");
    EXPECT_EQ(untouched->end, 0u);
    mem_deref(untouched);
}

TEST(FrelkCheck, TellsCompleteFromIncompleteAndMalformed) {
    // 01 01 00 00 00000002 "{}" 02 01 00 00 00000002 "{}": 20 bytes.
    const Bytes whole = Cat({Prefix(1, 1, 0, 2), ToBytes("{}"), Prefix(2, 1, 0, 2), ToBytes("{}")});
    struct Case {
        const char *name;
        Bytes bytes;
        frelk_completeness expected;
        uint64_t needed;
    };
    // needed is the total byte count known to be required so far. One byte needs 8, a full head
    // prefix needs 8 + 2 + 8 = 18, and the body prefix needs 20. A claimed length of 0xFFFFFFFF
    // needs 0xFFFFFFFF + 16, computed in 64 bits. A bad type or format is found from the first
    // bytes alone.
    const std::vector<Case> cases = {
        {"whole", whole, FRELK_COMPLETE, 0},
        {"trailing bytes", Cat({whole, ToBytes("zz")}), FRELK_COMPLETE, 0},
        {"one byte", Bytes(whole.begin(), whole.begin() + 1), FRELK_INCOMPLETE, 8},
        {"head prefix", Bytes(whole.begin(), whole.begin() + 8), FRELK_INCOMPLETE, 18},
        {"head part", Bytes(whole.begin(), whole.begin() + 10), FRELK_INCOMPLETE, 18},
        {"half the body prefix", Bytes(whole.begin(), whole.begin() + 14), FRELK_INCOMPLETE, 18},
        {"body prefix", Bytes(whole.begin(), whole.begin() + 18), FRELK_INCOMPLETE, 20},
        {"one byte short", Bytes(whole.begin(), whole.begin() + 19), FRELK_INCOMPLETE, 20},
        {"header claims 4 GiB", Prefix(1, 1, 0, 0xFFFFFFFFu), FRELK_INCOMPLETE, 0xFFFFFFFFull + 16},
        {"no bytes", Bytes{}, FRELK_MALFORMED, 0},
        {"head type 3", Bytes{3}, FRELK_MALFORMED, 0},
        {"head format 4", Bytes{1, 4}, FRELK_MALFORMED, 0},
        {"body type 3", Cat({Prefix(1, 1, 0, 2), ToBytes("{}"), Bytes{3}}), FRELK_MALFORMED, 0},
        {"body format 4", Cat({Prefix(1, 1, 0, 0), Prefix(2, 4, 0, 0)}), FRELK_MALFORMED, 0},
        {"JSON text", ToBytes("{\"type\":\"event\"}"), FRELK_MALFORMED, 0},
    };
    for (const auto &c : cases) {
        uint64_t needed = 0;
        testing::internal::CaptureStdout();
        EXPECT_EQ(frelk_check(c.bytes.empty() ? nullptr : c.bytes.data(), c.bytes.size(), &needed), c.expected)
            << c.name;
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << c.name;
        EXPECT_EQ(needed, c.needed) << c.name;
        // Complete exactly when frelk_parse accepts the plain parts.
        EXPECT_EQ(Parse(c.bytes).rc == 0, c.expected == FRELK_COMPLETE) << c.name;
    }
}

TEST(FrelkRefs, PendingHoldersKeepTheMessageAlive) {
    FrelkPtr original(Compose(1, 0, "{}", 1, 0, "{\"x\":1}"));
    // FrelkRef adds a second holder. After the first is released, the bytes must still be readable
    // through it.
    FrelkPtr held = FrelkRef(original.get());
    const Bytes before = WireBytes(original.get());
    original.reset();
    EXPECT_EQ(WireBytes(held.get()), before);
}

}  // namespace
