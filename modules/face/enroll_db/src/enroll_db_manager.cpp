// The manager factory and what both managers share: registration, directory
// removal and the operations on one held database.
#include <algorithm>
#include <set>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <stdexcept>
#include <utility>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "qelt/common/logging.h"
#include "qelt/optiva/enroll_db_managers.h"
#include "qelt/optiva/file_utils.h"
#include "qelt/optiva/vx_types.h"

namespace qelt {
namespace optiva {

namespace {

// Used as the threshold by both clustering calls and by the instance search in
// AppendSubjectsBySimilarity, so changing it moves all three together.
constexpr float kClusterThreshold = 1.35f;
// RemoveFaces purges only when more than this many instances are ignored: the 31st ignored
// instance triggers a rebuild, the 30th does not.
constexpr std::size_t kPurgeIgnoredLimit = 30;

// Whether the directory open as `fd` is another mount than the directory
// open as `parentFd`: another device, or the root of a mount of the same
// device (a bind mount), where the kernel tells.
bool CrossesMount(int parentFd, int fd) {
    struct stat parent {};
    struct stat self {};
    // If either fstat fails, the directory counts as another mount, so RemoveTreeAt refuses to
    // enter a directory it cannot compare.
    if (::fstat(parentFd, &parent) != 0 || ::fstat(fd, &self) != 0) {
        return true;
    }
    if (parent.st_dev != self.st_dev) {
        return true;
    }
    // On the same device, the directory counts as a mount only when statx succeeds and reports the
    // mount-root attribute as both supported and set. When the kernel does not report it, the
    // result is false.
    struct statx info {};
    return ::statx(fd, "", AT_EMPTY_PATH, 0, &info) == 0 && (info.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0 &&
           (info.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
}

// Empties the directory `name` of `parentFd`, then removes it. A directory
// that is another mount is neither entered nor removed (EXDEV), as with
// rm --one-file-system.
int RemoveTreeAt(int parentFd, const char *name) {
    // O_NOFOLLOW makes the open fail on a symlink instead of following it, and O_DIRECTORY makes
    // it fail on anything that is not a directory. Removal therefore never leaves the tree through
    // a link.
    const int fd = ::openat(parentFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    // The check comes before anything is read. A mounted directory is left whole, errno is set to
    // EXDEV, and the -1 travels up through every enclosing level.
    if (CrossesMount(parentFd, fd)) {
        ::close(fd);
        errno = EXDEV;
        return -1;
    }
    // On success fdopendir takes ownership of fd, and closedir below closes it. Only when
    // fdopendir fails is fd closed by hand.
    DIR *dir = ::fdopendir(fd);
    if (dir == nullptr) {
        ::close(fd);
        return -1;
    }
    int result = 0;
    // The loop stops at the first child that cannot be removed, so the entries after it stay in
    // place.
    while (result == 0) {
        errno = 0;
        const dirent *entry = ::readdir(dir);
        if (entry == nullptr) {
            break;
        }
        const std::string child = entry->d_name;
        if (child == "." || child == "..") {
            continue;
        }
        // The stat does not follow links, so a symlink to a directory is unlinked as a link and
        // never recursed into.
        struct stat info {};
        if (::fstatat(fd, child.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
            result = -1;
        } else if (S_ISDIR(info.st_mode)) {
            // Recursion depth equals the depth of the tree, and each level keeps its own directory
            // descriptor open while it descends.
            result = RemoveTreeAt(fd, child.c_str());
        } else {
            result = ::unlinkat(fd, child.c_str(), 0) == 0 ? 0 : -1;
        }
    }
    // closedir may overwrite errno, so the errno of the failing child is saved here and restored
    // for the caller.
    const int failure = errno;
    ::closedir(dir);
    if (result != 0) {
        errno = failure;
        return result;
    }
    // The directory is removed from its parent only after every entry in it is gone.
    return ::unlinkat(parentFd, name, AT_REMOVEDIR) == 0 ? 0 : -1;
}

// The batch itself: inserted at commit.
struct DeferredInsert : PreparedInsert {
    // PrepareInsertObjectIDs fills these fields and CommitInsertObjectIDs reads them; the commit
    // needs nothing else to do the insert.
    std::string name;
    EnrollDBManagerSDK::ObjectList faces;
};

// The batches kept as one list, inserted at the end.
class CollectedInsert : public StreamedInsert {
public:
    CollectedInsert(EnrollDBManagerSDK &manager, std::string name) : manager(manager), name(std::move(name)) {}

    void Add(EnrollDBManagerSDK::ObjectList &batch) override {
        // Elements are moved to the end of the list and the caller's batch is emptied. Batches
        // therefore keep their arrival order, and passing the same batch again adds nothing.
        std::move(batch.begin(), batch.end(), std::back_inserter(faces));
        batch.clear();
    }

    // Every batch is inserted here in a single call, and InsertAndReleaseObjectIDs frees the
    // collected list whether or not the insert succeeds.
    bool Finish() override { return manager.InsertAndReleaseObjectIDs(name, faces); }

private:
    EnrollDBManagerSDK &manager;
    std::string name;
    EnrollDBManagerSDK::ObjectList faces;
};

}  // namespace

std::unique_ptr<StreamedInsert> EnrollDBManagerSDK::BeginStreamedInsert(const std::string &name) {
    // The base manager has no incremental path: the returned object only collects batches, and all
    // the work happens in Finish.
    return std::make_unique<CollectedInsert>(*this, name);
}

// The batch is inserted at the commit, so its unique ids are read there anyway.
std::unique_ptr<PreparedInsert> EnrollDBManagerSDK::PrepareInsertObjectIDs(const std::string &name,
                                                                           const ObjectList &faces, bool) {
    // Nothing is checked at this point and the bool is ignored. An unknown database only shows up
    // as false from CommitInsertObjectIDs.
    auto prepared = std::make_unique<DeferredInsert>();
    prepared->name = name;
    prepared->faces = faces;
    return prepared;
}

bool EnrollDBManagerSDK::InsertAndReleaseObjectIDs(const std::string &name, ObjectList &faces) {
    const bool inserted = InsertObjectIDs(name, faces);
    // Swapping with an empty temporary releases the list's capacity, which clear would keep.
    ObjectList().swap(faces);
    return inserted;
}

std::unique_ptr<AheadBuild> EnrollDBManagerSDK::PlanBuildAhead(const std::string &, const std::vector<ObjectList> &,
                                                               const ObjectList &) {
    // No plan is made for this manager, and BuildAhead below accepts any plan and does nothing
    // with it.
    return nullptr;
}

void EnrollDBManagerSDK::BuildAhead(AheadBuild &) {}

bool EnrollDBManagerSDK::CommitInsertObjectIDs(PreparedInsert &prepared) {
    // A PreparedInsert of another type casts to null and is refused instead of being misread.
    auto *deferred = dynamic_cast<DeferredInsert *>(&prepared);
    return deferred != nullptr && InsertObjectIDs(deferred->name, deferred->faces);
}

int RemoveDirectoryTree(const std::string &path) {
    std::string tree = path;
    // Trailing slashes are dropped so that "a/b/" names the same tree as "a/b". The size check
    // keeps a lone "/" intact.
    while (tree.size() > 1 && tree.back() == '/') {
        tree.pop_back();
    }
    // An empty path and the root are refused with EINVAL. For example, "///" reduces to "/" and is
    // rejected.
    if (tree.empty() || tree == "/") {
        errno = EINVAL;
        return -1;
    }
    // Through its parent, so that the tree itself is checked for being
    // another mount like every directory below it.
    const std::size_t slash = tree.rfind('/');
    // Examples: "db" gives parent "." and name "db"; "/db" gives "/" and "db"; "r/x/db" gives
    // "r/x" and "db".
    const std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : tree.substr(0, slash);
    const std::string name = slash == std::string::npos ? tree : tree.substr(slash + 1);
    const int parentFd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (parentFd < 0) {
        return -1;
    }
    const int result = RemoveTreeAt(parentFd, name.c_str());
    // close may change errno, so the result's errno is kept across it.
    const int failure = errno;
    ::close(parentFd);
    errno = failure;
    return result;
}

bool ExportNewDB(EnrollDB &db, const std::string &directory) {
    if (db.ExportDB(directory)) {
        return true;
    }
    // When the export fails, both files are unlinked so that a half-written database is not later
    // loaded as a real one. A file or directory that was never made (ENOENT, ENOTDIR) is not
    // logged.
    for (const std::string *file : {&s_EnrollDBIndexFile, &s_EnrollDBMetaFile}) {
        const std::string path = directory + "/" + *file;
        if (::unlink(path.c_str()) != 0 && errno != ENOENT && errno != ENOTDIR) {
            VX_LOG_ERROR("Failed to remove {} of a database not written: {}", path, std::strerror(errno));
        }
    }
    return false;
}

bool IsSafeDatabaseName(const std::string &name) {
    // The name must be a single path component: not empty, not "." or "..", with no slash, and
    // with no NUL, which a std::string can contain.
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

std::unique_ptr<EnrollDBManagerSDK> CreateFaceDatabaseManager(const std::string &type) {
    InitCvLogger("");
    VX_LOG_DEBUG("Create Face DB Manager {}", type);
    // "default" gives the sharded manager and "single" the single-database one. Any other type
    // throws instead of returning null.
    if (type == "default") {
        return std::make_unique<EnrollDBManager>();
    }
    if (type == "single") {
        return std::make_unique<EnrollDBManagerSingle>();
    }
    throw std::invalid_argument("Unknown DB Manager Type: " + type);
}

// ------------------------------------------------------------ registration

bool EnrollDBManagerBase::SetRootDir(const std::string &rootDir) {
    // The directory is not checked here. CanCreate refuses to create databases while the root is
    // empty.
    root_dir = rootDir;
    return true;
}

bool EnrollDBManagerBase::RegisterDB(const std::string &heldName, const std::string &directory) {
    auto it = held_dbs.find(heldName);
    if (it != held_dbs.end()) {
        // A database already held under this name is reset before its map slot is overwritten
        // below.
        it->second->Reset();
        VX_LOG_WARN("db {} is registered, release the existed one and load from {}", heldName, directory);
    }
    auto db = std::make_unique<EnrollDB>();
    // The new database is held even when its export fails; the return value only reports whether
    // the files were written.
    const bool exported = ExportNewDB(*db, directory);
    held_dbs[heldName] = std::move(db);
    VX_LOG_DEBUG("Create an empty DB : {} ({})", heldName, directory);
    registered_paths[heldName] = directory;
    return exported;
}

bool EnrollDBManagerBase::LoadOrRegister(const std::string &heldName, const std::string &directory,
                                         std::string &reason) {
    // One of the two files alone is a damaged database, not an empty one.
    if (!IsFileExist(directory + "/" + s_EnrollDBIndexFile) && !IsFileExist(directory + "/" + s_EnrollDBMetaFile)) {
        struct stat before {};
        // Records whether anything stood at the directory beforehand. Cleanup then removes the
        // directory only if the failed registration is what created it.
        const bool existed = ::lstat(directory.c_str(), &before) == 0;
        if (!RegisterDB(heldName, directory)) {
            // RegisterDB holds the database even when its files failed: a
            // refusal leaves nothing, neither in memory nor on disk.
            reason = "an empty database could not be written to " + directory;
            // LastSaveError must be read before the erase destroys the database that holds it.
            const std::string why = held_dbs[heldName]->LastSaveError();
            if (!why.empty()) {
                reason += " (" + why + ")";
            }
            held_dbs.erase(heldName);
            registered_paths.erase(heldName);
            // ENOENT means the export never created the directory, so there is nothing to log.
            if (!existed && RemoveDirectoryTree(directory) != 0 && errno != ENOENT) {
                VX_LOG_ERROR("Failed to remove {} of a database not written: {}", directory, std::strerror(errno));
            }
            return false;
        }
        return true;
    }
    auto db = std::make_unique<EnrollDB>();
    // A database whose files exist but do not load is neither held nor registered, and its files
    // are left untouched.
    if (!db->LoadDB(directory)) {
        reason = "the database in " + directory + " does not load";
        return false;
    }
    held_dbs[heldName] = std::move(db);
    registered_paths[heldName] = directory;
    VX_LOG_DEBUG("Load DB : {} ({})", heldName, directory);
    return true;
}

bool EnrollDBManagerBase::HasEnrollDB(const std::string &heldName) { return held_dbs.count(heldName) != 0; }

bool EnrollDBManagerBase::GetDBNames(std::vector<std::string> &names) {
    names.clear();
    for (const auto &entry : held_dbs) {
        // Names come out in the map's iteration order, one per held database.
        names.push_back(entry.first);
    }
    return true;
}

EnrollDB *EnrollDBManagerBase::Held(const std::string &heldName) const {
    const auto it = held_dbs.find(heldName);
    // Returns null for an unknown name; every per-database operation below turns that into false.
    return it == held_dbs.end() ? nullptr : it->second.get();
}

bool EnrollDBManagerBase::CanCreate(const std::string &name) const {
    if (!IsSafeDatabaseName(name)) {
        VX_LOG_ERROR("Invalid database name '{}': it must be a single path component", name);
        return false;
    }
    if (root_dir.empty()) {
        VX_LOG_ERROR("No root directory set; database {} is not created", name);
        return false;
    }
    return true;
}

bool EnrollDBManagerBase::DeleteHeld(const std::string &heldName) {
    // An unknown name returns false before anything on disk is touched.
    if (!ForgetHeld(heldName)) {
        return false;
    }
    // Only a directory that CreateDB could have made is removed: one plain
    // component under a root that has been set.
    if (root_dir.empty() || !IsSafeDatabaseName(heldName)) {
        VX_LOG_WARN("Database {} deleted from memory only; its directory is not under the root", heldName);
        return true;
    }
    const std::string directory = root_dir + "/" + heldName;
    // RemoveDirectoryTree does not cross into another mount (EXDEV). Its result does not change
    // the true returned below.
    RemoveDirectoryTree(directory);
    VX_LOG_DEBUG("Delete Delete DB : {}", directory);
    return true;
}

bool EnrollDBManagerBase::ForgetHeld(const std::string &heldName) {
    auto it = held_dbs.find(heldName);
    if (it == held_dbs.end()) {
        return false;
    }
    it->second->Reset();
    held_dbs.erase(it);
    return true;
}

// ------------------------------------------------------ one held database

bool EnrollDBManagerBase::Cluster(const std::string &heldName, std::vector<std::vector<uint64_t>> &clusters) {
    EnrollDB *db = Held(heldName);
    if (db == nullptr) {
        return false;
    }
    // Clustering runs on a built index, so an unbuilt one is consolidated first and stays
    // consolidated afterwards.
    if (!db->IsConsolidated()) {
        db->Consolidate();
    }
    // An empty database returns false and leaves `clusters` as it was.
    if (db->GetInstanceCount() == 0) {
        return false;
    }
    // Only groups of two or more become clusters. They are appended to `clusters`, which is never
    // cleared first.
    for (const auto &group : db->ClusterUnassignedInstances(kClusterThreshold)) {
        if (group.second.size() >= 2) {
            clusters.push_back(db->GetUniqueIds(group.second));
        }
    }
    VX_LOG_DEBUG("number of cluster : {}", clusters.size());
    return true;
}

bool EnrollDBManagerBase::ClusterUnregisteredWith(const std::string &heldName, std::atomic<uint32_t> &counter) {
    EnrollDB *db = Held(heldName);
    if (db == nullptr || db->GetInstanceCount() == 0) {
        return false;
    }
    uint32_t source = 0;
    // The source is the subject named s_UnregisteredName, or else the only subject when there is
    // exactly one. With several subjects and none of that name, nothing is clustered.
    if (db->HasSubject(s_UnregisteredName)) {
        source = db->GetSubjectId(s_UnregisteredName);
    } else if (db->GetSubjectCount() == 1) {
        source = db->GetSubjectIds().front();
    } else {
        return false;
    }
    for (const auto &group : db->ClusterSubjectInstances(source, kClusterThreshold)) {
        if (group.second.size() >= 2) {
            // Each new subject is named "C:" plus the next counter value, for example "C:0" then
            // "C:1". fetch_add gives callers sharing a counter distinct numbers.
            db->CreateSubjectWithInstances("C:" + std::to_string(counter.fetch_add(1)), group.second);
        }
    }
    return true;
}

bool EnrollDBManagerBase::CreateSubjects(const std::string &heldName, const std::vector<std::string> &subjectNames,
                                         SubjectMap &created) {
    EnrollDB *db = Held(heldName);
    if (db == nullptr) {
        return false;
    }
    created.clear();
    for (const auto &name : subjectNames) {
        // A name that CreateSubject refuses is skipped. The call returns true only if at least one
        // subject was created.
        if (db->CreateSubject(name)) {
            const uint32_t subjectId = db->GetSubjectId(name);
            created[subjectId] = db->GetSubjectInfo(subjectId, false);
        }
    }
    return !created.empty();
}

bool EnrollDBManagerBase::MoveInstancesToSubjects(const std::string &heldName,
                                                  const std::unordered_map<std::string, std::vector<uint64_t>> &moves,
                                                  SubjectMap &created, SubjectMap &updated) {
    EnrollDB *db = Held(heldName);
    if (db == nullptr) {
        return false;
    }
    created.clear();
    updated.clear();
    bool moved = false;
    for (const auto &move : moves) {
        std::vector<uint32_t> instanceIds;
        for (uint64_t uniqueId : move.second) {
            if (db->ContainsUniqueId(uniqueId) && db->HasUniqueId(uniqueId)) {
                instanceIds.push_back(db->GetInstanceId(uniqueId));
            }
        }
        // Unique ids the database does not know are dropped, and a move left with no instances is
        // skipped.
        if (instanceIds.empty()) {
            continue;
        }
        const bool existed = db->HasSubject(move.first);
        if (existed) {
            auto current = db->GetSubjectInstanceIdsByName(move.first);
            auto wanted = instanceIds;
            std::sort(current.begin(), current.end());
            std::sort(wanted.begin(), wanted.end());
            // A subject that already holds exactly these instances is skipped and reported
            // nowhere. For example, current {7,3} and wanted {3,7} match once both are sorted.
            if (!current.empty() && current == wanted) {
                continue;
            }
        }
        if (!db->CreateSubjectWithInstances(move.first, instanceIds)) {
            continue;
        }
        // The subject goes under `updated` if it existed before the move and under `created`
        // otherwise, with its instances included.
        const uint32_t subjectId = db->GetSubjectId(move.first);
        (existed ? updated : created)[subjectId] = db->GetSubjectInfo(subjectId, true);
        moved = true;
    }
    return moved;
}

bool EnrollDBManagerBase::MergeDB(const std::string &destination, const std::string &source) {
    EnrollDB *target = Held(destination);
    EnrollDB *other = Held(source);
    if (target == nullptr || other == nullptr) {
        return false;
    }
    // Both names must be held; the source database is appended into the destination.
    return target->Append(*other, false);
}

bool EnrollDBManagerBase::RemoveSubjects(const std::string &heldName, const std::vector<std::string> &subjectNames,
                                         SubjectMap &removed) {
    EnrollDB *db = Held(heldName);
    if (db == nullptr) {
        return false;
    }
    removed.clear();
    for (const auto &name : subjectNames) {
        if (!db->HasSubject(name)) {
            continue;
        }
        const uint32_t subjectId = db->GetSubjectId(name);
        // The info is read before the removal, because the subject cannot be read afterwards.
        SubjectInfo info = db->GetSubjectInfo(subjectId, true);
        if (db->RemoveSubjectByName(name)) {
            removed[subjectId] = std::move(info);
        }
    }
    return !removed.empty();
}

bool EnrollDBManagerBase::SetConsolidated(const std::string &heldName, bool consolidated) {
    EnrollDB *db = Held(heldName);
    if (db == nullptr) {
        return false;
    }
    // Only an actual change of state calls into the database. Asking for the current state returns
    // true.
    if (db->IsConsolidated() && !consolidated) {
        return db->UnConsolidate();
    }
    if (!db->IsConsolidated() && consolidated) {
        return db->Consolidate();
    }
    return true;
}

// ----------------------------------------------- helpers for both managers

std::shared_ptr<ObjectIDs> EnrollDBManagerBase::MakeObjectIDs(const EnrollDB &db, uint32_t instanceId) {
    auto face = std::make_shared<ObjectIDs>();
    face->uid = db.GetUniqueId(instanceId);
    face->instance_id = static_cast<int32_t>(instanceId);
    face->is_verified = db.IsVerified(face->uid);
    db.GetEmbedding(instanceId, face->embed);
    // Subject fields are filled only for an enrolled instance, and the subject name only when that
    // subject id is known.
    if (db.IsInstanceEnrolled(instanceId)) {
        const uint32_t subjectId = db.GetSubjectIdOfInstance(instanceId);
        face->subject_id = static_cast<int32_t>(subjectId);
        if (db.HasSubjectId(subjectId)) {
            face->subject_name = db.GetSubjectName(subjectId);
        }
    }
    if (db.HasInstanceName(instanceId)) {
        face->instance_name = db.GetInstanceName(instanceId);
    }
    return face;
}

void EnrollDBManagerBase::RemoveFaces(EnrollDB &db, const std::string &heldName, const ObjectList &faces) {
    std::set<uint32_t> subjects;
    for (const auto &face : faces) {
        // Null entries and unique ids this database does not hold are skipped, so the same list
        // can be passed to every shard.
        if (!face || !db.HasUniqueId(face->uid)) {
            continue;
        }
        const uint32_t instanceId = db.GetInstanceId(face->uid);
        if (db.RemoveInstance(instanceId)) {
            VX_LOG_DEBUG("Removed instance with uniqueID {} in {}", face->uid, heldName);
            if (db.IsInstanceEnrolled(instanceId)) {
                subjects.insert(db.GetSubjectIdOfInstance(instanceId));
            }
        }
    }
    // Subjects are gathered in a set, so each one is checked for release once, after all the
    // removals.
    for (const uint32_t subject : subjects) {
        db.ReleaseNameIfInactive(subject);
    }
    // Removed instances stay in the index (ignored) until enough of them
    // make a rebuild worth it.
    if (!db.IsRemovedSetEmpty() && db.GetIgnoredInstanceIds().size() > kPurgeIgnoredLimit) {
        db.PurgeRemovedInstances();
    }
}

void EnrollDBManagerBase::AppendSubjectsBySimilarity(const EnrollDB &db, const std::shared_ptr<ObjectIDs> &query,
                                                     int topCount, std::vector<SubjectInfo> &subjects) {
    // A negative topCount cast to uint32_t becomes very large, so the minimum caps it at the
    // instance count. For example, -1 with 50 instances asks for 50 hits.
    const uint32_t n = std::min(static_cast<uint32_t>(topCount), db.GetInstanceCount());
    std::vector<RetrievedInstanceInfo> hits;
    db.SearchInstances(*query, n, hits, kClusterThreshold);
    std::vector<uint32_t> appended;
    for (const auto &hit : hits) {
        // Invalid hits are skipped, and each subject is added once, at its first hit in the order
        // the search returned them.
        if (!hit.is_valid || std::find(appended.begin(), appended.end(), hit.subject_id) != appended.end()) {
            continue;
        }
        appended.push_back(hit.subject_id);
        // Results are appended without clearing `subjects`, so calling this per shard gathers
        // every shard's subjects into one list.
        subjects.push_back(db.GetSubjectInfo(hit.subject_id, false));
        VX_LOG_DEBUG("Found subject id {} by similarity {}", hit.subject_id, hit.similarity);
    }
}

bool EnrollDBManagerBase::QueryHasEmbedding(const std::shared_ptr<ObjectIDs> &query) {
    // Both a null query and an empty embedding are refused.
    if (!query || query->embed.empty()) {
        VX_LOG_ERROR("Query target doens't contain embedding");
        return false;
    }
    return true;
}

}  // namespace optiva
}  // namespace qelt
