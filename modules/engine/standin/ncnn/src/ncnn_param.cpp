// The text .param file: magic, layer and blob counts, one layer per line.
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <unordered_set>

#include "standin/ncnn_format.h"

namespace vexa::standin::ncnn_format {

namespace {

// Reads the text parameter file of a layer graph into a ParamFile. ParseParam splits the text into
// lines, skips blank ones, checks the magic number and the announced layer and blob counts, then
// turns each layer line into a ParamLayer. A layer line holds the type, the name, the bottom and
// top counts, the bottom and top blob names, and then key=value entries that ParseEntry stores in
// the layer's ParamDict. Blob names are tracked across lines, so every bottom must come from an
// earlier layer and no top may be produced twice. Parsing stops at the first fault and writes a
// message naming the line.
constexpr int kArrayKeyBase = -23300;

// Splits on runs of spaces, tabs and carriage returns, so CRLF line ends and repeated separators
// give no empty tokens. An all-blank line gives an empty vector, which nextLine in ParseParam uses
// to skip it.
std::vector<std::string_view> SplitWhitespace(std::string_view line) {
    std::vector<std::string_view> tokens;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) {
            ++i;
        }
        const std::size_t start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') {
            ++i;
        }
        if (i > start) {
            tokens.push_back(line.substr(start, i - start));
        }
    }
    return tokens;
}

// Accepts only a whole base-10 integer within [low, high]. Trailing characters, overflow (reported
// through errno) or an out-of-range value fail and leave value untouched. The 20-character cap
// fits the longest long long with its sign.
bool ParseInt(std::string_view text, long long low, long long high, long long &value) {
    if (text.empty() || text.size() > 20) {
        return false;
    }
    const std::string s(text);
    char *end = nullptr;
    errno = 0;
    const long long v = std::strtoll(s.c_str(), &end, 10);
    if (errno != 0 || end != s.c_str() + s.size() || v < low || v > high) {
        return false;
    }
    value = v;
    return true;
}

// Any '.', 'e' or 'E' makes a token a float, so '1e3' and '3.' are floats while '1000' is an
// integer.
bool IsFloatText(std::string_view text) { return text.find_first_of(".eE") != std::string_view::npos; }

// A number as the format writes it: with '.' or 'e' a float, else an integer.
bool ParseNumber(std::string_view text, ParamValue &value) {
    if (IsFloatText(text)) {
        if (text.empty() || text.size() > 64) {
            return false;
        }
        const std::string s(text);
        char *end = nullptr;
        const float f = std::strtof(s.c_str(), &end);
        if (end != s.c_str() + s.size() || !std::isfinite(f)) {
            return false;
        }
        value.isFloat = true;
        value.f = f;
        // The float is clamped before the cast so the conversion stays defined. For example, 3.7
        // gives i = 3, and 1e10 gives 2147483520, the largest float below 2^31.
        value.i = static_cast<int>(std::max(-2147483648.f, std::min(2147483520.f, f)));
        return true;
    }
    long long v = 0;
    if (!ParseInt(text, -2147483648LL, 2147483647LL, v)) {
        return false;
    }
    value.isFloat = false;
    value.i = static_cast<int>(v);
    // Both views are filled so GetInt and GetFloat answer for either spelling; for example, '2'
    // reads as 2 and as 2.0f.
    value.f = static_cast<float>(v);
    return true;
}

