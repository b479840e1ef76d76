// Face-unlock access tokens are credentials: logs show only their tail.
#pragma once

#include <cstddef>
#include <string>

namespace qelt {
namespace optiva {

// A token as it may appear in a log: its last four characters behind a fixed
// mask, or the mask alone for a short token (whose tail would be most of it).
inline std::string MaskAccessToken(const std::string &token) {
    constexpr std::size_t kShown = 4;
    constexpr std::size_t kLeastMasked = 8;
    if (token.size() < kLeastMasked) {
        return "****";
    }
    return "****" + token.substr(token.size() - kShown);
}

}  // namespace optiva
}  // namespace qelt
