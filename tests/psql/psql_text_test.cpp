/*
 * Tests the text helpers the PostgreSQL store uses: quoting values into SQL literals, printing
 * float lists, and reading numbers, embeddings and array results back from server text. Each
 * reader is checked on well-formed input, malformed input, and string views that stop short of
 * their backing string, so a reader that runs past its view shows up as a wrong value.
 */
#include "qelt/psql/psql_text.h"
#include "qelt/common/service_utils.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

using namespace qelt::vexa;

// A single quote is doubled inside plain quotes, so O'Brien gives 'O''Brien'; a backslash switches
// the literal to the E'' form and is doubled there, which keeps the injection text in the last
// case inside one literal.
TEST(Val2QueryStr, QuotesAndEscapes) {
    const struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"", "''"},
        {"alice", "'alice'"},
        {"O'Brien", "'O''Brien'"},
        {"a\\b", "E'a\\\\b'"},
        {"\\'; DROP TABLE x; --", "E'\\\\''; DROP TABLE x; --'"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(Val2QueryStr(c.in), c.out) << c.in;
    }
}

TEST(Val2QueryStr, FloatListPrintsLikeAStream) {
    EXPECT_EQ(Val2QueryStr(std::vector<float>{}), "'[]'");
    EXPECT_EQ(Val2QueryStr(std::vector<float>{0.5f, -0.25f}), "'[0.5, -0.25]'");
    // Six significant digits as a default stream prints them: 1234567 becomes 1.23457e+06, and
    // 1e-05 switches to exponent form.
    EXPECT_EQ(Val2QueryStr(std::vector<float>{123.0f, 1e-05f, 1234567.0f}), "'[123, 1e-05, 1.23457e+06]'");

    // The fast printer must match the stream format the stored texts use.
    std::mt19937 gen(7);
    // The fixed seed keeps the 20000 values the same on every run, and joinStr gives the reference
    // text they are compared with.
    std::normal_distribution<float> normal(0.0f, 0.05f);
    std::vector<float> values;
    for (int i = 0; i < 20000; ++i) {
        values.push_back(normal(gen));
    }
    // Edge values: negative zero, a value far below the normal range, one near the float maximum,
    // and values on both sides of the switch to exponent notation, such as 100000 and 999999.5,
    // which rounds up at six digits.
    values.insert(values.end(), {0.0f, -0.0f, 1e-30f, 3.4e38f, 100000.0f, 999999.5f, 0.0001f, 0.00001f});
    EXPECT_EQ(Val2QueryStr(values), "'[" + joinStr(values, ", ") + "]'");
}

// Leading space, nan and inf read as 0; trailing text stops the read ("7x" gives 7); "1.5E3" gives
// 1.5, so only a lowercase e starts an exponent.
TEST(CrackAtof, ReadsTheDocumentedForms) {
    const struct {
        const char *in;
        double out;
    } cases[] = {
        {"", 0.0},      {"0", 0.0},       {"-1.5", -1.5},   {"+2.25", 2.25}, {"1e-05", 1e-05},
        {"1.5E3", 1.5}, {"2.5e2", 250.0}, {"-3e+1", -30.0}, {" 1", 0.0},     {"nan", 0.0},
        {"inf", 0.0},   {"7x", 7.0},      {"0.0123457", 0.0123457},
    };
    for (const auto &c : cases) {
        // The tolerance is relative, so every case with an expected 0 must match exactly.
        EXPECT_NEAR(crack_atof(c.in), c.out, std::abs(c.out) * 1e-12) << c.in;
    }
    // The double must round to the same float as the literal 1e-05f, the form the embeddings are
    // stored in.
    EXPECT_EQ(static_cast<float>(crack_atof("1e-05")), 1e-05f);
    // An exponent too large overflows to infinity, one too small underflows to 0, and an empty
    // default view reads as 0.
    EXPECT_TRUE(std::isinf(crack_atof("1e999999999999999999999")));
    EXPECT_EQ(crack_atof("1e-999999999999999999"), 0.0);
    EXPECT_EQ(crack_atof(std::string_view()), 0.0);
}