bool ParseEntry(std::string_view token, ParamDict &dict, std::string &fault) {
    const std::size_t eq = token.find('=');
    long long key = 0;
    // The key is the text before the first '='. A token without '=', or with a non-integer key, is
    // rejected.
    if (eq == std::string_view::npos || !ParseInt(token.substr(0, eq), -2147483648LL, 2147483647LL, key)) {
        fault = "malformed parameter '" + std::string(token) + "'";
        return false;
    }
    const std::string_view text = token.substr(eq + 1);
    ParamValue value;
    int id = static_cast<int>(key);
    // Keys at or below kArrayKeyBase mark arrays, and the id is recovered from the distance: key
    // -23304 gives id 4. Ids outside 0 to kMaxParamId, whether direct or recovered, are refused
    // below.
    if (key <= kArrayKeyBase) {
        id = static_cast<int>(kArrayKeyBase - key);
        value.isArray = true;
    }
    if (id < 0 || id > kMaxParamId) {
        fault = "parameter id " + std::to_string(key) + " out of range 0 to " + std::to_string(kMaxParamId);
        return false;
    }
    if (!value.isArray) {
        if (!ParseNumber(text, value)) {
            fault = "malformed value in '" + std::string(token) + "'";
            return false;
        }
        // A repeated id on the same line overwrites the earlier entry.
        dict.values[id] = value;
        return true;
    }
    // count first, then exactly that many values; the count is never used to allocate
    std::size_t pos = text.find(',');
    long long count = 0;
    if (!ParseInt(text.substr(0, pos), 0, 2147483647LL, count)) {
        fault = "malformed array count in '" + std::string(token) + "'";
        return false;
    }
    // Each comma starts one item that runs to the next comma or to the end. For example,
    // '3,1,2.5,4' gives count 3 and the array {1, 2.5, 4}. An empty item, as in '2,1,,', fails
    // ParseNumber.
    while (pos != std::string_view::npos) {
        const std::size_t next = text.find(',', pos + 1);
        ParamValue item;
        if (!ParseNumber(text.substr(pos + 1, next == std::string_view::npos ? std::string_view::npos : next - pos - 1),
                         item)) {
            fault = "malformed array value in parameter " + std::to_string(id);
            return false;
        }
        // One float item flags the whole array as float. Integer items are stored converted to
        // float either way.
        value.isFloat = value.isFloat || item.isFloat;
        value.array.push_back(item.isFloat ? item.f : static_cast<float>(item.i));
        pos = next;
    }
    // A count of 0 with no commas passes with an empty array; any other mismatch between the count
    // and the items is refused.
    if (static_cast<long long>(value.array.size()) != count) {
        fault = "array parameter " + std::to_string(id) + " announces " + std::to_string(count) + " values and has " +
                std::to_string(value.array.size());
        return false;
    }
    dict.values[id] = std::move(value);
    return true;
}

}  // namespace

// The getters return the fallback both for a missing id and for the wrong kind: GetInt and
// GetFloat ignore array entries, and GetArray returns an empty vector for scalars.
int ParamDict::GetInt(int id, int fallback) const {
    auto it = values.find(id);
    return it == values.end() || it->second.isArray ? fallback : it->second.i;
}

float ParamDict::GetFloat(int id, float fallback) const {
    auto it = values.find(id);
    return it == values.end() || it->second.isArray ? fallback : it->second.f;
}

std::vector<float> ParamDict::GetArray(int id) const {
    auto it = values.find(id);
    return it == values.end() || !it->second.isArray ? std::vector<float>{} : it->second.array;
}

bool ParamDict::IsArray(int id) const {
    auto it = values.find(id);
    return it != values.end() && it->second.isArray;
}

