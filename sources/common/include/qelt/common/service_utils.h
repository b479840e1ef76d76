// Small stateless helpers of the daemon's services: joining and splitting
// lists, time-stamp texts, running commands and packing a directory.
#pragma once

#include <cstddef>
#include <sstream>
#include <string>
#include <vector>

namespace qelt {
namespace vexa {

// Runs a fixed command line through the shell; throws std::runtime_error
// "Run subprocess commands failed: <command>" when it does not exit with 0.
// Never pass outside input here: use TarFile-style argument vectors instead.
// Here and in TarFile the program run gets our standard input, output and
// error and no other descriptor, whatever opened it.
void RunSubprocessCall(const std::string &command);

// Writes an uncompressed tar archive at `archive` whose single top-level
// entry is the last component of `directory`. tar is run directly with an
// argument vector, so no path can change the command, and its output is
// written to `archive` here. Throws std::runtime_error "Run subprocess
// commands failed: tar ...: " followed by why: "<archive>: write failed:
// <system's reason>" when the archive cannot be written, else what tar said
// on standard error (which still reaches ours too).
void TarFile(const std::string &directory, const std::string &archive);

// Milliseconds since the Unix epoch (decimal text) to
// "YYYY-MM-DD HH:MM:SS.ffffff+00:00". Empty text, with one line on standard
// error, when the text holds no number or it is out of range.
std::string ConvertUnixTimestampToPsqlFormat(const std::string &milliseconds);

// Makes the heap hand blocks of 1 MiB and more straight from the system and
// give them back when freed. glibc otherwise raises that bound after each
// such free, so the shard copies and indexes of every save end up in the
// heap pools of many threads and stay resident there. Call once, first thing.
void KeepLargeBlocksOffTheHeap();

// Local time as "YYYY-MM-DD HH:MM:SS", or "Error: Invalid time".
std::string GetCurrentTimeStamp();

// Values in order with `separator` between neighbours, each written as a
// default text stream writes it; the empty text for an empty list.
template <typename T>
std::string joinStr(const std::vector<T> &values, const std::string &separator) {
    if (values.empty()) {
        return std::string();
    }
    std::ostringstream out;
    for (std::size_t i = 0; i + 1 < values.size(); ++i) {
        out << values[i] << separator.c_str();
    }
    out << values.back();
    return out.str();
}

// Parses "[a, b, c]" into numbers. Leading "[" and trailing "]" are dropped,
// the rest is split at commas (the separator argument is not read), each
// piece is trimmed and read from its start; a piece without a number gives 0.
template <typename T>
void SplitStringToNum(const std::string &text, const std::string &separator, std::vector<T> &output) {
    (void)separator;
    output.clear();
    std::size_t begin = text.find_first_not_of('[');
    std::size_t end = text.find_last_not_of(']');
    const std::string rest =
        (begin == std::string::npos || end == std::string::npos || end < begin) ? std::string()
                                                                                 : text.substr(begin, end - begin + 1);
    static const char *const kBlanks = " \t\r\n";
    std::size_t start = 0;
    while (true) {
        const std::size_t comma = rest.find(',', start);
        std::string piece = rest.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        const std::size_t first = piece.find_first_not_of(kBlanks);
        piece = first == std::string::npos ? std::string() : piece.substr(first, piece.find_last_not_of(kBlanks) - first + 1);
        T value{};
        std::istringstream in(piece);
        in >> value;  // a failed read leaves 0
        output.push_back(value);
        if (comma == std::string::npos) {
            break;
        }
        start = comma + 1;
    }
}

}  // namespace vexa
}  // namespace qelt
