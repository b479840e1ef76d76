/*
 * Tests QMX messages carried in frelk frames. Headers are written as JSON objects whose strings
 * are escaped, and ids are fresh version-4 UUID texts. ParseQMXMessage splits a frame into header
 * and body JSON with a nesting limit of 64. A bad header fails the call and sets nothing. A bad
 * body still returns true but leaves the body null. The log helpers write at most a given number
 * of characters and then "...".
 */
#include "qelt/qmx/qmx_message.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>

namespace {

using nlohmann::json;
using namespace qelt::vexa;

// Returns the whole composed frame as raw bytes in a string.
std::string Wire(const std::string &head, const std::string &body) {
    FrelkPtr msg = ComposeQMXMessage(head, body);
    EXPECT_TRUE(msg);
    return std::string(reinterpret_cast<const char *>(frelk_data(msg.get())), frelk_size(msg.get()));
}

TEST(QmxHeader, MatchesTheHeaderLayoutAndEscapesText) {
    EXPECT_EQ(MakeRequestHeader("id-1", 1700000000123, "echo"),
              R"({"id":"id-1","timestamp":1700000000123,"type":"request","action":"echo"})");
    EXPECT_EQ(MakeEventHeader("id-2", 5, "FaceUpdated"),
              R"({"id":"id-2","timestamp":5,"type":"event","name":"FaceUpdated"})");
    // Text that would break a hand-printed header stays one string value.
    const std::string hostile = R"(x","type":"response","error":{"a":1}}\)";
    // The action text is full of quotes and braces, but it must stay one string value: the header
    // still has exactly four keys and type remains "request".
    const json parsed = json::parse(MakeRequestHeader("id", 1, hostile));
    EXPECT_EQ(parsed.size(), 4u);
    EXPECT_EQ(parsed["action"], hostile);
    EXPECT_EQ(parsed["type"], "request");
}

TEST(QmxHeader, IdsAreFreshUuidTexts) {
    // Lower-case hex groups 8-4-4-4-12, version digit 4, and a variant digit of 8, 9, a or b.
    const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    const std::string a = NewMessageId();
    EXPECT_TRUE(std::regex_match(a, uuid)) << a;
    EXPECT_NE(a, NewMessageId());
}

// `depth` arrays, one inside the other.
std::string Nested(std::size_t depth) {
    // Example: Nested(2) is "[[]]".
    return std::string(depth, '[') + std::string(depth, ']');
}

TEST(QmxParse, SplitsHeaderAndBody) {
    const std::string body = "{\"p\":\"100%\"}";
    const std::string wire = Wire(R"({"type":"event","name":"n"})", body);
    // Plain parts carry the texts byte for byte.
    EXPECT_NE(wire.find(body), std::string::npos);
    json header, parsedBody;
    ASSERT_TRUE(ParseQMXMessage(wire.data(), wire.size(), header, parsedBody));
    EXPECT_EQ(header["name"], "n");
    EXPECT_EQ(parsedBody["p"], "100%");
}

TEST(QmxParse, FailuresLeaveValuesAsTheyWere) {
    struct Case {
        const char *name;
        std::string wire;
        bool ok;
        bool headerSet;
        bool bodySet;
    };
    // The explicit length of 15 keeps the zero byte and "garbage" in the header part. The parser
    // reads the header text only up to that zero.
    std::string zeroInHeader = Wire(std::string("{\"a\":1}\0garbage", 15), "[1]");
    const std::string limitDeep = Nested(64);
    const std::string tooDeep = Nested(65);
    const std::string farTooDeep = Nested(100000);
    // ok reflects the header alone. Body failures leave ok true with a null body, and header
    // failures leave both values null. 64 levels are accepted and 65 refused, and very deep input
    // must fail without exhausting the stack.
    const std::vector<Case> cases = {
        {"text frame holding JSON", R"({"type":"event"})", false, false, false},
        {"header not JSON", Wire("{oops", "{}"), false, false, false},
        {"header JSON null", Wire("null", "{}"), false, false, false},
        {"body not JSON", Wire("{}", "nope"), true, true, false},
        {"empty body", Wire("{}", ""), true, true, false},
        {"zero byte ends the header text", zeroInHeader, true, true, true},
        {"64 levels in both parts", Wire(limitDeep, limitDeep), true, true, true},
        {"header one level too deep", Wire(tooDeep, "{}"), false, false, false},
        {"body one level too deep", Wire("{}", tooDeep), true, true, false},
        {"both 100,000 levels deep", Wire(farTooDeep, farTooDeep), false, false, false},
        {"deep body of a good header", Wire(R"({"type":"event"})", farTooDeep), true, true, false},
    };
    for (const auto &c : cases) {
        json header, body;
        EXPECT_EQ(ParseQMXMessage(c.wire.data(), c.wire.size(), header, body), c.ok) << c.name;
        EXPECT_EQ(!header.is_null(), c.headerSet) << c.name;
        EXPECT_EQ(!body.is_null(), c.bodySet) << c.name;
    }
}

TEST(QmxLogText, PrefixesAreBoundedAndWalkOnlyWhatTheyWrite) {
    EXPECT_EQ(TextPrefix("short"), "short");
    EXPECT_EQ(TextPrefix("abcdef", 3), "abc...");
    // Object keys come out sorted, and null is written as null.
    EXPECT_EQ(JsonTextPrefix(json::parse(R"({"b":[1,"x"],"a":null})")), R"({"a":null,"b":[1,"x"]})");
    EXPECT_EQ(JsonTextPrefix(nullptr), "null");
    // The limit counts written characters: "[1,2," is 5, and then "..." is added.
    EXPECT_EQ(JsonTextPrefix(json::parse("[1,2,3,4]"), 5), "[1,2,...");
    // The opening quote counts toward the limit of 4.
    EXPECT_EQ(JsonTextPrefix(std::string(1000, 'a'), 4), "\"aaa...");
    // Exactly at the limit: nothing is cut.
    EXPECT_EQ(JsonTextPrefix(json::parse("[1,2]"), 5), "[1,2]");

    // A value nested far deeper than any parser would let in is written only
    // as far as the limit (the recursion stops with the text).
    json deep = json::array();
    // Built by moving a pointer inward, so construction itself needs no recursion.
    json *inner = &deep;
    for (int i = 0; i < 100000; ++i) {
        inner->push_back(json::array());
        inner = &(*inner)[0];
    }
    EXPECT_EQ(JsonTextPrefix(deep, 8), "[[[[[[[[...");
}

}  // namespace
