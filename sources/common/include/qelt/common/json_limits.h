// Parsing of JSON texts that come from outside the process.
//
// nlohmann's parser itself is iterative, but copying, comparing and dumping a
// value recurse once per nesting level: a body of a few hundred kilobytes
// nested tens of thousands deep overflows the stack of whoever touches it
// afterwards. Every outside text is therefore refused past a fixed depth
// before any handler sees it. No document the daemon speaks comes close.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace qelt {
namespace vexa {

// Deepest nesting of arrays and objects accepted (the top-level value is 1).
constexpr std::size_t kMaxJsonDepth = 64;

// Thrown by ParseJsonBounded when the text nests deeper than allowed.
class JsonTooDeep : public std::runtime_error {
public:
    explicit JsonTooDeep(std::size_t limit);
};

// Parses `text` like nlohmann::json::parse; throws nlohmann::json::parse_error
// on a malformed text and JsonTooDeep past `maxDepth` levels.
nlohmann::json ParseJsonBounded(std::string_view text, std::size_t maxDepth = kMaxJsonDepth);

// The same without exceptions: false with a reason (a parse error or the depth
// limit) and `out` untouched.
bool TryParseJsonBounded(std::string_view text, nlohmann::json &out, std::string *reason = nullptr,
                         std::size_t maxDepth = kMaxJsonDepth);

// A short description of a value for log lines: its type, and for scalars a
// bounded prefix of its text. Never walks a container, so it is safe on any
// value a request carries.
std::string DescribeJsonValue(const nlohmann::json &value, std::size_t maxChars = 64);

}  // namespace vexa
}  // namespace qelt
