// Export of stored faces as enrolment-database directories with tar archives,
// and import of such a directory. An export is built in a scratch directory
// and published only when complete; an import reads its source only and
// stores every record or none.
#include "face_changes.h"
#include "leftovers.h"

#include "qelt/common/logging.h"
#include "qelt/common/service_utils.h"
#include "qelt/net/http_message.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qelt {
namespace vexa {

using namespace changes;
namespace fs = std::filesystem;

namespace {

// The import's scratch database: "register" refuses names that begin with a
// dot, so no client database can be overwritten by an import.
const char *const kImportDB = scratch::kImportDB;
const char *const kEnrollFiles[] = {"vxface.db", "vxface.json"};
constexpr std::size_t kRowsPerInsert = 500;

std::string JoinRoot(const std::string &root, const std::string &name) {
    return !root.empty() && root.back() == '/' ? root + name : root + "/" + name;
}

// A fresh directory under `root` for one request's scratch work.
std::string MakeScratch(const std::string &root, const char *prefix) {
    std::string pattern = JoinRoot(root, std::string(prefix) + "XXXXXX");
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    return ::mkdtemp(buffer.data()) ? std::string(buffer.data()) : std::string();
}

// True when `path`, symbolic links resolved, is `root` or lies below it.
bool InsideRoot(const fs::path &path, const fs::path &root) {
    std::error_code ec;
    const fs::path p = fs::canonical(path, ec);
    if (ec) {
        return false;
    }
    const fs::path r = fs::canonical(root, ec);
    if (ec) {
        return false;
    }
    auto pi = p.begin();
    for (auto ri = r.begin(); ri != r.end(); ++ri, ++pi) {
        if (pi == p.end() || *pi != *ri) {
            return false;
        }
    }
    return true;
}

// kFailed: the source cannot be read; kWriteFailed: the copy cannot be written.
enum class CopyResult { kDone, kLink, kFailed, kWriteFailed };

// A source file open for reading, closed with it.
class SourceFile {
public:
    SourceFile() = default;
    SourceFile(const SourceFile &) = delete;
    SourceFile &operator=(const SourceFile &) = delete;
    ~SourceFile() {
        if (fd >= 0) {
            ::close(fd);
        }
    }
    int fd = -1;
};

// Opens the regular file `name` of the open directory `dirFd`. A symbolic
// link is refused, not followed: the directory was checked to lie inside the
// enrolment root, and its files must not lead out of it.
CopyResult OpenSource(int dirFd, const char *name, SourceFile &file, std::string &reason) {
    // Non-blocking, so that a FIFO in place of the file cannot hold the open.
    file.fd = dirFd < 0 ? -1 : ::openat(dirFd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (file.fd < 0) {
        const bool link = dirFd >= 0 && errno == ELOOP;
        reason = std::string(name) + (link ? " is a symbolic link" : " cannot be opened");
        return link ? CopyResult::kLink : CopyResult::kFailed;
    }
    struct stat info {};
    if (::fstat(file.fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        reason = std::string(name) + " is not a regular file";
        return CopyResult::kFailed;
    }
    return CopyResult::kDone;
}

// Copies the open source file `name` to `target`.
CopyResult CopySource(const SourceFile &in, const char *name, const std::string &target, std::string &reason) {
    const int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (out < 0) {
        reason = target + ": cannot create: " + std::strerror(errno);
        return CopyResult::kWriteFailed;
    }
    bool readOk = true;
    bool writeOk = true;
    char buffer[1 << 16];
    while (readOk && writeOk) {
        const ssize_t got = ::read(in.fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            readOk = got == 0;
            break;
        }
        for (ssize_t done = 0; writeOk && done < got;) {
            const ssize_t put = ::write(out, buffer + done, static_cast<std::size_t>(got - done));
            if (put < 0 && errno == EINTR) {
                continue;
            }
            writeOk = put > 0;
            if (!writeOk) {
                reason = target + ": write failed: " + std::strerror(put < 0 ? errno : ENOSPC);
            }
            done += writeOk ? put : 0;
        }
    }
    if (::close(out) != 0 && writeOk) {
        writeOk = false;
        reason = target + ": close failed: " + std::strerror(errno);
    }
    if (!writeOk) {
        return CopyResult::kWriteFailed;
    }
    if (!readOk) {
        reason = "copying " + std::string(name) + " failed";
        return CopyResult::kFailed;
    }
    return CopyResult::kDone;
}

}  // namespace

bool FaceOp::SaveJsonToFile(const nlohmann::json &document, const std::string &path, bool append) {
    std::ofstream out(path, append ? std::ios::app : std::ios::trunc);
    if (!out) {
        VX_LOG_ERROR("Failed to open file {} for writing", path);
        return false;
    }
    out << document.dump(4);
    out.close();
    return true;
}

bool FaceOp::ExportDatabase(const std::string &dbName, net::HttpResponse &response, std::string &cause) {
    try {
        VX_LOG_DEBUG("Starting export for database: {}", dbName);
        ObjectList instances;
        if (!SelectForLoad(dbName, true, instances)) {
            VX_LOG_ERROR("Failed to load instances from PSQL for database: {}", dbName);
            return false;
        }
        if (!BuildLoaded(dbName, true, std::move(instances))) {
            cause = singleDBManager->WriteError(dbName);
            if (cause.empty()) {
                VX_LOG_ERROR("Failed to build database {} in memory", dbName);
            } else {
                VX_LOG_ERROR("Failed to save database to disk: {}: {}", dbName, cause);
            }
            return false;
        }
        if (!singleDBManager->UpdateDB(dbName)) {
            cause = singleDBManager->WriteError(dbName);
            VX_LOG_ERROR("Failed to save database to disk: {}{}", dbName, cause.empty() ? "" : ": " + cause);
            return false;
        }
        // Built in the scratch root; published beside the enrolment root's
        // other databases only when complete.
        const std::string scratch = exportScratchDir;
        const std::string builtDir = JoinRoot(scratch, dbName);
        const std::string builtTar = builtDir + scratch::kArchiveSuffix;
        const std::string dbPath = JoinRoot(dbDir, dbName);
        const std::string tarPath = dbPath + scratch::kArchiveSuffix;
        VX_LOG_DEBUG("Database path: {}, Tar path: {}", dbPath, tarPath);
        if (!fs::exists(builtDir)) {
            VX_LOG_ERROR("Database directory does not exist: {}", builtDir);
            return false;
        }
        // Written under another name and renamed when whole, so that the
        // scratch never holds a cut-short archive under the archive's name.
        try {
            const std::string partial = builtTar + scratch::kPartialSuffix;
            TarFile(builtDir, partial);
            fs::rename(partial, builtTar);
        } catch (const std::exception &e) {
            VX_LOG_ERROR("Failed to create tar archive for {}: {}", dbName, e.what());
            cause = e.what();
            return false;
        }
        if (!fs::exists(builtTar)) {
            VX_LOG_ERROR("Tar file was not created: {}", builtTar);
            return false;
        }
        optiva::EnrollDBStatus status{};
        singleDBManager->GetDBStatus(dbName, status);

        // Publish: the old directory is set aside, the new one moved in, then
        // the archive renamed over the old archive. A start after a kill in
        // between finishes or undoes this from what the scratch root holds.
        std::error_code ec;
        const std::string aside = JoinRoot(scratch, dbName + scratch::kPreviousSuffix);
        const bool hadOld = fs::exists(dbPath, ec);
        if (hadOld) {
            fs::rename(dbPath, aside, ec);
            if (ec) {
                VX_LOG_ERROR("Failed to set aside {}: {}", dbPath, ec.message());
                cause = "cannot set aside " + dbPath + ": " + ec.message();
                return false;
            }
        }
        fs::rename(builtDir, dbPath, ec);
        if (ec) {
            VX_LOG_ERROR("Failed to publish {}: {}", dbPath, ec.message());
            cause = "cannot publish " + dbPath + ": " + ec.message();
            if (hadOld) {
                fs::rename(aside, dbPath, ec);
            }
            return false;
        }
        if (fs::exists(tarPath)) {
            VX_LOG_DEBUG("Removing existing tar file: {}", tarPath);
        }
        fs::rename(builtTar, tarPath, ec);
        if (ec) {
            VX_LOG_ERROR("Failed to publish {}: {}", tarPath, ec.message());
            cause = "cannot publish " + tarPath + ": " + ec.message();
            // Taken back out by rename, not removed in place, so that a kill
            // meanwhile never leaves half a directory published.
            std::error_code ignored;
            fs::rename(dbPath, JoinRoot(scratch, dbName + scratch::kFailedSuffix), ignored);
            if (hadOld) {
                fs::rename(aside, dbPath, ignored);
            }
            return false;
        }
        VX_LOG_DEBUG("Successfully created tar archive: {}", tarPath);
        response.set(dbName, tarPath);
        response.set(dbName + "_db_status", nlohmann::json{{"num_subject", status.num_subject},
                                                           {"num_instance", status.num_instance},
                                                           {"num_embedding", status.num_embedding},
                                                           {"num_empty_subject", status.num_empty_subject},
                                                           {"num_similar_subject", status.num_similar_subject},
                                                           {"num_ignored_subject", status.num_ignored_subject},
                                                           {"num_ignored_instance", status.num_ignored_instance}});
        VX_LOG_INFO("Successfully exported {} db with {} subjects and {} instances to {}", dbName,
                    status.num_subject, status.num_instance, tarPath);
        return true;
    } catch (const std::exception &e) {
        VX_LOG_ERROR("Exception during export of database {}: {}", dbName, e.what());
        return false;
    }
}

int FaceOp::ExportEnrollDBFromPsql(const net::HttpRequest &request, net::HttpResponse &response) {
    const auto start = std::chrono::steady_clock::now();
    VX_LOG_DEBUG("ExportEnrollDBFromPsql in");
    if (!psqlManager) {
        VX_LOG_ERROR("No psql connected");
        return ResponseStatus(&response, 404, "Cannot connect to psql face db");
    }
    response.setJson(nlohmann::json::object());
    if (!net::IsJsonContentType(request.contentType())) {
        VX_LOG_WARN("application type is not json");
        return ResponseStatus(&response, 400);
    }
    const nlohmann::json &body = request.json();
    if (body.is_null()) {
        VX_LOG_WARN("bad json format");
        return ResponseStatus(&response, 400);
    }
    std::string exportType;
    if (body.is_object() && body.contains("exportType") && body["exportType"].is_string()) {
        exportType = body["exportType"].get<std::string>();
    }
    std::error_code ec;
    if (!fs::exists(dbDir, ec)) {
        VX_LOG_INFO("Creating db root directory: {}", dbDir);
        if (!fs::create_directories(dbDir, ec) && !fs::exists(dbDir)) {
            VX_LOG_ERROR("Failed to create db root directory: {}", dbDir);
            return ResponseStatus(&response, 500, "Cannot create db root directory");
        }
    }
    std::vector<std::string> names;
    if (exportType == "all") {
        names = {params::kKnownDBName, params::kUnknownDBName};
    } else {
        names = {exportType};
    }
    for (const auto &name : names) {
        if (name != params::kKnownDBName && name != params::kUnknownDBName && name != params::kIdentityDBName) {
            VX_LOG_ERROR("Export type is empty or invalid");
            return ResponseStatus(&response, 400, "Export type cannot be empty or invalid");
        }
    }

    // The scratch manager works below a directory of its own: its clean-up
    // removes the directories it made, never the published exports.
    exportScratchDir = MakeScratch(dbDir, scratch::kExportPrefix);
    if (exportScratchDir.empty()) {
        const std::string message = std::string("Export completed with errors: cannot create a scratch directory in ") +
                                    dbDir + ": " + std::strerror(errno);
        VX_LOG_ERROR("{}", message);
        return ResponseStatus(&response, 500, message.c_str());
    }
    singleDBManager->SetRootDir(exportScratchDir);
    bool failed = false;
    // Files that could not be written are named in the reply's message.
    std::string causes;
    for (const auto &name : names) {
        std::string cause;
        if (!ExportDatabase(name, response, cause)) {
            response.set("error_" + name, "Failed to export database");
            failed = true;
            if (!cause.empty()) {
                causes += (causes.empty() ? "" : "; ") + name + ": " + cause;
            }
        }
        singleDBManager->ReleaseDB(name);
    }
    singleDBManager->DeleteAllDB();
    singleDBManager->SetRootDir(dbDir);
    fs::remove_all(exportScratchDir, ec);
    exportScratchDir.clear();
    if (failed) {
        VX_LOG_ERROR("ExportEnrollDBFromPsql completed with errors");
        const std::string message = "Export completed with errors" + (causes.empty() ? "" : ": " + causes);
        return ResponseStatus(&response, 500, message.c_str());
    }
    const int64_t elapsed = ElapsedMs(start);
    response.set(params::pElapsedTimeMs, elapsed);
    VX_LOG_DEBUG("ExportEnrollDBFromPsql out, elapsed time: {} ms", elapsed);
    return ResponseStatus(&response, 200);
}

int FaceOp::LoadEnrollDBToPsql(const net::HttpRequest &request, net::HttpResponse &response) {
    const std::string dbPath = request.getParam("dbpath");
    response.setJson(nlohmann::json::object());
    if (dbPath.empty()) {
        VX_LOG_ERROR("No enroll-db path is provided");
        return ResponseStatus(&response, 404, "No enroll-db path is provided");
    }
    if (!psqlManager) {
        VX_LOG_ERROR("No psql connected");
        return ResponseStatus(&response, 404, "Cannot connect to psql face db");
    }
    if (!InsideRoot(dbPath, dbDir) || !fs::is_directory(dbPath)) {
        const std::string message = "dbpath '" + dbPath + "' is not a directory inside the enrolment root";
        VX_LOG_WARN("{}", message);
        return ResponseStatus(&response, 400, message.c_str());
    }
    std::error_code ec;
    const fs::path sourceDir = fs::canonical(dbPath, ec);
    const int dirFd = ec ? -1 : ::open(sourceDir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);

    // The source's two files are opened before the scratch database is
    // made, so that a path that cannot be read is told from a disk that
    // cannot take the copy. The source is only read.
    std::string reason;
    SourceFile sources[std::size(kEnrollFiles)];
    CopyResult opened = CopyResult::kDone;
    for (std::size_t i = 0; i < std::size(kEnrollFiles) && opened == CopyResult::kDone; ++i) {
        opened = OpenSource(dirFd, kEnrollFiles[i], sources[i], reason);
    }
    if (dirFd >= 0) {
        ::close(dirFd);
    }
    if (opened == CopyResult::kLink) {
        const std::string message = "dbpath '" + dbPath + "' holds a file that is a symbolic link: " + reason;
        VX_LOG_WARN("{}", message);
        return ResponseStatus(&response, 400, message.c_str());
    }
    if (opened != CopyResult::kDone) {
        VX_LOG_WARN("Fail to RegisterDB {} from {}{}", kImportDB, dbPath, reason.empty() ? "" : ": " + reason);
        return ResponseStatus(&response, 404, "Cannot connect load db from given path");
    }

    // The scratch database is made from copies of the two files. A leftover
    // of an interrupted import goes first. Readers never see the scratch
    // database among the databases.
    auto memory = ChangingMemory();
    enrollDBManager->DeleteDB(kImportDB);
    bool present = enrollDBManager->CreateDB(kImportDB);
    // Why the scratch database cannot be written: a fault of the enrolment
    // root's disk, not of the path given.
    std::string unwritable = present ? std::string() : enrollDBManager->WriteError(kImportDB);
    // A new sharded database is held as its first shard.
    const std::string scratchDir = JoinRoot(dbDir, std::string(kImportDB) + "1");
    for (std::size_t i = 0; i < std::size(kEnrollFiles) && present; ++i) {
        const CopyResult copied =
            CopySource(sources[i], kEnrollFiles[i], JoinRoot(scratchDir, kEnrollFiles[i]), reason);
        present = copied == CopyResult::kDone;
        if (copied == CopyResult::kWriteFailed) {
            unwritable = reason;
        }
    }
    if (!unwritable.empty()) {
        enrollDBManager->DeleteDB(kImportDB);
        const std::string message = "The import's scratch database cannot be written: " + unwritable;
        VX_LOG_ERROR("{}", message);
        return ResponseStatus(&response, 500, message.c_str());
    }
    present = present && enrollDBManager->ReloadDB(kImportDB);
    if (!present) {
        VX_LOG_WARN("Fail to RegisterDB {} from {}{}", kImportDB, dbPath, reason.empty() ? "" : ": " + reason);
        enrollDBManager->DeleteDB(kImportDB);
        return ResponseStatus(&response, 404, "Cannot connect load db from given path");
    }
    if (!enrollDBManager->HasDB(kImportDB)) {
        response.set("loaded", "false");
        VX_LOG_WARN("Enroll db {} is not registered", kImportDB);
        return ResponseStatus(&response, 404, "DB not found");
    }
    ObjectList records;
    enrollDBManager->GetAllObjectIDs(kImportDB, records);
    enrollDBManager->DeleteDB(kImportDB);
    memory.unlock();

    // Imported subject ids are kept when no stored row has them; colliding
    // ones get fresh ids; the sequence then stands past every id kept.
    std::set<int64_t> importedIds;
    for (const auto &r : records) {
        r->instance_name = r->subject_name;
        if (r->subject_id >= 0) {
            importedIds.insert(r->subject_id);
        } else if (r->subject_id != -1) {
            // The file's id was 2^31 or more: no record of the store can hold it.
            const std::string message = "imported subject id " +
                                        std::to_string(static_cast<uint32_t>(r->subject_id)) + " is outside 0.." +
                                        std::to_string(kMaxSubjectId);
            VX_LOG_WARN("{}", message);
            return ResponseStatus(&response, 400, message.c_str());
        }
    }
    std::map<int64_t, int64_t> renumbered;
    std::vector<uint64_t> uids;
    std::string exhausted;
    const bool ok = psqlManager->RunChange([&](pqxx::transaction_base &tx) {
        renumbered.clear();
        uids.clear();
        if (!importedIds.empty()) {
            const std::vector<int64_t> ids(importedIds.begin(), importedIds.end());
            // Fresh ids come after every stored and every imported id.
            psqlManager->ExecChange(tx, "SELECT setval('subject_id_sequence', GREATEST((SELECT last_value FROM "
                                        "subject_id_sequence), (SELECT COALESCE(max(subject_id), 0) FROM "
                                        "vx_face_db), " +
                                            std::to_string(*importedIds.rbegin()) + "));");
            const pqxx::result taken = psqlManager->ExecChange(
                tx, "SELECT DISTINCT subject_id FROM vx_face_db WHERE subject_id IN (" + joinStr(ids, ", ") + ");");
            for (const auto &row : taken) {
                try {
                    renumbered[row[0].as<int64_t>()] = psqlManager->TakeSubjectIds(tx, 1).front();
                } catch (const SubjectIdsExhausted &e) {
                    exhausted = e.what();
                    throw pqxx::data_exception(exhausted);
                }
            }
        }
        // Rows of the same columns go together, a few hundred a statement.
        std::map<std::string, std::vector<std::pair<std::size_t, std::string>>> batches;
        for (std::size_t i = 0; i < records.size(); ++i) {
            optiva::ObjectIDs row = *records[i];
            const auto it = renumbered.find(row.subject_id);
            if (it != renumbered.end()) {
                row.subject_id = static_cast<int32_t>(it->second);
            }
            std::vector<std::string> columns;
            std::vector<std::string> values;
            psqlManager->ObjectIDsToQueryStr(row, columns, values);
            batches[joinStr(columns, ", ")].emplace_back(i, "(" + joinStr(values, ", ") + ")");
        }
        uids.assign(records.size(), 0);
        for (const auto &[columns, rows] : batches) {
            for (std::size_t begin = 0; begin < rows.size(); begin += kRowsPerInsert) {
                const std::size_t end = std::min(rows.size(), begin + kRowsPerInsert);
                std::string text = "INSERT INTO vx_face_db (" + columns + ") VALUES ";
                for (std::size_t k = begin; k < end; ++k) {
                    text += (k == begin ? "" : ", ") + rows[k].second;
                }
                const pqxx::result r = psqlManager->ExecChange(tx, text + " RETURNING uid;");
                if (r.size() != end - begin) {
                    throw std::runtime_error("insert returned fewer rows than it was given");
                }
                for (std::size_t k = begin; k < end; ++k) {
                    uids[rows[k].first] = r[static_cast<pqxx::result::size_type>(k - begin)][0].as<uint64_t>();
                }
            }
        }
    });
    if (!exhausted.empty()) {
        return ResponseStatus(&response, 500, exhausted.c_str());
    }
    if (!ok) {
        VX_LOG_ERROR("Failed to insert {} imported instances; nothing was stored", records.size());
        response.set(params::pDBStatus, false);
        return ResponseStatus(&response, 200);
    }
    for (std::size_t i = 0; i < records.size(); ++i) {
        records[i]->uid = uids[i];
        const auto it = renumbered.find(records[i]->subject_id);
        if (it != renumbered.end()) {
            records[i]->subject_id = static_cast<int32_t>(it->second);
        }
    }
    memory.lock();
    FollowCommitted({}, records);
    memory.unlock();
    response.set(params::pDBStatus, true);
    return ResponseStatus(&response, 200);
}

}  // namespace vexa
}  // namespace qelt
