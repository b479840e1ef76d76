// Offline enrolment of an image folder into a database directory.
//
// The new directory is built beside dbDir and only put in its place once it
// is complete, so a failed or interrupted enrolment leaves dbDir as it was.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <sstream>

#include "qelt/optiva/atomic_file.h"
#include "qelt/common/logging.h"
#include "qelt/optiva/enroll_db_managers.h"
#include "qelt/optiva/file_utils.h"
#include "vx_face_recognizer.h"

namespace fs = std::filesystem;

namespace qelt {
namespace optiva {

namespace {

// Staging directories are named "." + base + this infix + the six characters mkdtemp fills in.
// RemoveStaleStaging and EnrolmentStagingBase both depend on this exact layout.
constexpr const char *kStagingInfix = ".enrolling-";

// Turns a non-success code from InferOnImage into the reason text that is stored in the
// not-enrolled record. Any code not listed here gives "failed".
const char *StatusMeaning(int status) {
    switch (status) {
    case kInferenceUnreadable:
        return "not readable as an image";
    case kInferenceNoFace:
        return "no face detected";
    case kInferenceNoQualifiedFace:
        return "no face qualified";
    case kInferenceLargePose:
        return "every face had a large pose";
    default:
        return "failed";
    }
}

// The identity of a folder: its name up to its last ".". Names that would
// not stay one component below the thumbnail root are unusable.
std::string IdentityOf(const std::string &folderName) {
    // Cuts at the last dot only. For example, "alice.smith.v2" gives "alice.smith" and "bob" stays
    // "bob". ".hidden" gives the empty string, which IsUsableIdentity rejects.
    const size_t dot = folderName.rfind('.');
    return dot == std::string::npos ? folderName : folderName.substr(0, dot);
}

// The identity becomes one path component under thumbnailRoot. Because of that, "..", ".", slashes
// and embedded NULs are all refused.
bool IsUsableIdentity(const std::string &name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

// A single NaN or infinity rejects the whole vector. An empty vector passes, but the caller skips
// empty embeddings before calling this.
bool IsFiniteEmbedding(const std::vector<float> &embedding) {
    for (float v : embedding) {
        if (!std::isfinite(v)) {
            return false;
        }
    }
    return true;
}

// dbDir split into its parent directory and last component.
bool SplitDbDir(std::string dbDir, std::string &parent, std::string &base) {
    // Trailing slashes are stripped, but a lone "/" is kept. Examples: "/data/db//" gives parent
    // "/data" and base "db". "db" gives parent "." and base "db". "/db" gives parent "/" and base
    // "db". "/" is left with an empty base, so the function returns false.
    while (dbDir.size() > 1 && dbDir.back() == '/') {
        dbDir.pop_back();
    }
    const size_t slash = dbDir.rfind('/');
    if (slash == std::string::npos) {
        parent = ".";
        base = dbDir;
    } else {
        parent = slash == 0 ? "/" : dbDir.substr(0, slash);
        base = dbDir.substr(slash + 1);
    }
    return !base.empty() && base != "." && base != "..";
}

// For parent "/data" and base "db" this gives "/data/.db.enrolling-".
std::string StagingPrefix(const std::string &parent, const std::string &base) {
    return parent + "/." + base + kStagingInfix;
}

// Staging directories a crashed enrolment of the same dbDir left behind.
void RemoveStaleStaging(const std::string &parent, const std::string &base) {
    // Each entry's second member is matched against the bare name, and its first member is the
    // path that gets removed. The length check accepts only names with exactly six characters
    // after the prefix, which is what mkdtemp produces.
    const std::string prefix = "." + base + kStagingInfix;
    std::vector<std::pair<std::string, std::string>> entries;
    ListDirectory(parent, entries, kDirEntryDirectory);
    for (const auto &entry : entries) {
        if (entry.second.size() == prefix.size() + 6 && entry.second.compare(0, prefix.size(), prefix) == 0) {
            VX_LOG_WARN("Removing unfinished enrolment {}", entry.first);
            RemoveDirectoryTree(entry.first);
        }
    }
}

}  // namespace

// The name is a single directory entry, not a path.
bool IsEnrolmentStagingName(const std::string &name) { return !EnrolmentStagingBase(name).empty(); }

std::string EnrolmentStagingBase(const std::string &name) {
    // The infix length is computed at compile time from kStagingInfix, so the two cannot drift
    // apart.
    constexpr std::size_t kInfix = std::char_traits<char>::length(kStagingInfix);
    constexpr std::size_t kSuffix = 6;  // mkdtemp's XXXXXX
    // "." + a non-empty base + infix + suffix; the base holds no "/".
    if (name.size() < 1 + 1 + kInfix + kSuffix || name.front() != '.' || name.find('/') != std::string::npos ||
        name.compare(name.size() - kSuffix - kInfix, kInfix, kStagingInfix) != 0) {
        // An empty result means the name is not a staging name.
        return {};
    }
    // Example: ".db.enrolling-Ab12Cd" is 20 characters long. With an infix of 11 and a suffix of
    // 6, the base is substr(1, 2), which is "db". The size check above requires at least 19
    // characters, so the base is never empty.
    return name.substr(1, name.size() - 1 - kInfix - kSuffix);
}

namespace {

// mkdtemp rewrites the trailing XXXXXX in place, so it needs a writable NUL-terminated copy of the
// pattern. The directory is created private (0700), and chmod then widens it. On failure the
// result is empty and errno is left set for the caller's message.
std::string MakeStagingDirectory(const std::string &parent, const std::string &base) {
    std::string pattern = StagingPrefix(parent, base) + "XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (::mkdtemp(buffer.data()) == nullptr) {
        return {};
    }
    std::string path(buffer.data());
    ::chmod(path.c_str(), 0755);
    return path;
}

// Mirrors `from` into `to`: directories recreated, files hard-linked (copied
// where links are refused), symbolic links recreated, never followed. The
// database files at the top are left out: the export writes them anew.
bool CarryOver(const fs::path &from, const fs::path &to, bool top, std::string &reason) {
    // Any error code ends the walk, and the message names the directory being read. Entries that
    // are not symlinks, directories or regular files are skipped without error. Hard links share
    // storage with the old tree; this is why WriteThumbnail unlinks a file before writing it.
    std::error_code ec;
    for (fs::directory_iterator it(from, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path source = it->path();
        const fs::path target = to / source.filename();
        const std::string name = source.filename().string();
        if (top && (name == "vxface.db" || name == "vxface.json")) {
            continue;
        }
        // symlink_status is used so a link is never resolved and is classified as a symlink.
        const fs::file_status status = it->symlink_status(ec);
        if (ec) {
            break;
        }
        if (fs::is_symlink(status)) {
            fs::copy_symlink(source, target, ec);
        } else if (fs::is_directory(status)) {
            // Recursion happens only when create_directory actually made the target. If creation
            // fails, the error is caught by the ec check below.
            if (fs::create_directory(target, source, ec) && !CarryOver(source, target, false, reason)) {
                return false;
            }
        } else if (fs::is_regular_file(status)) {
            fs::create_hard_link(source, target, ec);
            if (ec) {
                // The link error is cleared, so only the copy's outcome decides whether the walk
                // stops.
                ec.clear();
                fs::copy_file(source, target, ec);
            }
        }
        if (ec) {
            break;
        }
    }
    if (ec) {
        reason = from.string() + ": " + ec.message();
        return false;
    }
    return true;
}

// Puts the finished staging directory where dbDir is: an atomic exchange
// when dbDir exists, two renames where the filesystem cannot exchange.
bool PutInPlace(const std::string &staging, const std::string &dbDir, const std::string &parent,
                const std::string &base, std::string &reason) {
    // If lstat fails, nothing exists at dbDir and a single rename is enough.
    struct stat info {};
    if (::lstat(dbDir.c_str(), &info) != 0) {
        if (::rename(staging.c_str(), dbDir.c_str()) == 0) {
            return true;
        }
        reason = std::strerror(errno);
        return false;
    }
    // RENAME_EXCHANGE swaps the two names in one step. After it succeeds, the staging path holds
    // the previous database.
    if (::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, dbDir.c_str(), RENAME_EXCHANGE) == 0) {
        RemoveDirectoryTree(staging);  // now the old tree
        return true;
    }
    // Only these errors mean the exchange is unsupported. Any other error aborts here, with dbDir
    // untouched.
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) {
        reason = std::strerror(errno);
        return false;
    }
    // mkdtemp is used only to obtain an unused name beside dbDir. The directory is removed at once
    // so that dbDir can be renamed onto that name.
    const std::string aside = MakeStagingDirectory(parent, base);
    if (aside.empty() || ::rmdir(aside.c_str()) != 0 || ::rename(dbDir.c_str(), aside.c_str()) != 0) {
        reason = std::strerror(errno);
        return false;
    }
    // Between these two renames dbDir is briefly absent. If the second rename fails, the old tree
    // is moved back.
    if (::rename(staging.c_str(), dbDir.c_str()) != 0) {
        reason = std::strerror(errno);
        ::rename(aside.c_str(), dbDir.c_str());
        return false;
    }
    // The aside path now holds the previous database.
    RemoveDirectoryTree(aside);
    return true;
}

// Writes one thumbnail; a carried-over link of the same name is unlinked
// first so the old directory's file is never written through.
void WriteThumbnail(const std::string &path, const cv::Mat &rgb) {
    // An empty image writes no file. imwrite expects BGR, so the RGB face crop is converted first.
    // Failures are logged only and never stop enrolment.
    if (rgb.empty()) {
        return;
    }
    ::unlink(path.c_str());
    try {
        cv::Mat bgr;
        cv::cvtColor(rgb, bgr, cv::COLOR_RGB2BGR);
        if (!cv::imwrite(path, bgr)) {
            VX_LOG_ERROR("Thumbnail not written: {}", path);
        }
    } catch (const cv::Exception &e) {
        VX_LOG_ERROR("Thumbnail not written: {}: {}", path, e.what());
    }
}

}  // namespace

// The header counts identities and the total number of photographs. For example, "Identity: 2
// Image: 3" is followed by 31 dashes. Each identity then gets its own line, with one tab-indented
// "* name - reason" line per photograph.
bool FaceRecognitionSDK::SaveRegistrationRecord(const std::string &path, const RegistrationRecord &record) {
    size_t images = 0;
    for (const auto &identity : record) {
        images += identity.second.size();
    }
    std::ostringstream text;
    text << "Identity: " << record.size() << "  Image: " << images << "\n" << std::string(31, '-') << "\n";
    for (const auto &identity : record) {
        text << identity.first << "\n";
        for (const auto &entry : identity.second) {
            text << "\t* " << entry.first << " - " << entry.second << "\n";
        }
    }
    const std::string content = text.str();
    std::string reason;
    // The whole text is built first and handed to WriteFileAtomically, with a writer that writes
    // the complete buffer.
    const bool written = WriteFileAtomically(
        path, [&content](int fd, std::string &why) { return WriteAll(fd, content.data(), content.size(), why); },
        reason);
    if (!written) {
        VX_LOG_ERROR("Registration record {} not written: {}", path, reason);
        return false;
    }
    VX_LOG_DEBUG("Save registration record: {}", path);
    return true;
}

void VxFaceRecognizer::RegisterFaceImages(const std::string &imageFolder, const std::string &dbDir) {
    VX_LOG_DEBUG("RegisterFaceImages");
    std::string parent;
    std::string base;
    // This rejects paths such as "/", "." and "..", which have no usable last component.
    if (!SplitDbDir(dbDir, parent, base)) {
        VX_LOG_ERROR("Not a database directory: '{}'. Registration failed", dbDir);
        return;
    }
    struct stat info {};
    // lstat is used, so a symlink at dbDir is also refused here.
    if (::lstat(dbDir.c_str(), &info) == 0 && !S_ISDIR(info.st_mode)) {
        VX_LOG_ERROR("{} exists and is not a directory. Registration failed", dbDir);
        return;
    }

    // One enrolment detector for the whole walk.
    InitEnrollDetector(enrollDetectorModelPath, 1, enrollDetectorConfidence);
    if (!enrollDetector) {
        VX_LOG_ERROR("Invalid enrollment detector, {}. Registraction failed", enrollDetectorModelPath);
        return;
    }
    // Releases enrollDetector on every exit from this function, including exceptions.
    struct DetectorRelease {
        std::unique_ptr<ObjectDetector> &detector;
        ~DetectorRelease() { detector.reset(); }
    } release{enrollDetector};
    keepThumbnails = true;

    // The result of MakeDirectory is not used; IsDirectory decides whether to go on.
    MakeDirectory(parent, 0755);
    if (!IsDirectory(parent)) {
        VX_LOG_ERROR("Cannot create {}. Registration failed", parent);
        return;
    }
    // Leftovers are removed before a new staging directory is created, so the new one cannot be
    // mistaken for stale.
    RemoveStaleStaging(parent, base);

    EnrollDB db;
    // An existing database is loaded so that new faces are added to it. A load failure stops the
    // run before any directory is created.
    if (IsEnrollDBDirectory(dbDir)) {
        if (!db.LoadDB(dbDir)) {
            VX_LOG_ERROR("The database in {} does not load; it is left as it is. Registration failed", dbDir);
            return;
        }
        db.UnConsolidate();
    }

    // The staging directory is created beside dbDir, under the same parent.
    const std::string staging = MakeStagingDirectory(parent, base);
    if (staging.empty()) {
        VX_LOG_ERROR("Cannot create a directory beside {}: {}. Registration failed", dbDir, std::strerror(errno));
        return;
    }
    // The staging directory takes dbDir's place: it keeps the mode dbDir had.
    if (::stat(dbDir.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
        ::chmod(staging.c_str(), info.st_mode & 07777);
    }
    // Every failure after this point removes the staging directory and leaves dbDir as it was.
    const auto fail = [&staging](const std::string &why) {
        VX_LOG_ERROR("Registration failed: {}", why);
        RemoveDirectoryTree(staging);
    };
    std::string reason;
    // The previous thumbnails and other files are carried into staging. The database files
    // themselves come from ExportDB below.
    if (IsDirectory(dbDir) && !CarryOver(dbDir, staging, true, reason)) {
        fail(reason);
        return;
    }
    const std::string thumbnailRoot = staging + "/thumbnail";
    MakeDirectory(thumbnailRoot, 0755);

    // Each subdirectory of imageFolder is one identity, and its regular files are the photographs.
    // In each entry, the first member is the path and the second is the name.
    std::vector<std::pair<std::string, std::string>> folders;
    ListDirectory(imageFolder, folders, kDirEntryDirectory);
    RegistrationRecord record;
    for (const auto &folder : folders) {
        std::vector<std::pair<std::string, std::string>> photographs;
        ListDirectory(folder.first, photographs, kDirEntryRegularFile);
        const std::string identity = IdentityOf(folder.second);
        VX_LOG_DEBUG("folderName: {}", identity);
        if (!IsUsableIdentity(identity)) {
            VX_LOG_ERROR("Identity folder {} skipped: its name gives the identity '{}'", folder.first, identity);
            // The photographs of a refused folder are recorded under the raw folder name, because
            // no identity was derived.
            for (const auto &photo : photographs) {
                record[folder.second].emplace_back(photo.second, "identity name skipped");
            }
            continue;
        }
        for (const auto &photo : photographs) {
            VX_LOG_DEBUG("imagePath: {}", photo.first);
            std::vector<VxObject> faces;
            int status = kInferenceSuccess;
            try {
                // Passing false reuses the detector initialised above instead of rebuilding it for
                // each photograph. A thrown exception skips only this photograph.
                status = InferOnImage(photo.first, faces, false);
            } catch (const std::exception &e) {
                VX_LOG_ERROR("Photograph {} skipped: {}", photo.first, e.what());
                record[identity].emplace_back(photo.second, std::string("model failure: ") + e.what());
                continue;
            }
            if (status != kInferenceSuccess) {
                record[identity].emplace_back(photo.second, StatusMeaning(status));
                continue;
            }
            // embedded means some face had a finite embedding, and enrolled means the database
            // accepted at least one face. Every accepted face writes a thumbnail to the same
            // photo-named path, so a later face's image replaces an earlier one.
            bool embedded = false;
            bool enrolled = false;
            for (const VxObject &face : faces) {
                if (!face.identity || face.identity->embed.empty()) {
                    continue;
                }
                if (!IsFiniteEmbedding(face.identity->embed)) {
                    VX_LOG_ERROR("Photograph {}: a face with a non-finite embedding is not enrolled", photo.first);
                    continue;
                }
                embedded = true;
                if (!db.InsertIDs(*face.identity, identity, photo.second)) {
                    continue;
                }
                enrolled = true;
                const std::string folderPath = thumbnailRoot + "/" + identity;
                MakeDirectory(folderPath, 0755);
                WriteThumbnail(folderPath + "/" + photo.second, face.identity->face_image);
            }
            if (!enrolled) {
                // A photograph is recorded only when none of its faces was enrolled.
                record[identity].emplace_back(photo.second, embedded ? "refused by the database" : "no embedding");
            }
        }
    }

    // The database files are written into staging, which already holds the carried-over files.
    if (!db.ExportDB(staging)) {
        fail("the database could not be written");
        return;
    }
    // The record file is written only when at least one photograph was not enrolled.
    if (!record.empty() && !SaveRegistrationRecord(staging + "/not_enrolled.txt", record)) {
        fail("the registration record could not be written");
        return;
    }
    // Putting staging in place is the last step. If it fails, the fail handler removes staging.
    if (!PutInPlace(staging, dbDir, parent, base, reason)) {
        fail("cannot put it in place of " + dbDir + ": " + reason);
    }
}

}  // namespace optiva
}  // namespace qelt