bool ParseParam(std::string_view text, ParamFile &file, std::string &error) {
    // file is reset first, so after a failure it holds only the layers accepted before the fault.
    file = ParamFile{};
    std::vector<std::string_view> lines;
    // Splitting runs while start <= size, so the text after the last newline becomes a line even
    // when it is empty. nextLine advances lineIndex past each line it reads, so afterwards
    // lineIndex is the 1-based number of the line just returned.
    for (std::size_t start = 0; start <= text.size();) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) {
            end = text.size();
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    std::size_t lineIndex = 0;
    auto nextLine = [&](std::vector<std::string_view> &tokens) {
        while (lineIndex < lines.size()) {
            tokens = SplitWhitespace(lines[lineIndex++]);
            if (!tokens.empty()) {
                return true;
            }
        }
        return false;
    };
    std::vector<std::string_view> tokens;
    long long magic = 0;
    if (!nextLine(tokens) || tokens.size() != 1 || !ParseInt(tokens[0], 0, 2147483647LL, magic) || magic != kMagic) {
        error = "line 1: bad magic, expected " + std::to_string(kMagic);
        return false;
    }
    long long layerCount = 0;
    long long blobCount = 0;
    if (!nextLine(tokens) || tokens.size() != 2 || !ParseInt(tokens[0], 1, 2147483647LL, layerCount) ||
        !ParseInt(tokens[1], 1, 2147483647LL, blobCount)) {
        error = "line " + std::to_string(lineIndex) + ": malformed layer and blob counts";
        return false;
    }
    std::unordered_set<std::string> layerNames;
    std::unordered_set<std::string> blobs;
    for (long long n = 0; n < layerCount; ++n) {
        if (!nextLine(tokens)) {
            error = "file ends after " + std::to_string(n) + " of " + std::to_string(layerCount) + " layers";
            return false;
        }
        const std::string where = "line " + std::to_string(lineIndex) + ": ";
        ParamLayer layer;
        layer.line = static_cast<int>(lineIndex);
        long long bottomCount = 0;
        long long topCount = 0;
        // The header needs at least four tokens plus enough names for both counts. A layer may
        // read no blobs but must produce at least one, and each count is capped at 1<<20.
        if (tokens.size() < 4 || !ParseInt(tokens[2], 0, 1 << 20, bottomCount) ||
            !ParseInt(tokens[3], 1, 1 << 20, topCount) ||
            static_cast<long long>(tokens.size()) < 4 + bottomCount + topCount) {
            error = where + "malformed layer header";
            return false;
        }
        layer.type = tokens[0];
        layer.name = tokens[1];
        if (!IsKnownLayerType(layer.type)) {
            error = "unknown layer type " + layer.type + " at line " + std::to_string(lineIndex);
            return false;
        }
        if (!layerNames.insert(layer.name).second) {
            error = where + "layer name '" + layer.name + "' repeated";
            return false;
        }
        std::size_t t = 4;
        // '#' marks the names the reader makes up for the layers it adds
        for (std::size_t k = 1; k < 4 + static_cast<std::size_t>(bottomCount + topCount); ++k) {
            // Index 0 is the type and indices 2 and 3 are the counts, so this check covers the
            // layer name and every blob name.
            if (k != 2 && k != 3 && tokens[k].find('#') != std::string_view::npos) {
                error = where + "name '" + std::string(tokens[k]) + "' contains '#'";
                return false;
            }
        }
        for (long long i = 0; i < bottomCount; ++i) {
            layer.bottoms.emplace_back(tokens[t++]);
            if (blobs.count(layer.bottoms.back()) == 0) {
                error = where + "layer '" + layer.name + "' reads blob '" + layer.bottoms.back() +
                        "', which no earlier layer produces";
                return false;
            }
        }
        for (long long i = 0; i < topCount; ++i) {
            layer.tops.emplace_back(tokens[t++]);
            if (!blobs.insert(layer.tops.back()).second) {
                error = where + "blob '" + layer.tops.back() + "' produced twice";
                return false;
            }
        }
        // The announced blob count is an upper bound checked as blobs appear, so fewer blobs than
        // announced still pass.
        if (static_cast<long long>(blobs.size()) > blobCount) {
            error = where + "more blobs than the " + std::to_string(blobCount) + " announced";
            return false;
        }
        // Every token after the blob names is a parameter entry.
        for (; t < tokens.size(); ++t) {
            std::string fault;
            if (!ParseEntry(tokens[t], layer.params, fault)) {
                error = where + "layer '" + layer.name + "': " + fault;
                return false;
            }
        }
        file.layers.push_back(std::move(layer));
    }
    // Any non-blank line after the announced layers is refused.
    if (nextLine(tokens)) {
        error =
            "line " + std::to_string(lineIndex) + ": more layers than the " + std::to_string(layerCount) + " announced";
        return false;
    }
    return true;
}

}  // namespace vexa::standin::ncnn_format
