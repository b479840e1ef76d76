// The face store: the daemon's face, configuration and pseudo-merge tables on
// top of the generic PostgreSQL layer.
#pragma once

#include "qelt/optiva/vx_records.h"
#include "qelt/psql/psql_manager.h"
#include "qelt/psql/psql_text.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

namespace qelt {
namespace optiva {

// {"blur_motion": 0.3, ...}; a verdict without a name throws std::out_of_range.
void to_json(nlohmann::json &j, const std::map<FaceVerifyType, float> &scores);

}  // namespace optiva

namespace vexa {

// One parent subject and the subjects pseudo-merged into it.
struct PseudoMergeGroup {
    uint32_t parent_subject_id = 0;
    std::vector<uint32_t> child_subject_ids;
};

// Parent subject id -> child subject ids.
using PseudoMergeCache = std::unordered_map<uint32_t, std::vector<uint32_t>>;

// Subject ids are positive 32-bit values everywhere: records keep them as
// int32, and the subject-id sequence stops here.
inline constexpr uint32_t kMaxSubjectId = 2147483647;

// The subject-id sequence cannot hand out the ids asked for within kMaxSubjectId.
class SubjectIdsExhausted : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class FacePsqlManager : public PsqlManager {
public:
    struct FaceTableColumn {
        std::string name;
        std::string type;
        std::string constraint;
    };

    FacePsqlManager();

    // Waits for the server (retrying every 5 seconds), then creates or
    // verifies the configuration, face and pseudo-merge tables. Gives up,
    // false with the reason logged and in LastInitError, on an error that
    // waiting cannot cure or once the start-up wait limit has passed.
    bool Init(const std::string &user, const std::string &databaseName, const std::string &host,
              const std::string &port);

    // How long Init waits for a server that is refused or unreachable; none
    // (the default) waits as long as it takes, as at boot.
    void SetStartupWaitLimit(std::optional<std::chrono::seconds> limit) { startupWaitLimit = limit; }

    bool CreateFaceTable();
    bool VerifyFaceTable();
    bool CreatePseudoMergeTable();
    bool FaceTableMigration();
    bool AddColumnIfNotExists(const std::string &table);
    bool AddConfigColumnIfNotExists();
    bool IsFaceTableExist();
    bool IsConfigTableExist();
    bool IsPseudoMergeTableExist();
    std::string GetCreateTableCmd() const;
    std::string GetCreateConfigTableCmd() const;
    std::string GetCreatePseudoMergeTableCmd() const;
    std::vector<std::string> GetColumnNames() const;
    std::vector<std::string> GetConfigColumnNames() const;
    std::vector<std::string> GetPseudoMergeColumnNames() const;
    uint32_t GetMaxSubjectId();
    bool DropFaceTable();
    bool DropDB();

    // Face rows. Select and SelectIdentityFaceData return false when the
    // statement failed (no rows were read); an empty result is true.
    bool Select(const std::vector<std::string> &columns, const std::string &condition,
                std::vector<std::shared_ptr<optiva::ObjectIDs>> &out);
    // Select with the rows handed to `take` batch by batch as they are read,
    // in the server's order (skipped rows left out; `take` may keep or empty
    // the batch), so that they need never be held all at once. `restart`
    // runs before each attempt: a connection lost before the commit is
    // retried once from the first row. A row that does not convert throws
    // after the batches before it were handed over.
    bool SelectInBatches(const std::vector<std::string> &columns, const std::string &condition,
                         const std::function<void()> &restart,
                         const std::function<void(std::vector<std::shared_ptr<optiva::ObjectIDs>> &)> &take);
    // All records in one transaction: either every record is stored and gets
    // its new uid, or none is and an exception is raised.
    bool Insert(std::vector<std::shared_ptr<optiva::ObjectIDs>> &records);
    bool Update(const optiva::ObjectIDs &record, const std::vector<std::string> &columns,
                const std::string &condition);
    bool Delete(const std::string &condition);
    bool SelectIdentityFaceData(const std::vector<std::string> &columns, const std::string &condition,
                                std::vector<std::shared_ptr<optiva::ObjectIDs>> &out);
    std::string GetAccuracyConfig();
    bool UpdateConfig(const std::string &value, const std::vector<std::string> &columns);
    uint32_t GetNewSubjectId();
    bool GroupSelectNearest(const std::vector<std::string> &columns, uint32_t limit, uint32_t hours,
                            std::map<uint32_t, std::vector<std::shared_ptr<optiva::ObjectIDs>>> &out);
    bool GroupSelectBySize(const std::vector<std::string> &columns, uint32_t minimum, uint32_t maximum,
                           std::map<uint32_t, std::vector<std::shared_ptr<optiva::ObjectIDs>>> &out);
    bool ObjectIDsToQueryStr(const optiva::ObjectIDs &record, std::vector<std::string> &columns,
                             std::vector<std::string> &values) const;
    bool ObjectIDsToQueryStrWithColumnNames(const optiva::ObjectIDs &record, const std::vector<std::string> &columns,
                                            std::vector<std::string> &values) const;

