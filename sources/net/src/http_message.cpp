/*
 * Helpers for HTTP messages: case-insensitive header ordering, reason phrases, JSON content-type
 * detection, parameter and header lookup on requests, and the body and content type of a response,
 * which holds either a JSON value or a text body.
 */
#include "qelt/net/http_message.h"

#include "qelt/common/json_limits.h"

#include <boost/beast/http/status.hpp>

#include <algorithm>
#include <cctype>

namespace qelt::net {

namespace http = boost::beast::http;

bool CaseInsensitiveLess::operator()(std::string_view a, std::string_view b) const {
    // Bytes are compared after tolower, so "Content-Type" and "content-type" are equivalent keys.
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](unsigned char x, unsigned char y) {
        return std::tolower(x) < std::tolower(y);
    });
}

std::string StatusReason(int status) {
    // Checked before the cast to unsigned, so a negative status cannot wrap into a large code; a
    // code Beast does not list, such as 999, also gives "Unknown".
    if (status < 0 || status > 999) {
        return "Unknown";
    }
    const auto known = http::int_to_status(static_cast<unsigned>(status));
    if (known == http::status::unknown) {
        return "Unknown";
    }
    return std::string(http::obsolete_reason(known));
}

bool IsJsonContentType(std::string_view contentType) {
    const std::size_t semi = contentType.find(';');
    // Parameters after ';' are dropped and spaces or tabs trimmed: " Application/JSON;
    // charset=utf-8" matches, "application/json-patch+json" does not, since its length differs.
    std::string_view media = contentType.substr(0, semi);
    while (!media.empty() && (media.back() == ' ' || media.back() == '\t')) media.remove_suffix(1);
    while (!media.empty() && (media.front() == ' ' || media.front() == '\t')) media.remove_prefix(1);
    constexpr std::string_view kJson = "application/json";
    return media.size() == kJson.size() &&
           std::equal(media.begin(), media.end(), kJson.begin(),
                      [](unsigned char a, unsigned char b) { return std::tolower(a) == b; });
}

std::string HttpRequest::getParam(const std::string &name, const std::string &defaultValue) const {
    // A path parameter wins over a query parameter of the same name.
    if (auto it = pathParams.find(name); it != pathParams.end()) {
        return it->second;
    }
    if (auto it = queryParams.find(name); it != queryParams.end()) {
        return it->second;
    }
    return defaultValue;
}

std::string HttpRequest::header(std::string_view name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
}

const nlohmann::json &HttpRequest::json() const {
    // Parsed on the first call and cached; a body without a JSON content type reads as null.
    if (!parsedJson) {
        auto value = std::make_shared<nlohmann::json>();
        if (IsJsonContentType(contentType())) {
            // A malformed or too deeply nested body reads as no JSON at all.
            if (!qelt::vexa::TryParseJsonBounded(body, *value)) {
                *value = nullptr;
            }
        }
        parsedJson = std::move(value);
    }
    return *parsedJson;
}

void HttpResponse::setJson(nlohmann::json value) {
    json = std::move(value);
    body.clear();
    contentType = "application/json";
}

void HttpResponse::setText(std::string text, std::string type) {
    body = std::move(text);
    json = nullptr;
    contentType = std::move(type);
}

bool HttpResponse::isJson() const {
    // Without an explicit content type, a response is JSON exactly when it holds a non-null value.
    if (contentType.empty()) {
        return !json.is_null();
    }
    return IsJsonContentType(contentType);
}

std::string HttpResponse::serializedBody() const {
    // A JSON content type with a null value, as after setText(text, "application/json"), sends the
    // text body instead.
    if (isJson() && !json.is_null()) {
        // Text that is not valid UTF-8 is replaced instead of failing the reply.
        return json.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
    }
    return body;
}

std::string HttpResponse::effectiveContentType() const {
    if (!contentType.empty()) {
        return contentType;
    }
    return json.is_null() ? "text/plain" : "application/json";
}

}  // namespace qelt::net
