/*
 * Builds and reads two-part frelk messages whose header and body are JSON texts. The header holds
 * an id, a millisecond timestamp, a type, and an action or name key. Reading parses the frame,
 * cuts each part's text at its first zero byte, and parses it with the bounded JSON parser. Parse
 * errors are logged after being shortened, and JsonTextPrefix gives a length-capped view of JSON
 * values.
 */
#include "qelt/qmx/qmx_message.h"

#include <uuid/uuid.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "qelt/common/json_limits.h"
#include "qelt/common/logging.h"

namespace qelt::vexa {

namespace {

std::string MakeHeader(const std::string &id, int64_t timestamp, const char *kindKey, const std::string &kind,
                       const char *type) {
    // ordered_json keeps insertion order, so the dumped keys always appear as id, timestamp, type,
    // then the kind key.
    nlohmann::ordered_json header;
    header[QMX::kId] = id;
    header["timestamp"] = timestamp;
    header[QMX::kType] = type;
    header[kindKey] = kind;
    return header.dump();
}

// The part's payload as text: up to its length, or to a zero byte within it.
std::string_view PartText(const frelk_t *msg, const frelk_part_t *part) {
    const auto *payload = reinterpret_cast<const char *>(frelk_part_payload(part));
    const std::size_t len = frelk_part_length(msg, part);
    const void *zero = std::memchr(payload, '\0', len);
    // For example, a 10-byte payload with a zero at index 4 yields a 4-byte view; without a zero
    // all 10 bytes are kept.
    return {payload, zero != nullptr ? static_cast<std::size_t>(static_cast<const char *>(zero) - payload) : len};
}

bool ParsePart(std::string_view text, nlohmann::json &out) {
    nlohmann::json value;
    std::string reason;
    if (!TryParseJsonBounded(text, value, &reason)) {
        // The parser's text may quote a whole (long) token.
        VX_LOG_ERROR("{}", TextPrefix(reason));
        return false;
    }
    // Text that parses to JSON null is treated as a failure and leaves `out` unchanged.
    if (value.is_null()) {
        VX_LOG_ERROR("{}", "");
        return false;
    }
    out = std::move(value);
    return true;
}

// Appends the compact text of `value` until `out` holds more than `limit`
// bytes; deeper levels are not visited once it does.
void AppendJsonText(const nlohmann::json &value, std::size_t limit, std::string &out) {
    // Keys and strings are cut to limit+1 characters, so one long string still pushes `out` past
    // the limit; for example, with limit 5, "abcdefgh" becomes "\"abcdef\"", which is 8 bytes.
    if (out.size() > limit) {
        return;
    }
    const auto scalar = [&out](const nlohmann::json &v) {
        // The replace handler substitutes invalid UTF-8 instead of throwing.
        out += v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    };
    if (value.is_object()) {
        out += '{';
        bool first = true;
        for (auto it = value.begin(); it != value.end() && out.size() <= limit; ++it) {
            if (!first) {
                out += ',';
            }
            first = false;
            scalar(nlohmann::json(std::string_view(it.key()).substr(0, limit + 1)));
            out += ':';
            AppendJsonText(it.value(), limit, out);
        }
        // Closing brackets are still added after a cut; JsonTextPrefix trims the excess.
        out += '}';
    } else if (value.is_array()) {
        out += '[';
        bool first = true;
        for (auto it = value.begin(); it != value.end() && out.size() <= limit; ++it) {
            if (!first) {
                out += ',';
            }
            first = false;
            AppendJsonText(*it, limit, out);
        }
        out += ']';
    } else if (value.is_string()) {
        scalar(nlohmann::json(std::string_view(value.get_ref<const std::string &>()).substr(0, limit + 1)));
    } else {
        scalar(value);
    }
}

}  // namespace

std::string NewMessageId() {
    uuid_t uuid;
    uuid_generate_random(uuid);
    // uuid_unparse writes 36 characters plus a terminating zero.
    char text[37];
    uuid_unparse(uuid, text);
    return text;
}

int64_t NowMilliseconds() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::string MakeRequestHeader(const std::string &id, int64_t timestamp, const std::string &action) {
    return MakeHeader(id, timestamp, "action", action, QMX::kRequest);
}

std::string MakeEventHeader(const std::string &id, int64_t timestamp, const std::string &name) {
    return MakeHeader(id, timestamp, QMX::kName, name, QMX::kEvent);
}

FrelkPtr ComposeQMXMessage(std::string_view header, std::string_view body) {
    frelk_t *msg = nullptr;
    if (frelk_compose(&msg, 1, 0, reinterpret_cast<const uint8_t *>(header.data()), header.size(), 1, 0,
                      reinterpret_cast<const uint8_t *>(body.data()), body.size()) != 0) {
        VX_LOG_ERROR("frelk_compose() fail!\n");
        return nullptr;
    }
    // FrelkPtr owns the composed message from here on.
    return FrelkPtr(msg);
}

std::string TextPrefix(std::string_view text, std::size_t maxChars) {
    if (text.size() <= maxChars) {
        return std::string(text);
    }
    // For example, "abcdefghij" with maxChars 4 gives "abcd...".
    return std::string(text.substr(0, maxChars)) + "...";
}

std::string JsonTextPrefix(const nlohmann::json &value, std::size_t maxChars) {
    std::string text;
    AppendJsonText(value, maxChars, text);
    // For example, with maxChars 5 and 8 bytes of text, the result is the first 5 bytes plus
    // "...".
    if (text.size() > maxChars) {
        text.resize(maxChars);
        text += "...";
    }
    return text;
}

bool ParseQMXMessage(const void *data, std::size_t len, nlohmann::json &header, nlohmann::json &body) {
    frelk_t *raw = nullptr;
    if (frelk_parse(&raw, static_cast<const uint8_t *>(data), len) != 0) {
        VX_LOG_ERROR("frelk_parse() fail!\n");
        return false;
    }
    // Wrapping the message here releases it on every return path below.
    FrelkPtr msg(raw);
    if (!ParsePart(PartText(msg.get(), msg->head), header)) {
        return false;
    }
    // The body's result is not checked: a header that parses is enough to return true, and `body`
    // keeps its earlier value when its part fails to parse.
    ParsePart(PartText(msg.get(), msg->body), body);
    return true;
}

}  // namespace qelt::vexa
