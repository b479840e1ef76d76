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

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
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

// An export killed while publishing N left the previous N set aside, or the
// new N published beside the previous archive: each N ends with one whole
// export, the previous one taken back or the new one's archive put beside
// it. Anything else the scratch holds was never published.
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
            // The new directory is published, and its archive was complete
            // before publishing began.
            const std::string archive = published + kArchiveSuffix;
            if (::rename(builtArchive.c_str(), archive.c_str()) == 0) {
                VX_LOG_WARN("Export archive {} published: an export killed while publishing had left it behind",
                            archive);
            } else {
                VX_LOG_ERROR("Export archive {} cannot be published from {}: {}", archive, builtArchive,
                             std::strerror(errno));
            }
        }
    }
}

bool IsScratchDirectoryName(const std::string &name) {
    if (StartsWith(name, kExportPrefix)) {
        return name.size() == std::strlen(kExportPrefix) + 6;  // mkdtemp's XXXXXX
    }
    if (StartsWith(name, kImportDB)) {
        // Its shards, numbered as the sharded manager counts them.
        return changes::ParseWhole(name.substr(std::strlen(kImportDB)), UINT32_MAX).has_value();
    }
    return optiva::IsEnrolmentStagingName(name);
}

}  // namespace

std::vector<std::string> RemoveLeftovers(const std::string &root) {
    std::vector<std::string> removed;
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
