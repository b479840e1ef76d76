// Helpers shared by the face store's sources only.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qelt {
namespace vexa {

// The elements of a PostgreSQL array text in order, nested arrays flattened,
// NULL elements kept as empty optionals so parallel arrays stay aligned.
void ParseArrayCells(std::string_view arrayText, std::vector<std::optional<std::string>> &out);

}  // namespace vexa
}  // namespace qelt
