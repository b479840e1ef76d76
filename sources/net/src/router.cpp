/*
 * Stores routes as method, path pattern and handler, each with a pool number. Lookup resolves a
 * request path to the first route that matches. add checks a route, then replaces an earlier route
 * with the same method and path or appends a new one. It splits the pattern once into segments.
 * match splits and percent-decodes the request path and then calls find, which compares segment by
 * segment, fills path parameters from ":name" segments, and lets HEAD fall back to GET.
 */
#include "qelt/net/router.h"

#include <stdexcept>

#include "net_util.h"

namespace qelt::net {

namespace {
// "/a/b/" -> {"a", "b", ""}; "/" -> {""}.
std::vector<std::string> SplitPath(std::string_view path) {
    std::vector<std::string> segments;
    // A leading '/' is dropped once. A trailing '/' still produces a final empty segment, so
    // "/a/b" and "/a/b/" have different segment counts.
    if (!path.empty() && path.front() == '/') {
        path.remove_prefix(1);
    }
    for (;;) {
        const std::size_t slash = path.find('/');
        segments.emplace_back(path.substr(0, slash));
        if (slash == std::string_view::npos) {
            break;
        }
        path.remove_prefix(slash + 1);
    }
    return segments;
}
}  // namespace

void Router::add(const std::string &method, const std::string &path, HttpHandler handler, std::size_t pool) {
    if (method.empty()) {
        throw std::invalid_argument("route method is empty");
    }
    if (path.empty() || path.front() != '/') {
        throw std::invalid_argument("route path must start with '/': " + path);
    }
    if (!handler) {
        throw std::invalid_argument("route handler is empty: " + method + " " + path);
    }
    // Registering the same method and path again replaces the handler and pool but keeps the
    // route's original position in the search order.
    for (auto &route : routes) {
        if (route.method == method && route.path == path) {
            route.handler = std::move(handler);
            route.pool = pool;
            return;
        }
    }
    routes.push_back(Route{method, path, SplitPath(path), std::move(handler), pool});
}

// Routes are tried in registration order and the first full match wins. pathParams is written only
// on success.
const Router::Route *Router::find(const std::string &method, const std::vector<std::string> &segments,
                                  std::map<std::string, std::string> &pathParams) const {
    for (const auto &route : routes) {
        if (route.method != method || route.segments.size() != segments.size()) {
            continue;
        }
        std::map<std::string, std::string> params;
        bool matched = true;
        for (std::size_t i = 0; i < segments.size() && matched; ++i) {
            const std::string &pattern = route.segments[i];
            // A ":name" segment captures any non-empty segment under "name". A lone ":" is
            // compared literally.
            if (pattern.size() > 1 && pattern.front() == ':') {
                matched = !segments[i].empty();
                if (matched) {
                    params[pattern.substr(1)] = segments[i];
                }
            } else {
                matched = pattern == segments[i];
            }
        }
        if (matched) {
            pathParams = std::move(params);
            return &route;
        }
    }
    return nullptr;
}

const HttpHandler *Router::match(const std::string &method, const std::string &path,
                                 std::map<std::string, std::string> &pathParams, std::size_t *pool) const {
    // Decoding happens after splitting, so "%2F" stays inside one segment. No '+' handling applies
    // here.
    std::vector<std::string> segments = SplitPath(path);
    for (auto &segment : segments) {
        std::string decoded;
        // Any segment with a broken escape makes the whole path unmatched.
        if (!detail::PercentDecode(segment, decoded)) {
            return nullptr;
        }
        segment = std::move(decoded);
    }
    const Route *route = find(method, segments, pathParams);
    // A HEAD request with no HEAD route is served by the GET route for the same path.
    if (!route && method == "HEAD") {
        route = find("GET", segments, pathParams);
    }
    // pool is optional and is written only when a route was found.
    if (route && pool) {
        *pool = route->pool;
    }
    return route ? &route->handler : nullptr;
}

}  // namespace qelt::net
