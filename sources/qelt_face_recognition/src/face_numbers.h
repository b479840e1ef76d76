// Strict readers of the numbers in request parameters: whole decimal digits
// in range, nothing else, so that "12abc", "-1", "1.5" or "1e20" are refused
// rather than read as some other number.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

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

// "[a, b, c]" or "a,b,c": brackets optional, blanks around each number.
// On a bad piece, false with the piece in `bad`.
inline bool ParseUidList(const std::string &text, std::vector<uint64_t> &values, std::string &bad) {
    values.clear();
    std::string_view rest(text);
    const auto trim = [](std::string_view s) {
        const char *blanks = " \t\r\n";
        const auto b = s.find_first_not_of(blanks);
        if (b == std::string_view::npos) {
            return std::string_view();
        }
        return s.substr(b, s.find_last_not_of(blanks) - b + 1);
    };
    rest = trim(rest);
    if (!rest.empty() && rest.front() == '[') {
        rest.remove_prefix(1);
        if (rest.empty() || rest.back() != ']') {
            bad = text;
            return false;
        }
        rest.remove_suffix(1);
    }
    if (trim(rest).empty()) {
        return true;
    }
    while (true) {
        const auto comma = rest.find(',');
        const std::string_view piece = trim(rest.substr(0, comma));
        uint64_t value = 0;
        if (!ParseDecimal(piece, UINT64_MAX, value)) {
            bad = std::string(piece);
            return false;
        }
        values.push_back(value);
        if (comma == std::string_view::npos) {
            return true;
        }
        rest.remove_prefix(comma + 1);
    }
}

}  // namespace vexa
}  // namespace qelt
