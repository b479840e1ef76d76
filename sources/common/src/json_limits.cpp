/*
 * Parses JSON text with a cap on container nesting, and renders JSON values as short log text.
 * ParseJsonBounded throws on too deep or malformed text, TryParseJsonBounded turns that into false
 * with an optional reason, and DescribeJsonValue gives containers as a size instead of their
 * contents.
 */
#include "qelt/common/json_limits.h"

#include <fmt/format.h>

namespace qelt {
namespace vexa {

JsonTooDeep::JsonTooDeep(std::size_t limit)
    : std::runtime_error(fmt::format("JSON nested deeper than {} levels", limit)) {}

nlohmann::json ParseJsonBounded(std::string_view text, std::size_t maxDepth) {
    // The callback sees each container before it is entered, with the number of
    // containers already open around it.
    auto guard = [maxDepth](int depth, nlohmann::json::parse_event_t event, nlohmann::json &) {
        // Only container starts are counted, so scalars never trip the cap. With maxDepth 2,
        // "[[1]]" opens its inner array at depth 1 and passes, while "[[[1]]]" opens its third at
        // depth 2 and throws. maxDepth 0 refuses any object or array.
        if ((event == nlohmann::json::parse_event_t::object_start ||
             event == nlohmann::json::parse_event_t::array_start) &&
            static_cast<std::size_t>(depth) >= maxDepth) {
            throw JsonTooDeep(maxDepth);
        }
        return true;
    };
    return nlohmann::json::parse(text.begin(), text.end(), guard);
}

bool TryParseJsonBounded(std::string_view text, nlohmann::json &out, std::string *reason,
                         std::size_t maxDepth) {
    try {
        // out is assigned only after a whole parse succeeds, so on any failure it keeps its
        // earlier value. The catch takes JsonTooDeep and the library's own parse errors alike.
        out = ParseJsonBounded(text, maxDepth);
        return true;
    } catch (const std::exception &e) {
        if (reason != nullptr) {
            *reason = e.what();
        }
        return false;
    }
}

std::string DescribeJsonValue(const nlohmann::json &value, std::size_t maxChars) {
    if (value.is_object() || value.is_array()) {
        return fmt::format("{} of {} members", value.type_name(), value.size());
    }
    std::string text = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    // The cut counts bytes. With maxChars 5, the string hello world dumps as "hello world" with
    // its quotes and comes back as "hell... (five bytes, counting the opening quote, then the
    // dots).
    if (text.size() > maxChars) {
        text.resize(maxChars);
        text += "...";
    }
    return text;
}

}  // namespace vexa
}  // namespace qelt
