// FaceOp itself: construction, start-up and the loading of stored verified
// instances into the searchable in-memory databases.
#include "qelt/vexa/face_op.h"

#include "face_changes.h"
#include "qelt/common/logging.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <future>
#include <thread>
#include <iterator>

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
    VX_LOG_DEBUG("FaceOp Constructor");
}

FaceOp::~FaceOp() {
    enrollDBManager.reset();
    singleDBManager.reset();
    recognizer.reset();
    psqlManager.reset();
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

    enrollDBManager = optiva::CreateFaceDatabaseManager("default");
    singleDBManager = optiva::CreateFaceDatabaseManager("single");
    const bool managersOk = enrollDBManager->SetRootDir(dbDir) && singleDBManager->SetRootDir(dbDir);

    CreateRecognizer(modelDirectory);

    psqlManager = std::make_unique<FacePsqlManager>();
    bool storeOk = psqlManager->Init(user, dbName, host, port);
    // Every per-subject statement filters on subject_id.
    if (storeOk && !psqlManager->EnsureSubjectIdIndex()) {
        VX_LOG_ERROR("Failed to create the subject id index of the face table");
        storeOk = false;
    }

    bool ok = storeOk && managersOk;
    if (ok) {
        ApplyAccuracyLevel(psqlManager->GetAccuracyConfig());
    }
    lastRegroupTime = std::chrono::system_clock::now() - std::chrono::seconds(30);

    // A database left empty by a failed select would turn known faces into
    // new subjects, so a failed load fails the start.
    if (!ok || !LoadSearchableDatabases()) {
        return false;
    }

    if (psqlManager) {
        if (!psqlManager->LoadPseudoMergeGroups(pseudoMergeGroups)) {
            VX_LOG_ERROR("Failed to load pseudo merge groups");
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
    // read. The indexes are built in order on one thread as the rows arrive.
    // The main connection has set the store up, so the second one only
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
    ObjectList rows[kCount];
    bool selected[kCount] = {};
    std::promise<void> ready[kCount];
    bool built[kCount] = {};
    std::thread builder([&] {
        for (std::size_t i = 0; i < kCount; ++i) {
            ready[i].get_future().wait();
            try {
                built[i] = BuildLoaded(names[i], false, std::move(rows[i]));
            } catch (const std::exception &e) {
                VX_LOG_ERROR("{}", e.what());
            }
        }
    });
    const auto readPair = [&](std::size_t first) {
        const auto readOne = [&](std::size_t i, FacePsqlManager &store) {
            selected[i] = SelectLoadRows(names[i], store, rows[i]);
        };
        if (second) {
            std::thread other([&] {
                readOne(first, *second);
                PrepareLoaded(names[first], false, rows[first]);
                ready[first].set_value();
            });
            readOne(first + 1, *psqlManager);
            other.join();
        } else {
            readOne(first, *psqlManager);
            PrepareLoaded(names[first], false, rows[first]);
            ready[first].set_value();
            readOne(first + 1, *psqlManager);
        }
        PrepareLoaded(names[first + 1], false, rows[first + 1]);
        ready[first + 1].set_value();
    };
    readPair(0);
    readPair(2);
    builder.join();
    bool ok = true;
    for (std::size_t i = 0; i < kCount; ++i) {
        if (!selected[i] || !built[i]) {
            VX_LOG_ERROR("Failed to load {} from psql", names[i]);
            ok = false;
        }
    }
    return ok;
}

// The select of one in-memory database's rows over `store`.
bool FaceOp::SelectLoadRows(const std::string &dbName, FacePsqlManager &store, ObjectList &instances) {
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
        for (const auto &face : instances) {
            if (names.count(face->subject_id) == 0 && !face->subject_name.empty() &&
                face->subject_name != std::to_string(face->subject_id)) {
                names.emplace(face->subject_id, face->subject_name);
            }
        }
        WriteBackNames(names, useSingle);
        for (auto &face : instances) {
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
        instances.erase(std::remove_if(instances.begin(), instances.end(), badPose), instances.end());
    } else if (dbName == params::kIdentityDBName) {
        for (auto &face : instances) {
            face->instance_name = face->subject_name;
        }
    }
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

}  // namespace vexa
}  // namespace qelt
