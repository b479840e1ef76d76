// Helpers shared by the parts of the network layer; not installed.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "qelt/common/logging.h"

namespace qelt::net::detail {

// Decodes %XX escapes (and '+' as a blank when asked). False for a broken escape.
bool PercentDecode(std::string_view in, std::string &out, bool plusAsSpace = false);

// Splits "a=1&b=2" into decoded pairs; the first of repeated names wins.
std::map<std::string, std::string> ParseQuery(std::string_view query);

// Splits a request target into its path and query; absolute-form targets
// ("http://host/path") lose their scheme and authority.
void SplitTarget(std::string_view target, std::string &path, std::string &query);

struct Url {
    std::string scheme;  // lower case
    std::string host;    // without IPv6 brackets
    std::string port;
    std::string target;  // path and query, at least "/"
    std::string hostHeader;  // host[:port] as sent in the Host header
};

// Parses scheme://host[:port][/path][?query] for the given schemes' default
// ports ("http"/"ws" 80). False for other schemes or a malformed URL.
bool ParseUrl(const std::string &text, Url &out);

// Runs user code on a loop: an exception is logged as the failure of `what`
// and goes no further.
template <typename Fn>
void CallLogged(const char *what, Fn &&fn) {
    try {
        fn();
    } catch (const std::exception &e) {
        VX_LOG_ERROR("{} failed: {}", what, e.what());
    } catch (...) {
        VX_LOG_ERROR("{} failed with an unknown exception", what);
    }
}

// Lets an owner object silence the callbacks of work it left on a loop: the
// loop calls user code only under the lock and while `alive` holds; the
// owner's destructor clears `alive` under the same lock.
struct CallbackGuard {
    std::recursive_mutex mutex;
    bool alive = true;

    template <typename Fn>
    void call(Fn &&fn) {
        std::lock_guard<std::recursive_mutex> lock(mutex);
        if (alive) {
            fn();
        }
    }
    void kill() {
        std::lock_guard<std::recursive_mutex> lock(mutex);
        alive = false;
    }
};

}  // namespace qelt::net::detail
