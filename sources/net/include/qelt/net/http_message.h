// HTTP request and reply records shared by the server and its handlers.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace qelt::net {

// Header names compare without regard to ASCII case.
struct CaseInsensitiveLess {
    bool operator()(std::string_view a, std::string_view b) const;
    using is_transparent = void;
};
using Headers = std::map<std::string, std::string, CaseInsensitiveLess>;

// Standard reason phrase of an HTTP status ("OK", "Bad Request", "Not Found"),
// "Unknown" for codes without one.
std::string StatusReason(int status);

// True when the media type of a Content-Type value (parameters ignored, any
// case) is application/json.
bool IsJsonContentType(std::string_view contentType);

// A request as handlers see it. Path and query parameters are percent-decoded.
struct HttpRequest {
    std::string method;  // as received, e.g. "GET"
    std::string url;     // the request target as received
    std::string path;    // target without the query, still encoded
    std::string query;   // text after '?', still encoded
    Headers headers;
    std::string body;
    std::map<std::string, std::string> queryParams;
    std::map<std::string, std::string> pathParams;  // ":name" segments of the matched route
    std::string clientIp;
    unsigned short clientPort = 0;

    // The parameter `name` from the path, else from the query, else defaultValue.
    std::string getParam(const std::string &name, const std::string &defaultValue = "") const;
    // A header value, "" when absent.
    std::string header(std::string_view name) const;
    std::string contentType() const { return header("Content-Type"); }
    // The body as JSON: only for content type application/json, JSON null
    // otherwise and when the body does not parse. Parsed on first use.
    const nlohmann::json &json() const;

private:
    mutable std::shared_ptr<nlohmann::json> parsedJson;
};

// A reply under construction. Content is either `json` (sent with two-blank
// indentation, keys in ascending byte order) or the text `body`.
struct HttpResponse {
    int status = 200;
    std::string contentType;  // empty: application/json when `json` holds a value, else text/plain
    Headers headers;          // extra reply headers
    std::string body;
    nlohmann::json json;

    // Replaces the content with a JSON value.
    void setJson(nlohmann::json value);
    // Replaces the content with text of the given type.
    void setText(std::string text, std::string type = "text/plain");
    // True when the content is JSON: the type says so, or no type is set and
    // `json` already holds a value.
    bool isJson() const;
    // Sets json[key] only when the content is JSON; returns whether it wrote.
    template <typename T>
    bool set(const std::string &key, T &&value) {
        if (!isJson()) {
            return false;
        }
        json[key] = std::forward<T>(value);
        return true;
    }
    // The bytes that go out as the body and their content type.
    std::string serializedBody() const;
    std::string effectiveContentType() const;
};

}  // namespace qelt::net
