// Quoting of request values for statement texts: identifiers and number lists.
// Text values use Val2QueryStr (psql_text.h).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qelt {
namespace vexa {

// An SQL identifier in double quotes, inner double quotes doubled.
std::string QuoteIdentifier(std::string_view name);

// "(a, b, c)" for an IN condition; "(NULL)" for an empty list, which matches nothing.
std::string NumberList(const std::vector<uint64_t> &values);
std::string NumberList(const std::vector<uint32_t> &values);
std::string NumberList(const std::vector<int32_t> &values);

}  // namespace vexa
}  // namespace qelt
