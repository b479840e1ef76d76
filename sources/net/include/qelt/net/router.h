// Route table of the HTTP server and its static-file settings.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "qelt/net/http_message.h"

namespace qelt::net {

// Fills the reply and returns its status. 0 keeps response.status; a value
// outside 100..999 answers 500. An exception answers 500.
using HttpHandler = std::function<int(const HttpRequest &request, HttpResponse &response)>;

class Router {
public:
    // Files below this directory answer GET and HEAD requests no route takes;
    // a directory is answered with its home page.
    std::string documentRoot = "/var/www/html";
    std::string homePage = "index.html";

    // Adds a route. The method is matched exactly, the path segment by segment:
    // a segment written ":name" takes any one non-empty segment, handed to the
    // handler as the parameter `name`. A route for a method and path already
    // present replaces the earlier one. `pool` names the server's handler pool
    // that runs it (HttpServerSettings). Throws std::invalid_argument for an
    // empty method, a path not starting with '/' or an empty handler.
    void add(const std::string &method, const std::string &path, HttpHandler handler, std::size_t pool = 0);
    void GET(const std::string &path, HttpHandler handler) { add("GET", path, std::move(handler)); }
    void POST(const std::string &path, HttpHandler handler) { add("POST", path, std::move(handler)); }
    void PUT(const std::string &path, HttpHandler handler) { add("PUT", path, std::move(handler)); }
    void Delete(const std::string &path, HttpHandler handler) { add("DELETE", path, std::move(handler)); }

    // The handler for method and encoded path, filling pathParams with the
    // decoded ":name" segments and *pool (when given) with its pool; null when
    // no route matches. HEAD falls back to the GET route of the same path.
    const HttpHandler *match(const std::string &method, const std::string &path,
                             std::map<std::string, std::string> &pathParams, std::size_t *pool = nullptr) const;

    std::size_t size() const { return routes.size(); }

private:
    struct Route {
        std::string method;
        std::string path;
        std::vector<std::string> segments;
        HttpHandler handler;
        std::size_t pool = 0;
    };
    const Route *find(const std::string &method, const std::vector<std::string> &segments,
                      std::map<std::string, std::string> &pathParams) const;
    std::vector<Route> routes;
};

}  // namespace qelt::net
