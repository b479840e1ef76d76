// What a killed run leaves below the enrolment root, cleared at the next
// start before anything is loaded or written there.
#include "leftovers.h"

#include "face_changes.h"

#include "qelt/common/logging.h"
#include "qelt/optiva/atomic_file.h"
#include "qelt/optiva/enroll_db_managers.h"
#include "qelt/optiva/face_recognizer.h"
#include "qelt/optiva/file_utils.h"
#include "qelt/optiva/vx_types.h"
#include "qelt/vexa/face_params.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <utility>

#include <sys/stat.h>
#include <unistd.h>

namespace qelt {
namespace vexa {
namespace scratch {

namespace {

enum class Kind { kMissing, kDirectory, kRegular, kOther };

// The kind of `path` itself: a symbolic link is never followed.
Kind KindOf(const std::string &path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) {
        return errno == ENOENT ? Kind::kMissing : Kind::kOther;
    }
    if (S_ISDIR(info.st_mode)) {
        return Kind::kDirectory;
    }
    return S_ISREG(info.st_mode) ? Kind::kRegular : Kind::kOther;
}

// The names of the entries of `directory` of one kind (kDirEntryDirectory
// or kDirEntryRegularFile, as readdir tells it): a symbolic link is neither.
std::vector<std::string> Entries(const std::string &directory, int kind) {
    std::vector<std::pair<std::string, std::string>> entries;
    optiva::ListDirectory(directory, entries, kind);
    std::vector<std::string> names;
    names.reserve(entries.size());
    for (auto &entry : entries) {
        names.push_back(std::move(entry.second));
    }
    return names;
}

bool StartsWith(const std::string &text, const char *head) { return text.rfind(head, 0) == 0; }

std::string Join(const std::string &directory, const std::string &name) {
    return !directory.empty() && directory.back() == '/' ? directory + name : directory + "/" + name;
}

constexpr std::size_t kTarBlock = 512;

// A number field of a tar header: octal text, or GNU's base-256 for large
// values (first byte's high bit set).
bool TarNumber(const char *field, std::size_t width, std::uint64_t &value) {
    value = 0;
    if ((static_cast<unsigned char>(field[0]) & 0x80) != 0) {
        for (std::size_t i = 1; i < width; ++i) {
            if (value >> 56 != 0) {
                return false;
            }
            value = value << 8 | static_cast<unsigned char>(field[i]);
        }
        return true;
    }
    std::size_t i = 0;
    while (i < width && field[i] == ' ') {
        ++i;
    }
    bool digits = false;
    for (; i < width && field[i] >= '0' && field[i] <= '7'; ++i) {
        if (value >> 60 != 0) {
            return false;
        }
        value = value * 8 + static_cast<std::uint64_t>(field[i] - '0');
        digits = true;
    }
    return digits && (i == width || field[i] == ' ' || field[i] == '\0');
}

std::string TarText(const char *field, std::size_t width) { return std::string(field, ::strnlen(field, width)); }

// The header's checksum: its bytes summed with the checksum field as blanks.
bool TarChecksumMatches(const std::array<char, kTarBlock> &block) {
    std::uint64_t stored = 0;
    if (!TarNumber(block.data() + 148, 8, stored)) {
        return false;
    }
    std::uint64_t sum = 0;
    for (std::size_t i = 0; i < kTarBlock; ++i) {
        sum += i >= 148 && i < 156 ? ' ' : static_cast<unsigned char>(block[i]);
    }
    return sum == stored;
}

// Whether the next `size` bytes of `in` are the whole content of the regular
// file `path`.
bool SameBytes(std::istream &in, std::uint64_t size, const std::string &path) {
    std::ifstream file(path, std::ios::binary);
    std::error_code ec;
    if (!file || std::filesystem::file_size(path, ec) != size || ec) {
        return false;
    }
    std::array<char, 1 << 16> a;
    std::array<char, 1 << 16> b;
    while (size > 0) {
        const auto chunk = static_cast<std::streamsize>(std::min<std::uint64_t>(size, a.size()));
        if (!in.read(a.data(), chunk) || !file.read(b.data(), chunk) ||
            std::memcmp(a.data(), b.data(), static_cast<std::size_t>(chunk)) != 0) {
            return false;
        }
        size -= static_cast<std::uint64_t>(chunk);
    }
    return true;
}

// Whether `archive` is a whole tar archive of the folder `folder` as an
// export writes it: the entry `top` with the folder's regular files, each
// with the folder's bytes, and no other file; the archive ends with its two
// zero blocks. An archive cut short, or of another export, is not one.
bool ArchiveHoldsFolder(const std::string &archive, const std::string &folder, const std::string &top) {
    std::ifstream in(archive, std::ios::binary);
    if (!in) {
        return false;
    }
    const std::string head = top + "/";
    std::set<std::string> files;
    std::array<char, kTarBlock> block{};
    for (;;) {
        if (!in.read(block.data(), kTarBlock)) {
            return false;
        }
        const auto zero = [&] { return std::all_of(block.begin(), block.end(), [](char c) { return c == 0; }); };
        if (zero()) {
            if (!in.read(block.data(), kTarBlock) || !zero()) {
                return false;
            }
            break;
        }
        std::uint64_t size = 0;
        if (!TarChecksumMatches(block) || !TarNumber(block.data() + 124, 12, size)) {
            return false;
        }
        std::string name = TarText(block.data(), 100);
        if (std::memcmp(block.data() + 257, "ustar\0", 6) == 0) {  // POSIX: a prefix may hold the head
            const std::string prefix = TarText(block.data() + 345, 155);
            name = prefix.empty() ? name : prefix + "/" + name;
        }
        const char type = block[156];
        if (type == '5') {
            if (name != head && name.rfind(head, 0) != 0) {
                return false;
            }
            continue;
        }
        if ((type != '0' && type != '\0') || name.rfind(head, 0) != 0 || name.size() == head.size()) {
            return false;
        }
        const std::string relative = name.substr(head.size());
        for (const auto &part : std::filesystem::path(relative)) {
            if (part == ".." || part == ".") {
                return false;
            }
        }
        if (!files.insert(relative).second || !SameBytes(in, size, folder + "/" + relative)) {
            return false;
        }
        in.ignore(static_cast<std::streamsize>((kTarBlock - size % kTarBlock) % kTarBlock));
    }
    std::error_code ec;
    std::size_t inFolder = 0;
    for (std::filesystem::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const auto status = it->symlink_status(ec);
        if (ec) {
            return false;
        }
        if (std::filesystem::is_directory(status)) {
            continue;
        }
        if (!std::filesystem::is_regular_file(status) ||
            files.count(std::filesystem::relative(it->path(), folder, ec).generic_string()) == 0) {
            return false;
        }
        ++inFolder;
    }
    return !ec && inFolder == files.size();
}

// An export killed while publishing N left the previous N set aside, or the
// new N published beside the previous archive: each N ends with one whole
// export, the previous one taken back or the new one's archive put beside
// it. The archive is published only when it holds exactly the published
// folder: a kill may have cut it short, or removed the folder of an export
// never published before its archive. Anything else the scratch holds was
// never published.
void FinishPublishing(const std::string &root, const std::string &scratchDir) {
    for (const std::string *name : {&params::kKnownDBName, &params::kUnknownDBName, &params::kIdentityDBName}) {
        const std::string published = Join(root, *name);
        const std::string built = Join(scratchDir, *name);
        const std::string aside = built + kPreviousSuffix;
        const std::string builtArchive = built + kArchiveSuffix;
        const Kind publishedKind = KindOf(published);
        if (publishedKind == Kind::kMissing && KindOf(aside) == Kind::kDirectory) {
            if (::rename(aside.c_str(), published.c_str()) == 0) {
                VX_LOG_WARN("Export {} put back: an export killed while publishing had set it aside", published);
            } else {
                VX_LOG_ERROR("Export {} set aside in {} cannot be put back: {}", published, aside,
                             std::strerror(errno));
            }
        } else if (publishedKind == Kind::kDirectory && KindOf(builtArchive) == Kind::kRegular &&
                   KindOf(built) == Kind::kMissing && KindOf(built + kFailedSuffix) == Kind::kMissing) {
            const std::string archive = published + kArchiveSuffix;
            if (!ArchiveHoldsFolder(builtArchive, published, *name)) {
                VX_LOG_WARN("Export archive {} left unpublished: it is not a whole archive of {}", builtArchive,
                            published);
            } else if (::rename(builtArchive.c_str(), archive.c_str()) == 0) {
                VX_LOG_WARN("Export archive {} published: an export killed while publishing had left it behind",
                            archive);
            } else {
                VX_LOG_ERROR("Export archive {} cannot be published from {}: {}", archive, builtArchive,
                             std::strerror(errno));
            }
        }
    }
}

// An enrolment killed between setting its database D aside and renaming the
// new one in (where the filesystem cannot swap the two at once) left D
// missing and both databases whole under staging names: the newer whole one
// (by its metadata file, written last) is put back as D, the rest goes with
// the other staging folders.
void PutBackEnrolmentSwaps(const std::string &root, const std::vector<std::string> &directories) {
    std::map<std::string, std::vector<std::string>> staged;
    for (const std::string &name : directories) {
        const std::string base = optiva::EnrolmentStagingBase(name);
        if (!base.empty() && base != "." && base != "..") {
            staged[base].push_back(name);
        }
    }
    for (const auto &[base, names] : staged) {
        const std::string target = Join(root, base);
        if (KindOf(target) != Kind::kMissing) {
            continue;
        }
        std::string chosen;
        struct timespec newest {};
        for (const std::string &name : names) {
            const std::string folder = Join(root, name);
            struct stat meta {};
            if (KindOf(folder + "/" + optiva::s_EnrollDBIndexFile) != Kind::kRegular ||
                ::lstat((folder + "/" + optiva::s_EnrollDBMetaFile).c_str(), &meta) != 0 || !S_ISREG(meta.st_mode)) {
                continue;
            }
            if (chosen.empty() || meta.st_mtim.tv_sec > newest.tv_sec ||
                (meta.st_mtim.tv_sec == newest.tv_sec && meta.st_mtim.tv_nsec > newest.tv_nsec)) {
                chosen = name;
                newest = meta.st_mtim;
            }
        }
        if (chosen.empty()) {
            continue;
        }
        const std::string from = Join(root, chosen);
        if (::rename(from.c_str(), target.c_str()) == 0) {
            VX_LOG_WARN("Enrolment database {} put back from {}: an enrolment killed while putting it in place had "
                        "left it there",
                        target, from);
        } else {
            VX_LOG_ERROR("Enrolment database {} cannot be put back from {}: {}", target, from, std::strerror(errno));
        }
    }
}

bool IsScratchDirectoryName(const std::string &name) {
    if (StartsWith(name, kExportPrefix)) {
        return name.size() == std::strlen(kExportPrefix) + 6;  // mkdtemp's XXXXXX
    }
    if (StartsWith(name, kImportDB)) {
        // Its shards, numbered as the sharded manager counts them: from 1,
        // without leading zeros.
        const std::string number = name.substr(std::strlen(kImportDB));
        return !number.empty() && number.front() != '0' && changes::ParseWhole(number, UINT32_MAX).has_value();
    }
    return optiva::IsEnrolmentStagingName(name);
}

}  // namespace

std::vector<std::string> RemoveLeftovers(const std::string &root) {
    std::vector<std::string> removed;
    PutBackEnrolmentSwaps(root, Entries(root, optiva::kDirEntryDirectory));
    for (const std::string &name : Entries(root, optiva::kDirEntryDirectory)) {
        const std::string path = Join(root, name);
        if (IsScratchDirectoryName(name)) {
            if (StartsWith(name, kExportPrefix)) {
                FinishPublishing(root, path);
            }
            if (optiva::RemoveDirectoryTree(path) == 0) {
                removed.push_back(name);
            } else {
                VX_LOG_ERROR("Cannot remove {}, left by a killed run: {}", path, std::strerror(errno));
            }
            continue;
        }
        // A database folder: the temporary files of its writes.
        for (const std::string &file : Entries(path, optiva::kDirEntryRegularFile)) {
            if (!optiva::IsTemporaryFileFor(file, optiva::s_EnrollDBIndexFile) &&
                !optiva::IsTemporaryFileFor(file, optiva::s_EnrollDBMetaFile)) {
                continue;
            }
            const std::string filePath = path + "/" + file;
            if (::unlink(filePath.c_str()) == 0) {
                removed.push_back(name + "/" + file);
            } else {
                VX_LOG_ERROR("Cannot remove {}, left by a killed run: {}", filePath, std::strerror(errno));
            }
        }
    }
    return removed;
}

}  // namespace scratch
}  // namespace vexa
}  // namespace qelt
