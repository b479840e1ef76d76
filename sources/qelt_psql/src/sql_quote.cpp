/*
 * Builds SQL text fragments: a double-quoted identifier with embedded quotes doubled, and a
 * parenthesised, comma-separated list of numbers for each of three integer types.
 */
#include "qelt/psql/sql_quote.h"

namespace qelt {
namespace vexa {

std::string QuoteIdentifier(std::string_view name) {
    std::string out = "\"";
    for (char c : name) {
        // A double quote inside the name is written twice, so a"b becomes "a""b" and cannot end
        // the identifier early.
        if (c == '"') {
            out += '"';
        }
        out += c;
    }
    return out + "\"";
}

namespace {
template <typename T>
std::string JoinNumbers(const std::vector<T> &values) {
    // An empty list gives (NULL) rather than (), which SQL rejects; IN (NULL) matches no row.
    if (values.empty()) {
        return "(NULL)";
    }
    std::string out = "(";
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i) {
            out += ", ";
        }
        out += std::to_string(values[i]);
    }
    return out + ")";
}
}  // namespace

std::string NumberList(const std::vector<uint64_t> &values) { return JoinNumbers(values); }
std::string NumberList(const std::vector<uint32_t> &values) { return JoinNumbers(values); }
std::string NumberList(const std::vector<int32_t> &values) { return JoinNumbers(values); }

}  // namespace vexa
}  // namespace qelt
