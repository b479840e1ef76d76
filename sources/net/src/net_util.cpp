/*
 * Parses the text forms that the network layer handles: percent-escapes, query strings, request
 * targets and http/ws URLs. HexValue and Lower are private helpers. PercentDecode is the base for
 * ParseQuery. SplitTarget and ParseUrl each slice their input with string_view and copy only the
 * pieces they return into the caller's strings. None of these functions keep state between calls.
 */
#include "net_util.h"

#include <algorithm>
#include <cctype>

namespace qelt::net::detail {

namespace {
// Returns -1 for any non-hex character so that PercentDecode can reject an escape with a single
// sign test.
int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string Lower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}
}  // namespace

// Decodes in a single pass, e.g. "a%2Fb+c" with plusAsSpace gives "a/b c". On false, out holds
// whatever was decoded before the broken escape.
bool PercentDecode(std::string_view in, std::string &out, bool plusAsSpace) {
    out.clear();
    out.reserve(in.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
        const char c = in[i];
        if (c == '%') {
            // Both hex digits must exist, so "%4" at the end of the input fails instead of reading
            // past it.
            if (i + 2 >= in.size()) {
                return false;
            }
            const int hi = HexValue(in[i + 1]);
            const int lo = HexValue(in[i + 2]);
            if (hi < 0 || lo < 0) {
                return false;
            }
            out.push_back(static_cast<char>(hi * 16 + lo));
            // Skipping both digits means decoded output is never scanned again: "%2541" yields
            // "%41", not "A".
            i += 2;
        } else if (c == '+' && plusAsSpace) {
            out.push_back(' ');
        } else {
            out.push_back(c);
        }
    }
    return true;
}

std::map<std::string, std::string> ParseQuery(std::string_view query) {
    std::map<std::string, std::string> params;
    while (!query.empty()) {
        const std::size_t amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        // With no '&' left, the rest becomes empty, which ends the loop after this pair. A
        // trailing "a&" therefore adds no extra empty pair.
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        // Empty pairs, as in "a=1&&b=2", are skipped.
        if (pair.empty()) {
            continue;
        }
        const std::size_t eq = pair.find('=');
        std::string key;
        std::string value;
        // A name or value with a broken escape is kept as raw text rather than dropping the pair.
        // A pair without '=' gets an empty value.
        if (!PercentDecode(pair.substr(0, eq), key, true)) {
            key.assign(pair.substr(0, eq));
        }
        if (eq != std::string_view::npos && !PercentDecode(pair.substr(eq + 1), value, true)) {
            value.assign(pair.substr(eq + 1));
        }
        // emplace leaves an existing key untouched, so in "a=1&a=2" the value "1" is kept.
        params.emplace(std::move(key), std::move(value));
    }
    return params;
}

void SplitTarget(std::string_view target, std::string &path, std::string &query) {
    const std::size_t schemeEnd = target.find("://");
    if (schemeEnd != std::string_view::npos && target.substr(0, 1) != "/") {
        const std::size_t slash = target.find('/', schemeEnd + 3);
        target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
    }
    // The fragment is cut before splitting on '?', so "/p?x#y" gives the query "x".
    const std::size_t hash = target.find('#');
    target = target.substr(0, hash);
    const std::size_t q = target.find('?');
    path.assign(target.substr(0, q));
    if (q == std::string_view::npos) {
        query.clear();
    } else {
        query.assign(target.substr(q + 1));
    }
}

bool ParseUrl(const std::string &text, Url &out) {
    const std::size_t schemeEnd = text.find("://");
    if (schemeEnd == std::string::npos) {
        return false;
    }
    // out is written from here on, so a false return can leave out partly filled.
    out.scheme = Lower(std::string_view(text).substr(0, schemeEnd));
    if (out.scheme != "http" && out.scheme != "ws") {
        return false;
    }
    const std::size_t authStart = schemeEnd + 3;
    const std::size_t authEnd = text.find_first_of("/?#", authStart);
    std::string_view authority =
        std::string_view(text).substr(authStart, authEnd == std::string::npos ? std::string::npos : authEnd - authStart);
    // The last '@' is used, so an '@' inside user information cannot shift the host.
    if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
        authority = authority.substr(at + 1);  // user information is not used
    }
    std::string_view host;
    std::string_view port;
    // A bracketed host allows colons inside it. After ']' only ":port" or nothing may follow, e.g.
    // "[::1]:8080" gives host "::1" and port "8080".
    if (!authority.empty() && authority.front() == '[') {
        const std::size_t close = authority.find(']');
        if (close == std::string_view::npos) {
            return false;
        }
        host = authority.substr(1, close - 1);
        const std::string_view rest = authority.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') {
                return false;
            }
            port = rest.substr(1);
        }
    } else {
        const std::size_t colon = authority.rfind(':');
        host = authority.substr(0, colon);
        if (colon != std::string_view::npos) {
            port = authority.substr(colon + 1);
        }
    }
    if (host.empty()) {
        return false;
    }
    // Both a missing port and "host:" fall back to 80.
    if (port.empty()) {
        port = "80";
    }
    // At most five digits keeps stoul in range, and the bounds then allow 1..65535: "0" and
    // "99999" are rejected.
    if (port.size() > 5 || !std::all_of(port.begin(), port.end(), [](unsigned char c) { return std::isdigit(c); }) ||
        std::stoul(std::string(port)) == 0 || std::stoul(std::string(port)) > 65535) {
        return false;
    }
    out.host.assign(host);
    out.port.assign(port);
    // A colon in the host means it came from brackets, which are put back for the Host header. The
    // port is appended only when it differs from "80".
    const bool ipv6 = out.host.find(':') != std::string::npos;
    out.hostHeader = ipv6 ? "[" + out.host + "]" : out.host;
    if (out.port != "80") {
        out.hostHeader += ":" + out.port;
    }
    if (authEnd == std::string::npos) {
        out.target = "/";
    } else {
        std::string target = text.substr(authEnd);
        if (const std::size_t hash = target.find('#'); hash != std::string::npos) {
            target.erase(hash);
        }
        if (target.empty() || target.front() != '/') {
            target.insert(0, "/");
        }
        out.target = std::move(target);
    }
    return true;
}

}  // namespace qelt::net::detail
