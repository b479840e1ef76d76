// FaceOp itself: construction, start-up and the loading of stored verified
// instances into the searchable in-memory databases.
#include "qelt/vexa/face_op.h"

#include "face_changes.h"
#include "leftovers.h"
#include "release_later.h"
#include "root_lock.h"
#include "qelt/common/logging.h"
#include "qelt/common/service_utils.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <iterator>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace qelt {
namespace vexa {

using optiva::EnrollDBStatus;

namespace {

// libpq counts whole seconds and takes at least 2.
constexpr std::chrono::seconds kLoadConnectLimit(3);

}  // namespace

FaceOp::FaceOp()
    : simThresKnown(params::kSimThresKnownLevelToValue.at("low")),
      simThresUnknown(params::kSimThresUnknownLevelToValue.at("low")),
      simThresGroup(params::kSimThresUnknownLevelToValue.at("medium")),
      simThresLargeGroup(params::kSimThresUnknownLevelToValue.at("e7")),
      simThresSmallGroup(params::kSimThresUnknownLevelToValue.at("e6")) {
    releaseLater = std::make_unique<ReleaseLater>();
    VX_LOG_DEBUG("FaceOp Constructor");
}

FaceOp::~FaceOp() {
    releaseLater.reset();
    enrollDBManager.reset();
    singleDBManager.reset();
    recognizer.reset();
    psqlManager.reset();
    rootLock.reset();  // last: nothing below the root is touched after it
    VX_LOG_DEBUG("FaceOp Deconstructor");
}

void FaceOp::ApplyAccuracyLevel(const std::string &level) {
    if (level == "low") {
        simThresUnknown = 1.24f;
        simThresKnown = 1.30f;
        recogThresKnown = 1.35f;
    } else if (level == "auto" || level == "medium") {
        simThresUnknown = 1.30f;
        simThresKnown = 1.35f;
        recogThresKnown = 1.45f;
    } else if (level == "high") {
        simThresUnknown = 1.35f;
        simThresKnown = 1.45f;
        recogThresKnown = 1.56f;
    }
}

bool FaceOp::Init(const std::string &dbDirectory, const std::string &modelDirectory, const std::string &user,
                  const std::string &dbName, const std::string &host, const std::string &port) {
    const auto turn = TakingTurn();
    dbDir = dbDirectory;
    psqlUser = user;
    psqlDBName = dbName;
    psqlHost = host;
    psqlPort = port;

    std::error_code ec;
    if (!std::filesystem::exists(dbDir, ec)) {
        std::filesystem::create_directories(dbDir, ec);
    }
    // Files below the root that cannot be written stop no start, but a root
    // that is not there at all is a setting to mend.
    std::error_code isDirectory;
    if (!std::filesystem::is_directory(dbDir, isDirectory)) {
        VX_LOG_ERROR("The enrolment root {} is no directory and cannot be made one{}", dbDir,
                     ec ? ": " + ec.message() : std::string());
        return false;
    }
    // One daemon per root: a second one would take the first one's scratch
    // work for a killed run's, and both would write the same files.
    std::string why;
    rootLock.reset();  // an earlier Init's
    rootLock = RootLock::Take(dbDir, why);
    if (!rootLock) {
        VX_LOG_ERROR("The enrolment root {} {}: this start removes, writes and starts nothing", dbDir, why);
        return false;
    }
    // Before anything below the root is made or read again.
    const std::vector<std::string> removed = scratch::RemoveLeftovers(dbDir);
    if (!removed.empty()) {
        VX_LOG_WARN("Removed what a killed run left in {}: {}", dbDir, joinStr(removed, ", "));
    }

    enrollDBManager = optiva::CreateFaceDatabaseManager("default");
    singleDBManager = optiva::CreateFaceDatabaseManager("single");
    const bool managersOk = enrollDBManager->SetRootDir(dbDir) && singleDBManager->SetRootDir(dbDir);

    CreateRecognizer(modelDirectory);

    psqlManager = std::make_unique<FacePsqlManager>();
    // A step that failed because the server went away part-way says so
    // besides its own failure; the next start (its unit's) connects again.
    const auto sayIfLost = [this] {
        if (!psqlManager->Reachable()) {
            VX_LOG_ERROR("PostgreSQL was lost during start-up: this start fails, and the next one connects again");
        }
    };
    bool storeOk = psqlManager->Init(user, dbName, host, port);
    // Every per-subject statement filters on subject_id; without the index
    // they are slower, not wrong.
    if (storeOk) {
        psqlManager->EnsureSubjectIdIndex();
    } else if (psqlManager->LastInitError().empty()) {
        sayIfLost();  // connected, then failed
    }

    bool ok = storeOk && managersOk;
    if (ok) {
        ApplyAccuracyLevel(psqlManager->GetAccuracyConfig());
    }
    lastRegroupTime = std::chrono::system_clock::now() - std::chrono::seconds(30);

    // A database left empty by a failed select would turn known faces into
    // new subjects, so a failed load fails the start.
    if (!ok) {
        return false;
    }
    if (!LoadSearchableDatabases()) {
        sayIfLost();
        return false;
    }

    if (psqlManager) {
        if (!psqlManager->LoadPseudoMergeGroups(pseudoMergeGroups)) {
            VX_LOG_ERROR("Failed to load pseudo merge groups");
            sayIfLost();
            return false;
        }
        UpdateMergeRelationships(pseudoMergeGroups, mergeRelationships);
        VX_LOG_INFO("Loaded {} pseudo merge groups to memory cache", pseudoMergeGroups.size());
    }
    return true;
}

void FaceOp::UpdateMergeRelationships(const PseudoMergeCache &groups,
                                      std::unordered_map<uint32_t, uint32_t> &relationships) {
    relationships.clear();
    for (const auto &[parent, children] : groups) {
        for (const uint32_t child : children) {
            relationships[child] = parent;
        }
    }
}

uint32_t FaceOp::ParentOf(uint32_t subjectId) const {
    const auto it = mergeRelationships.find(subjectId);
    return it == mergeRelationships.end() ? subjectId : it->second;
}

bool FaceOp::LoadInstanceFromPsqlToEnrollDB(const std::string &dbName, bool useSingle) {
    if (!psqlManager || !enrollDBManager || !singleDBManager) {
        VX_LOG_ERROR("No psql or enroll-db managers");
        return false;
    }
    ObjectList instances;
    const bool selected = SelectForLoad(dbName, useSingle, instances);
    return BuildLoaded(dbName, useSingle, std::move(instances)) && selected;
}

// Reads the rows of one in-memory database; false when the select failed.
bool FaceOp::SelectForLoad(const std::string &dbName, bool useSingle, ObjectList &instances) {
    const bool selected = SelectLoadRows(dbName, *psqlManager, instances);
    PrepareLoaded(dbName, useSingle, instances);
    return selected;
}

bool FaceOp::LoadSearchableDatabases() {
    const std::string names[] = {params::kUnknownDBName, params::kKnownDBName, params::kInvalidUnknownDBName,
                                 params::kInvalidKnownDBName};
    constexpr std::size_t kCount = std::size(names);
    if (!psqlManager || !enrollDBManager) {
        for (const auto &name : names) {
            VX_LOG_ERROR("Failed to load {} from psql", name);
        }
        return false;
    }
    // The four are read two at a time, the second of a pair over a connection
    // opened for the load only. The names of "known" are written back between
    // the pairs, where reading one after another writes them (after "unknown"
    // and "known" were read, before the invalid pair), so the same rows are
    // read. The main connection has set the store up, so the second one only
    // connects, once and briefly: a server without a slot for it must not
    // hold up the start.
    FacePsqlManager loader;
    PsqlTimeLimits limits = psqlManager->TimeLimits();
    limits.connect = std::min(limits.connect, kLoadConnectLimit);
    loader.SetTimeLimits(limits);
    FacePsqlManager *second = loader.Connect(psqlUser, psqlDBName, psqlHost, psqlPort) ? &loader : nullptr;
    if (!second) {
        VX_LOG_WARN("No second connection for the load ({}): the databases are read one after another",
                    loader.LastInitError());
    }
    // Each database is filled as its rows arrive, so that they are never all
    // held; the manager takes one load's batch at a time.
    std::mutex managerMutex;
    std::map<int32_t, std::string> knownNames;
    LoadOutcome loaded[kCount] = {};
    const auto loadOne = [&](std::size_t i, FacePsqlManager &store) {
        loaded[i] = LoadOutcome::memoryFailed;
        try {
            loaded[i] = StreamLoaded(names[i], store, managerMutex,
                                     names[i] == params::kKnownDBName ? &knownNames : nullptr);
        } catch (const std::exception &e) {
            VX_LOG_ERROR("{}", e.what());
        }
    };
    const auto readPair = [&](std::size_t first) {
        if (second) {
            std::thread other([&] { loadOne(first, *second); });
            loadOne(first + 1, *psqlManager);
            other.join();
        } else {
            loadOne(first, *psqlManager);
            loadOne(first + 1, *psqlManager);
        }
    };
    readPair(0);
    WriteBackNames(knownNames, false);
    readPair(2);
    bool ok = true;
    for (std::size_t i = 0; i < kCount; ++i) {
        if (loaded[i] == LoadOutcome::storeFailed) {
            VX_LOG_ERROR("Failed to load {} from psql", names[i]);
        } else if (loaded[i] == LoadOutcome::memoryFailed) {
            VX_LOG_ERROR("Failed to build {} in memory", names[i]);
        }
        ok = ok && loaded[i] == LoadOutcome::loaded;
    }
    // A full data disk stops nothing: memory is what searches read, and the
    // shard files are written again by the next start.
    for (const auto &name : names) {
        const std::string why = enrollDBManager->WriteError(name);
        if (!why.empty()) {
            VX_LOG_WARN("The files of {} could not be written ({}); it is served from memory, and they are written "
                        "by the next start or change that writes them",
                        name, why);
        }
    }
    return ok;
}

// The condition selecting one in-memory database's rows.
std::string FaceOp::LoadCondition(const std::string &dbName) {
    std::string condition;
    if (dbName == params::kUnknownDBName) {
        condition = "WHERE subject_name IS NULL AND is_verified IS TRUE AND is_valid_embed IS TRUE ORDER BY subject_id";
        VX_LOG_DEBUG("Load instances without subject_name but verified from psql to {}", dbName);
    } else if (dbName == params::kKnownDBName) {
        condition =
            "WHERE subject_name IS NOT NULL AND is_verified IS TRUE AND is_valid_embed IS TRUE ORDER BY subject_id";
        VX_LOG_DEBUG("Load instances with subject_name and verified from psql to {}", dbName);
    } else if (dbName == params::kInvalidKnownDBName) {
        condition =
            "WHERE subject_name IS NOT NULL AND is_verified IS TRUE AND is_valid_embed IS FALSE ORDER BY subject_id";
        VX_LOG_DEBUG("Load instances with subject_name and verified from psql to {}", dbName);
    } else if (dbName == params::kInvalidUnknownDBName) {
        condition = "WHERE subject_name IS NULL AND is_verified IS TRUE AND is_valid_embed IS FALSE ORDER BY subject_id";
        VX_LOG_DEBUG("Load instances without subject_name and verified from psql to {}", dbName);
    } else if (dbName == params::kIdentityDBName) {
        condition = "WHERE subject_name IS NOT NULL ORDER BY subject_id";
        VX_LOG_INFO("Load identity instances from psql to {}", dbName);
    } else {
        VX_LOG_DEBUG("Load all instances from psql to {}", dbName);
    }

    return condition;
}

// The select of one in-memory database's rows over `store`.
bool FaceOp::SelectLoadRows(const std::string &dbName, FacePsqlManager &store, ObjectList &instances) {
    const std::string condition = LoadCondition(dbName);
    bool selected = false;
    try {
        selected = dbName == params::kIdentityDBName
                       ? store.SelectIdentityFaceData({"uid", "subject_id", "subject_name", "embed"}, condition,
                                                      instances)
                       : store.Select({}, condition, instances);
    } catch (const std::exception &e) {
        VX_LOG_ERROR("Select failed: {}", e.what());
        instances.clear();
    }
    if (!selected) {
        VX_LOG_ERROR("Failed to select instances for {}", dbName);
    } else if (instances.empty()) {
        VX_LOG_WARN("PSQL is empty, selected no instances");
    }
    return selected;
}

// What loading does to the rows read: "known" names written back and
// applied, bad poses left out; identity rows named by their subject.
void FaceOp::PrepareLoaded(const std::string &dbName, bool useSingle, ObjectList &instances) {
    if (dbName == params::kKnownDBName) {
        std::map<int32_t, std::string> names;
        CollectSubjectNames(instances, names);
        WriteBackNames(names, useSingle);
        ApplyLoadedNames(names, useSingle, instances);
    } else if (dbName == params::kIdentityDBName) {
        for (auto &face : instances) {
            face->instance_name = face->subject_name;
        }
    }
}

// Each subject's first name among `rows` that is not its id's text, unless
// `names` has one already.
void FaceOp::CollectSubjectNames(const ObjectList &rows, std::map<int32_t, std::string> &names) {
    for (const auto &face : rows) {
        if (names.count(face->subject_id) == 0 && !face->subject_name.empty() &&
            face->subject_name != std::to_string(face->subject_id)) {
            names.emplace(face->subject_id, face->subject_name);
        }
    }
}

// The "known" rows as loaded: each named by its subject's name, bad poses
// left out.
void FaceOp::ApplyLoadedNames(const std::map<int32_t, std::string> &names, bool useSingle, ObjectList &rows) {
    for (auto &face : rows) {
        if (useSingle) {
            face->subject_id = static_cast<int32_t>(ParentOf(static_cast<uint32_t>(face->subject_id)));
        }
        const auto it = names.find(face->subject_id);
        if (it != names.end() && face->subject_name != it->second) {
            face->subject_name = it->second;
        }
        face->instance_name = face->subject_name;
    }
    const auto badPose = [this](const ObjectIDsPtr &face) {
        return std::fabs(face->yaw) > maxYaw || std::fabs(face->pitch) > maxPitch;
    };
    rows.erase(std::remove_if(rows.begin(), rows.end(), badPose), rows.end());
}

// Writes each named subject's name to all its rows. An export's load is a
// change like any other: memory follows the rows it renamed, where a restart
// would place them. At start-up the databases are being built from the
// rows as read.
void FaceOp::WriteBackNames(const std::map<int32_t, std::string> &names, bool useSingle) {
    if (names.empty()) {
        return;
    }
    std::vector<uint64_t> renamed;
    ObjectList committed;
    const bool written = psqlManager->RunChange([&](pqxx::transaction_base &tx) {
        renamed = psqlManager->WriteBackSubjectNames(tx, names);
        committed = useSingle && !renamed.empty()
                        ? changes::SelectRows(*psqlManager, tx, changes::UidCondition(renamed))
                        : ObjectList{};
    });
    if (!written) {
        VX_LOG_ERROR("Failed to write back the names of {} subjects", names.size());
        return;
    }
    if (useSingle && !renamed.empty()) {
        const auto memory = ChangingMemory();
        FollowCommitted(renamed, committed);
    }
}

// Recreates one in-memory database from the rows read. Each row is freed
// once the database holds it: the rows and the database are never both held
// whole.
bool FaceOp::BuildLoaded(const std::string &dbName, bool useSingle, ObjectList instances) {
    optiva::EnrollDBManagerSDK &manager = useSingle ? *singleDBManager : *enrollDBManager;
    manager.ReleaseDB(dbName);
    const bool created = manager.CreateDB(dbName);
    const bool inserted = manager.InsertAndReleaseObjectIDs(dbName, instances);
    EnrollDBStatus status{};
    manager.GetDBStatus(dbName, status);
    VX_LOG_DEBUG("Load {} subjects with {} instances to memory db {} ", status.num_subject, status.num_instance,
                 dbName);
    return created && inserted;
}

// Start-up's load of one in-memory database, filled as its rows are read:
// each batch is prepared as PrepareLoaded prepares the whole list, put into
// the database and freed. "known" rows wait until their subject's rows are
// all read (they come ordered by subject), for its first name; `names`
// receives those names, none when the select failed. A lost connection is
// retried only before the first rows were put in. The outcome tells
// whether the select or the database failed.
FaceOp::LoadOutcome FaceOp::StreamLoaded(const std::string &dbName, FacePsqlManager &store, std::mutex &managerMutex,
                                         std::map<int32_t, std::string> *names) {
    optiva::EnrollDBManagerSDK &manager = *enrollDBManager;
    std::unique_ptr<optiva::StreamedInsert> insert;
    bool created = false;
    {
        const std::lock_guard<std::mutex> lock(managerMutex);
        manager.ReleaseDB(dbName);
        // Held without its files when they cannot be written: said once the
        // load is done.
        created = manager.CreateDB(dbName) || !manager.WriteError(dbName).empty();
        insert = manager.BeginStreamedInsert(dbName);
    }
    std::size_t read = 0;
    ObjectList subject;  // "known": the rows of the subject being read
    const auto put = [&](ObjectList &rows) {
        const std::lock_guard<std::mutex> lock(managerMutex);
        insert->Add(rows);
    };
    const auto putSubject = [&](ObjectList &rows) {
        CollectSubjectNames(subject, *names);
        ApplyLoadedNames(*names, false, subject);
        std::move(subject.begin(), subject.end(), std::back_inserter(rows));
        subject.clear();
    };
    const auto restart = [&] {
        if (read != 0) {
            throw std::runtime_error("Connection lost while the rows of " + dbName + " were being loaded");
        }
    };
    const auto take = [&](ObjectList &batch) {
        read += batch.size();
        if (names == nullptr) {
            put(batch);
            return;
        }
        ObjectList ready;
        for (auto &face : batch) {
            if (!subject.empty() && face->subject_id != subject.front()->subject_id) {
                putSubject(ready);
            }
            subject.push_back(std::move(face));
        }
        batch.clear();
        put(ready);
    };
    bool selected = false;
    try {
        selected = store.SelectInBatches({}, LoadCondition(dbName), restart, take);
        if (selected && names != nullptr) {
            ObjectList last;
            putSubject(last);
            put(last);
        }
    } catch (const std::exception &e) {
        VX_LOG_ERROR("Select failed: {}", e.what());
        selected = false;
    }
    if (!selected) {
        VX_LOG_ERROR("Failed to select instances for {}", dbName);
        if (names != nullptr) {
            names->clear();
        }
    } else if (read == 0) {
        VX_LOG_WARN("PSQL is empty, selected no instances");
    }
    const std::lock_guard<std::mutex> lock(managerMutex);
    bool inserted = false;
    try {
        inserted = insert->Finish();
    } catch (const std::exception &e) {
        VX_LOG_ERROR("{}", e.what());
    }
    EnrollDBStatus status{};
    manager.GetDBStatus(dbName, status);
    VX_LOG_DEBUG("Load {} subjects with {} instances to memory db {} ", status.num_subject, status.num_instance,
                 dbName);
    if (!selected) {
        return LoadOutcome::storeFailed;
    }
    return created && inserted ? LoadOutcome::loaded : LoadOutcome::memoryFailed;
}

}  // namespace vexa
}  // namespace qelt
