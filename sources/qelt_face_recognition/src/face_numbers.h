// Strict readers of the numbers in request parameters: whole decimal digits
// in range, nothing else, so that "12abc", "-1", "1.5" or "1e20" are refused
// rather than read as some other number.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qelt {
namespace vexa {

inline bool ParseDecimal(std::string_view text, uint64_t maximum, uint64_t &value) {
    if (text.empty() || text.size() > 20) {
        return false;
    }
    uint64_t v = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
        const uint64_t digit = static_cast<uint64_t>(c - '0');
        if (v > (maximum - digit) / 10) {
            return false;
        }
        v = v * 10 + digit;
    }
    value = v;
    return true;
}

}  // namespace vexa
}  // namespace qelt
