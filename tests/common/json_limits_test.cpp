// Depth-bounded parsing of outside JSON texts and the log description of values.
#include "qelt/common/json_limits.h"

#include <gtest/gtest.h>

#include <string>

using namespace qelt::vexa;

namespace {

// The text has depth opening characters, then inner, then depth closing characters. For example,
// Nested(3, '[', ']') gives "[[[1]]]".
std::string Nested(std::size_t depth, char open, char close, const std::string &inner = "1") {
    return std::string(depth, open) + inner + std::string(depth, close);
}

}  // namespace

// Every array or object counts as one level. So an object holding kMaxJsonDepth − 1 arrays sits
// exactly at the limit, just like kMaxJsonDepth bare arrays.
TEST(ParseJsonBounded, AcceptsUpToTheLimitAndRefusesPastIt) {
    struct Case {
        std::string text;
        bool accepted;
    };
    const Case cases[] = {
        {"{}", true},
        {"1", true},
        {Nested(kMaxJsonDepth, '[', ']'), true},
        {Nested(kMaxJsonDepth + 1, '[', ']'), false},
        {"{\"a\":" + Nested(kMaxJsonDepth - 1, '[', ']') + "}", true},
        {"{\"a\":" + Nested(kMaxJsonDepth, '[', ']') + "}", false},
        // deep enough to overflow the stack of a recursive copy or dump
        {Nested(200000, '[', ']'), false},
        {"{\"x\":[1,2,{\"y\":" + Nested(100000, '[', ']') + "}]}", false},
    };
    for (const auto &c : cases) {
        // out is preset so that a refused text can be shown to leave it unchanged.
        nlohmann::json out = "untouched";
        std::string reason;
        EXPECT_EQ(TryParseJsonBounded(c.text, out, &reason), c.accepted) << c.text.substr(0, 40);
        if (!c.accepted) {
            EXPECT_EQ(out, "untouched");
            // The reason text names 64 for every refused case, which fixes the default limit at 64
            // levels.
            EXPECT_EQ(reason, "JSON nested deeper than 64 levels");
            // The throwing form raises JsonTooDeep for the same texts the Try form refuses.
            EXPECT_THROW(ParseJsonBounded(c.text), JsonTooDeep);
        }
    }
}

// Within the limit, the result is the same value nlohmann::json::parse gives. Ordinary syntax
// errors come through as parse_error, not JsonTooDeep.
TEST(ParseJsonBounded, SameValueAsThePlainParserAndItsErrors) {
    const std::string text = R"({"a":[1,2.5,"x",{"b":null}],"c":{"d":[[]]},"e":true})";
    EXPECT_EQ(ParseJsonBounded(text), nlohmann::json::parse(text));
    EXPECT_THROW(ParseJsonBounded("{\"a\":"), nlohmann::json::parse_error);
    EXPECT_THROW(ParseJsonBounded(""), nlohmann::json::parse_error);
    std::string reason;
    nlohmann::json out;
    EXPECT_FALSE(TryParseJsonBounded("[1,", out, &reason));
    EXPECT_NE(reason.find("parse error"), std::string::npos);
    // The second argument replaces the default depth: three levels pass and four throw.
    EXPECT_EQ(ParseJsonBounded(Nested(3, '[', ']'), 3), nlohmann::json::parse("[[[1]]]"));
    EXPECT_THROW(ParseJsonBounded(Nested(4, '[', ']'), 3), JsonTooDeep);
}

// Containers are described by type and number of direct members, so "[1,[2,[3]]]" has 2. A string
// is quoted and cut at the limit: with limit 10, the quote and nine characters are kept, then
// "...".
TEST(DescribeJsonValue, ContainersByTypeScalarsBounded) {
    EXPECT_EQ(DescribeJsonValue(nlohmann::json::parse("[1,[2,[3]]]")), "array of 2 members");
    EXPECT_EQ(DescribeJsonValue(nlohmann::json::object()), "object of 0 members");
    EXPECT_EQ(DescribeJsonValue(12.5), "12.5");
    EXPECT_EQ(DescribeJsonValue(std::string(100, 'a'), 10), "\"aaaaaaaaa...");
    EXPECT_EQ(DescribeJsonValue(std::string("\xff")), "\"\xEF\xBF\xBD\"");
}
