// Quoting of identifiers and number lists for statement texts.
#include "qelt/psql/sql_quote.h"

#include <gtest/gtest.h>

using qelt::vexa::NumberList;
using qelt::vexa::QuoteIdentifier;

TEST(SqlQuote, Identifiers) {
    // Each pair is an input and its expected text. Embedded double quotes are doubled, so even a
    // name holding a semicolon stays one quoted identifier. Empty and non-ASCII names are wrapped
    // unchanged.
    const std::pair<const char *, const char *> cases[] = {
        {"vx_face_db", "\"vx_face_db\""},
        {"a\"b", "\"a\"\"b\""},
        {"x\"; DROP TABLE t; --", "\"x\"\"; DROP TABLE t; --\""},
        {"", "\"\""},
        {"Groß", "\"Groß\""},
    };
    for (const auto &[name, quoted] : cases) {
        EXPECT_EQ(QuoteIdentifier(name), quoted);
    }
}

TEST(SqlQuote, NumberLists) {
    // An empty list gives "(NULL)" rather than "()". The largest uint64_t value is printed in
    // full, and negative signed values keep their sign.
    EXPECT_EQ(NumberList(std::vector<uint64_t>{}), "(NULL)");
    EXPECT_EQ(NumberList(std::vector<uint64_t>{18446744073709551615ull, 1}), "(18446744073709551615, 1)");
    EXPECT_EQ(NumberList(std::vector<uint32_t>{7}), "(7)");
    EXPECT_EQ(NumberList(std::vector<int32_t>{-1, 2}), "(-1, 2)");
}
