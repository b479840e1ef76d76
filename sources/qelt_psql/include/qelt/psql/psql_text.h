// Text routines of the face store: SQL literals and the fast readers of the
// numbers, ids and arrays that come back from the server.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qelt {
namespace vexa {

// A text as an SQL string literal. Quotes are doubled; a text holding a
// backslash is written as an E'' literal with the backslashes doubled, so the
// literal reads back as the same text whatever standard_conforming_strings is.
std::string Val2QueryStr(std::string_view text);
std::string Val2QueryStr(const std::string &text);
std::string Val2QueryStr(const char *text);

// A float list as the quoted text '[v0, v1, ...]', each value printed as a
// text stream prints a float by default (six significant digits).
std::string Val2QueryStr(const std::vector<float> &values);

// Appends the float as a text stream prints it by default ("%g", 6 digits).
void AppendStreamFloat(std::string &out, float value);

// Reads "[a, b, ...]" (brackets optional) into `out`, one value per piece
// between delimiters; pieces are trimmed and read with crack_atof. Never reads
// outside `text`.
void FastSplitStringToEmbedding(std::string_view text, std::string_view delimiter, std::vector<float> &out);

// Fast decimal reader without locale or error reporting: optional sign,
// digits, fraction, lower-case exponent; stops at the first other character.
double crack_atof(std::string_view text);

// Decimal digits only, at most 20 of them, fitting in 64 bits; else 0.
std::uint64_t SafeStoull(std::string_view text);

// Appends every non-NULL element of a PostgreSQL array text ("{a,"b c",NULL}")
// to `out`; nested arrays are flattened. Malformed text ends the walk at its end.
void ParseArrResult(std::string_view arrayText, std::vector<std::string> &out);

}  // namespace vexa
}  // namespace qelt