TEST(BoundedReaders, StopAtTheEndOfTheirInput) {
    // Every view ends before more digits: a reader that looks past its input
    // picks them up.
    const std::string backing = "1.5e1999,7]]]";
    // The views are "1.5" and "1.5e1"; a reader that ran on into the backing text would read
    // 1.5e1999 instead.
    EXPECT_EQ(crack_atof(std::string_view(backing).substr(0, 3)), 1.5);
    EXPECT_EQ(crack_atof(std::string_view(backing).substr(0, 5)), 15.0);
    EXPECT_EQ(SafeStoull(std::string_view("123456").substr(0, 3)), 123u);

    std::vector<float> out;
    // The view "1.5e1999" ends before ",7", so exactly one piece comes out, and its exponent
    // overflows the float to infinity.
    FastSplitStringToEmbedding(std::string_view(backing).substr(0, 8), ",", out);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_TRUE(std::isinf(out[0]));

    std::vector<std::string> elems;
    const std::string arr = "{\"abc\\";
    // The five-character view ends before the backslash, so the unterminated quoted element ends
    // at "abc".
    ParseArrResult(std::string_view(arr).substr(0, 5), elems);
    ASSERT_EQ(elems.size(), 1u);
    EXPECT_EQ(elems[0], "abc");
}

TEST(FastSplitStringToEmbedding, SplitsTrimsAndKeepsEmptyPieces) {
    const struct {
        std::string in;
        std::vector<float> out;
    } cases[] = {
        {"[0.5, -0.25]", {0.5f, -0.25f}},
        {"[]", {0.0f}},
        {"", {0.0f}},
        {"[[1,2]]", {1.0f, 2.0f}},
        {"[ 1 ,\t2\r\n, ,3]", {1.0f, 2.0f, 0.0f, 3.0f}},
        {"[1e-05]", {1e-05f}},
        {"[\"x\", 4]", {0.0f, 4.0f}},
    };
    for (const auto &c : cases) {
        // The vector starts with 9 so each case also shows the output is replaced, not appended
        // to; empty or non-numeric pieces read as 0.
        std::vector<float> out{9.0f};
        FastSplitStringToEmbedding(c.in, ",", out);
        EXPECT_EQ(out, c.out) << c.in;
    }
}

TEST(SafeStoull, DigitsOnlyAndInRange) {
    EXPECT_EQ(SafeStoull("0"), 0u);
    EXPECT_EQ(SafeStoull("42"), 42u);
    // 2^64 - 1 is the largest accepted; anything above it, anything longer than 20 characters even
    // if small, a sign or a trailing space all give 0.
    EXPECT_EQ(SafeStoull("18446744073709551615"), std::numeric_limits<uint64_t>::max());
    EXPECT_EQ(SafeStoull("18446744073709551616"), 0u);  // 2^64
    EXPECT_EQ(SafeStoull("99999999999999999999"), 0u);
    EXPECT_EQ(SafeStoull("000000000000000000001"), 0u);  // 21 characters
    EXPECT_EQ(SafeStoull("-1"), 0u);
    EXPECT_EQ(SafeStoull("1 "), 0u);
    EXPECT_EQ(SafeStoull(""), 0u);
}

// Nested arrays flatten, an unquoted NULL is skipped in any case while a quoted "NULL" is kept,
// and a leading dimension prefix such as [0:1]= is skipped.
TEST(ParseArrResult, FlattensAndSkipsNulls) {
    const struct {
        std::string in;
        std::vector<std::string> out;
    } cases[] = {
        {"{}", {}},
        {"{1,2,3}", {"1", "2", "3"}},
        {"{{1,2},{3,NULL}}", {"1", "2", "3"}},
        {"{\"a,b\",\"say \\\"hi\\\"\",\"back\\\\slash\",null,\"NULL\"}",
         {"a,b", "say \"hi\"", "back\\slash", "NULL"}},
        {"[0:1]={7,8}", {"7", "8"}},
        {"{\"[0.5, -0.25]\",\"[1]\"}", {"[0.5, -0.25]", "[1]"}},
        // Malformed texts end at their end.
        {"{", {}},
        {"{\"abc", {"abc"}},
        {"{abc", {"abc"}},
        {"\"", {""}},
        {"}", {}},
        {"{\\", {"\\"}},
    };
    for (const auto &c : cases) {
        std::vector<std::string> out;
        ParseArrResult(c.in, out);
        EXPECT_EQ(out, c.out) << c.in;
    }
}
