/*
 * Turns values into PostgreSQL literal text and reads numbers and arrays back out of result text.
 * The quoting functions build string and vector literals for statements put together by
 * concatenation. crack_atof is a hand-written decimal reader that FastSplitStringToEmbedding calls
 * on each piece of a bracketed list. SafeStoull reads unsigned integers, ParseArrayCells walks
 * array text, and ParseArrResult keeps only its non-NULL cells. Nothing is shared between calls,
 * and the parsers only write to their out parameters.
 */
#include "qelt/psql/psql_text.h"

#include "psql_internal.h"

#include <fmt/format.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

namespace qelt {
namespace vexa {

// Doubles each quote and backslash, and adds the E prefix when a backslash occurs, so that the
// backslash doubling is read as an escape: a'b\c becomes E'a''b\\c'. The reserve of three covers E
// and the two quotes.
std::string Val2QueryStr(std::string_view text) {
    const bool hasBackslash = text.find('\\') != std::string_view::npos;
    std::string out;
    out.reserve(text.size() + 3);
    if (hasBackslash) {
        out.push_back('E');
    }
    out.push_back('\'');
    for (char c : text) {
        if (c == '\'') {
            out.push_back('\'');
        } else if (c == '\\') {
            out.push_back('\\');
        }
        out.push_back(c);
    }
    out.push_back('\'');
    return out;
}

std::string Val2QueryStr(const std::string &text) { return Val2QueryStr(std::string_view(text)); }

// A null pointer gives the empty literal ''.
std::string Val2QueryStr(const char *text) { return Val2QueryStr(std::string_view(text ? text : "")); }

void AppendStreamFloat(std::string &out, float value) {
    if (std::isfinite(value)) {
        // Same digits as printf's "%g", which is what a default stream prints.
        fmt::format_to(std::back_inserter(out), "{:g}", value);
        return;
    }
    // Non-finite values go through snprintf, which prints inf or nan with their sign. Sixteen
    // bytes hold any of these.
    char buf[16];
    const int n = std::snprintf(buf, sizeof(buf), "%g", static_cast<double>(value));
    out.append(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
}

// Builds a quoted bracketed list, for example {1, 0.5} becomes '[1, 0.5]'. The reserve of 12 per
// value is only an estimate, and the string grows if it is passed.
std::string Val2QueryStr(const std::vector<float> &values) {
    std::string out;
    out.reserve(4 + values.size() * 12);
    out += "'[";
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i) {
            out += ", ";
        }
        AppendStreamFloat(out, values[i]);
    }
    out += "]'";
    return out;
}

namespace {

constexpr double kNegativePowersOf10[] = {1e0,   1e-1,  1e-2,  1e-3,  1e-4,  1e-5,  1e-6,  1e-7,  1e-8,  1e-9,
                                           1e-10, 1e-11, 1e-12, 1e-13, 1e-14, 1e-15, 1e-16, 1e-17, 1e-18, 1e-19};

inline bool IsDigit(char c) { return c >= '0' && c <= '9'; }

inline bool IsTrimmed(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view Trim(std::string_view s) {
    std::size_t b = 0;
    std::size_t e = s.size();
    while (b < e && IsTrimmed(s[b])) {
        ++b;
    }
    while (e > b && IsTrimmed(s[e - 1])) {
        --e;
    }
    return s.substr(b, e - b);
}

}  // namespace

double crack_atof(std::string_view text) {
    const char *p = text.data();
    if (p == nullptr || text.empty()) {
        return 0.0;
    }
    const char *const end = p + text.size();
    double sign = 1.0;
    if (*p == '-') {
        sign = -1.0;
        ++p;
    } else if (*p == '+') {
        ++p;
    }
    // Digits gather in integers (exact up to 19 of them), which keeps the
    // loop free of floating-point dependency chains.
    uint64_t intDigits = 0;
    int intCount = 0;
    double intPart = 0.0;
    while (p < end && IsDigit(*p)) {
        // A uint64_t holds any 19 digits without overflow. From the twentieth digit on, the value
        // carries on in a double, seeded once from the 19 exact digits.
        if (intCount < 19) {
            intDigits = intDigits * 10u + static_cast<uint64_t>(*p - '0');
            ++intCount;
        } else {
            if (intCount == 19) {
                intPart = static_cast<double>(intDigits);
                ++intCount;
            }
            intPart = intPart * 10.0 + (*p - '0');
        }
        ++p;
    }
    if (intCount <= 19) {
        intPart = static_cast<double>(intDigits);
    }
    double fracPart = 0.0;
    if (p < end && *p == '.') {
        ++p;
        uint64_t fracDigits = 0;
        int fracCount = 0;
        while (p < end && IsDigit(*p)) {
            if (fracCount < 19) {  // later digits are below double precision
                fracDigits = fracDigits * 10u + static_cast<uint64_t>(*p - '0');
                ++fracCount;
            }
            ++p;
        }
        // fracCount is at most 19, which is the last index of the table. Example: "12.5e2" gives
        // 12 + 5 * 1e-1 = 12.5 here.
        fracPart = static_cast<double>(fracDigits) * kNegativePowersOf10[fracCount];
    }
    double power = 1.0;
    // Only a lowercase e starts an exponent. Any other character ends the number, and whatever
    // follows it is ignored.
    if (p < end && *p == 'e') {
        ++p;
        bool negative = false;
        if (p < end && (*p == '-' || *p == '+')) {
            negative = *p == '-';
            ++p;
        }
        // Beyond a few hundred the result is already 0 or infinite; the cap
        // keeps the exponent from overflowing.
        unsigned exponent = 0;
        while (p < end && IsDigit(*p)) {
            if (exponent < 100000u) {
                exponent = exponent * 10u + static_cast<unsigned>(*p - '0');
            }
            ++p;
        }
        // Exponentiation by squaring: for "12.5e2" the exponent 2 (binary 10) skips bit 0, squares
        // the base to 100 and multiplies it in at bit 1, so the result is 12.5 * 100 = 1250.
        double base = negative ? 0.1 : 10.0;
        while (exponent) {
            if (exponent & 1u) {
                power *= base;
            }
            base *= base;
            exponent >>= 1u;
        }
    }
    return sign * (intPart + fracPart) * power;
}

// Only the first character of the delimiter is used, and ',' when it is empty. Every leading '['
// and trailing ']' is stripped, so "[1, 2.5]" gives {1, 2.5}.
void FastSplitStringToEmbedding(std::string_view text, std::string_view delimiter, std::vector<float> &out) {
    out.clear();
    const char delim = delimiter.empty() ? ',' : delimiter.front();
    std::size_t b = 0;
    std::size_t e = text.size();
    while (b < e && text[b] == '[') {
        ++b;
    }
    while (e > b && text[e - 1] == ']') {
        --e;
    }
    const std::string_view body = text.substr(b, e - b);
    // Pieces are one more than the delimiters, which lets the reserve size the vector exactly.
    std::size_t pieces = 1;
    for (char c : body) {
        pieces += c == delim;
    }
    out.reserve(pieces);
    const char *p = body.data();
    const char *const stop = p + body.size();
    for (;;) {
        const char *next = static_cast<const char *>(std::memchr(p, delim, static_cast<std::size_t>(stop - p)));
        const char *pieceEnd = next ? next : stop;
        while (p < pieceEnd && IsTrimmed(*p)) {
            ++p;
        }
        // Trailing blanks need no trimming: the reader stops at them.
        out.push_back(static_cast<float>(crack_atof(std::string_view(p, static_cast<std::size_t>(pieceEnd - p)))));
        if (!next) {
            break;
        }
        p = next + 1;
    }
}

// Gives 0 for empty text, for more than 20 characters, for any non-digit (a sign included) and for
// overflow, so these cannot be told apart from "0".
std::uint64_t SafeStoull(std::string_view text) {
    if (text.empty() || text.size() > 20) {
        return 0;
    }
    std::uint64_t value = 0;
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    for (char c : text) {
        if (!IsDigit(c)) {
            return 0;
        }
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // The value may take another digit only while value * 10 + digit stays at or below the
        // maximum. "18446744073709551616" fails this check at its last digit.
        if (value > (kMax - digit) / 10u) {
            return 0;
        }
        value = value * 10u + digit;
    }
    return value;
}

// Appends to out without clearing it. Example: {a,"b c",NULL} gives "a", "b c" and an empty
// optional, while a quoted "NULL" stays a string.
void ParseArrayCells(std::string_view text, std::vector<std::optional<std::string>> &out) {
    std::size_t i = 0;
    const std::size_t n = text.size();
    // An explicit lower bound ("[0:2]={...}") precedes the array proper.
    if (n && text[0] == '[') {
        const std::size_t eq = text.find('=');
        i = eq == std::string_view::npos ? n : eq + 1;
    }
    while (i < n) {
        const char c = text[i];
        if (c == '{' || c == '}' || c == ',' || IsTrimmed(c)) {
            ++i;
            continue;
        }
        if (c == '"') {
            std::string element;
            ++i;
            while (i < n && text[i] != '"') {
                // A backslash keeps the next character literally, including a quote, so the quote
                // does not end the element.
                if (text[i] == '\\' && i + 1 < n) {
                    ++i;
                }
                element.push_back(text[i]);
                ++i;
            }
            ++i;  // the closing quote, or past the end of malformed text
            out.emplace_back(std::move(element));
            continue;
        }
        const std::size_t start = i;
        // An unquoted element runs up to a delimiter or brace. Blanks around it are trimmed next,
        // while blanks inside it stay.
        while (i < n && text[i] != ',' && text[i] != '}' && text[i] != '{') {
            ++i;
        }
        const std::string_view raw = Trim(text.substr(start, i - start));
        // Only an unquoted NULL, in any letter case, becomes an empty optional.
        if (raw.size() == 4 && (raw[0] == 'N' || raw[0] == 'n') && (raw[1] == 'U' || raw[1] == 'u') &&
            (raw[2] == 'L' || raw[2] == 'l') && (raw[3] == 'L' || raw[3] == 'l')) {
            out.emplace_back(std::nullopt);
        } else {
            out.emplace_back(std::string(raw));
        }
    }
}

// Keeps only the non-NULL cells, appended after what out already holds. The positions of the
// elements are therefore lost.
void ParseArrResult(std::string_view text, std::vector<std::string> &out) {
    std::vector<std::optional<std::string>> cells;
    ParseArrayCells(text, cells);
    for (auto &cell : cells) {
        if (cell) {
            out.push_back(std::move(*cell));
        }
    }
}

}  // namespace vexa
}  // namespace qelt