    // Face service statements (face_service_rows.cpp).
    // Creates the index on the face table's subject ids when no index leads
    // with them; false, with a warning, when it cannot be made.
    bool EnsureSubjectIdIndex();
    // Inside a change: writes each subject's name to its rows in one
    // statement, touching only rows whose name differs; the uids of the rows
    // it changed.
    std::vector<uint64_t> WriteBackSubjectNames(pqxx::transaction_base &tx,
                                                const std::map<int32_t, std::string> &names);
    // `count` new subject ids from the sequence in one round trip, ascending.
    // Without the sequence, the ids after the highest stored one (as
    // GetNewSubjectId). False, with the reason in `error` when given, when
    // none can be had; the ids never pass kMaxSubjectId.
    bool GetNewSubjectIds(uint32_t count, std::vector<uint32_t> &ids, std::string *error = nullptr);
    // `count` new subject ids from the sequence inside a change; throws
    // SubjectIdsExhausted (taking none) when they would pass kMaxSubjectId.
    std::vector<uint32_t> TakeSubjectIds(pqxx::transaction_base &tx, uint32_t count);
    // Like Insert (one transaction, all or nothing, throws on failure), and
    // also writes back the subject id a row without one got from the column default.
    bool InsertReturningSubjects(std::vector<std::shared_ptr<optiva::ObjectIDs>> &records);
    // Empties the store in one transaction: face table, subject-id sequence
    // (restarting at 1), configuration ("auto") and pseudo-merge table are
    // dropped and re-created together, or nothing changes.
    bool ResetFaceStore();

    // ---- changing routes ----
    using ChangeBody = std::function<void(pqxx::transaction_base &)>;
    // Runs `body` as one transaction, reopening a lost connection and running
    // it once more as the store's other writes do: the body must only send
    // statements and collect what they return.
    bool RunChange(const ChangeBody &body) { return RunStatements(true, body); }
    pqxx::result ExecChange(pqxx::transaction_base &tx, const std::string &text) { return Exec(tx, text); }
    // Statements of a change that make the pseudo-merge table hold exactly `cache`.
    void RewritePseudoMergeGroups(pqxx::transaction_base &tx, const PseudoMergeCache &cache);

    // Pseudo-merge relation.
    bool LoadPseudoMergeGroups(PseudoMergeCache &cache);
    bool InsertPseudoMergeGroup(const PseudoMergeGroup &group, PseudoMergeCache &cache);
    bool InsertPseudoMergeGroupBasic(const PseudoMergeGroup &group);
    bool DeletePseudoMergeGroup(uint32_t parentSubjectId);
    bool DetectCircularDependency(uint32_t parentSubjectId, const std::vector<uint32_t> &childSubjectIds,
                                  const PseudoMergeCache &cache);
    bool FlattenMergeRelationshipsInMemory(const PseudoMergeGroup &group, PseudoMergeGroup &flattened,
                                           const PseudoMergeCache &cache);
    bool UpdateMemoryCacheWithMerge(const PseudoMergeGroup &flattened, PseudoMergeCache &cache,
                                    std::vector<uint32_t> &removedParents);
    bool SyncMemoryCacheToDatabase(const PseudoMergeCache &cache, const std::vector<uint32_t> &removedParents);

private:
    // The INSERT statements for `records`, at most a fixed number of rows each,
    // every row naming the columns any record sets; `returning` ends each one.
    std::vector<std::string> InsertStatements(const std::vector<std::shared_ptr<optiva::ObjectIDs>> &records,
                                              const std::string &returning) const;
    bool TableExists(const std::string &table);
    bool ExistsCheckPasses(const std::string &table);
    bool SequenceExists();
    // Bounds an existing subject-id sequence by kMaxSubjectId when it can.
    void BoundSequence();
    bool AddMissingColumns(const std::string &table, const std::vector<FaceTableColumn> &columns);
    bool GroupSelect(const std::string &statement, const std::vector<std::string> &aggregated,
                     std::map<uint32_t, std::vector<std::shared_ptr<optiva::ObjectIDs>>> &out);

    const std::string faceTableName;
    const std::string configTableName;
    const std::string pseudoMergeTableName;
    const std::string identityTableName;
    const std::vector<FaceTableColumn> configColumns;
    const std::vector<FaceTableColumn> pseudoMergeColumns;
    const std::vector<FaceTableColumn> faceColumns;

    // Highest subject id handed out by this store; ids below it are never
    // handed out again, whichever path produced them.
    uint32_t lastSubjectId = 0;

    std::optional<std::chrono::seconds> startupWaitLimit;
};

}  // namespace vexa
}  // namespace qelt
