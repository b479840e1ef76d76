#include "qelt/qmx/qmx_message.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>

namespace {

using nlohmann::json;
using namespace qelt::vexa;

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
    const json parsed = json::parse(MakeRequestHeader("id", 1, hostile));
    EXPECT_EQ(parsed.size(), 4u);
    EXPECT_EQ(parsed["action"], hostile);
    EXPECT_EQ(parsed["type"], "request");
}

TEST(QmxHeader, IdsAreFreshUuidTexts) {
    const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    const std::string a = NewMessageId();
    EXPECT_TRUE(std::regex_match(a, uuid)) << a;
    EXPECT_NE(a, NewMessageId());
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
    std::string zeroInHeader = Wire(std::string("{\"a\":1}\0garbage", 15), "[1]");
    const std::vector<Case> cases = {
        {"text frame holding JSON", R"({"type":"event"})", false, false, false},
        {"header not JSON", Wire("{oops", "{}"), false, false, false},
        {"header JSON null", Wire("null", "{}"), false, false, false},
        {"body not JSON", Wire("{}", "nope"), true, true, false},
        {"empty body", Wire("{}", ""), true, true, false},
        {"zero byte ends the header text", zeroInHeader, true, true, true},
    };
    for (const auto &c : cases) {
        json header, body;
        EXPECT_EQ(ParseQMXMessage(c.wire.data(), c.wire.size(), header, body), c.ok) << c.name;
        EXPECT_EQ(!header.is_null(), c.headerSet) << c.name;
        EXPECT_EQ(!body.is_null(), c.bodySet) << c.name;
    }
}

}  // namespace
