// Named enrolment databases behind one interface. "default" makes the sharded
// manager (a logical database spread over numbered shards), "single" the
// manager that holds one database per name.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "qelt/optiva/enroll_db.h"
#include "qelt/optiva/vx_records.h"

namespace qelt {
namespace optiva {

// A batch of inserts made ready by PrepareInsertObjectIDs, applied by
// CommitInsertObjectIDs. What it holds belongs to the manager that made it.
class PreparedInsert {
public:
    virtual ~PreparedInsert() = default;
};

// Records given to one database batch by batch, made by
// BeginStreamedInsert. What it holds belongs to the manager that made it,
// which no other change may use until Finish.
class StreamedInsert {
public:
    virtual ~StreamedInsert() = default;
    // Takes the records of `batch`, which is empty afterwards; the order of
    // all batches is the order of one list.
    virtual void Add(std::vector<std::shared_ptr<ObjectIDs>> &batch) = 0;
    // After the last batch: what InsertAndReleaseObjectIDs of that one list
    // gives and returns.
    virtual bool Finish() = 0;
};

// What a subject search of some queries found in each part of a database,
// by the part's stamp (EnrollDB::Stamp), made by SearchParts so that the
// same search asked again later need not ask every part again.
struct PartAnswers {
    struct Part {
        std::vector<std::vector<RetrievedSubjectInfo>> hits;  // by query
        std::vector<char> ok;                                 // by query
    };
    std::vector<const ObjectIDs *> queries;
    int top_count = 0;
    float threshold = 0.0f;
    std::unordered_map<uint64_t, Part> parts;
};

// What a manager reads for BuildAhead while the databases may not change,
// made by PlanBuildAhead. What it holds belongs to the manager that made it.
class AheadBuild {
public:
    virtual ~AheadBuild() = default;
};

class EnrollDBManagerSDK {
public:
    using SubjectMap = std::unordered_map<uint32_t, SubjectInfo>;
    using ObjectList = std::vector<std::shared_ptr<ObjectIDs>>;

    virtual ~EnrollDBManagerSDK() = default;

    virtual bool SetRootDir(const std::string &rootDir) = 0;
    virtual bool RegisterDB(const std::string &heldName, const std::string &directory) = 0;
    virtual bool DeleteAllDB() = 0;
    virtual bool ReleaseDB(const std::string &name) = 0;
    virtual bool HasEnrollDB(const std::string &heldName) = 0;
    virtual bool HasDB(const std::string &name) = 0;
    virtual bool CreateDB(const std::string &name) = 0;
    // CreateDB for a name the manager does not hold, keeping what the new
    // directory already holds from an earlier run: when it has database
    // files the database is loaded from them instead of written empty over
    // them. False, with nothing held or written and the cause in `reason`,
    // when the name is held already or cannot be created, or when its files
    // do not load.
    virtual bool LoadOrCreateDB(const std::string &name, std::string &reason) = 0;
    virtual bool UpdateDB(const std::string &name) = 0;
    // Why the files of the held database `name` were not written by the
    // CreateDB, RegisterDB or UpdateDB that last wrote them (for the sharded
    // manager: of its first shard whose files were not), as
    // EnrollDB::LastSaveError gives it; empty when they were written or the
    // name is not held. CreateDB and RegisterDB hold the database in memory
    // even when its files cannot be written, and answer false.
    virtual std::string WriteError(const std::string &name) = 0;
    virtual bool ReloadDB(const std::string &name) = 0;
    virtual bool GetDBNames(std::vector<std::string> &names) = 0;
    virtual bool DeleteDB(const std::string &name) = 0;
    // Lets go of the database `name` (for the sharded manager: of all its
    // shards and its count, so that HasDB is false), leaving its directory
    // as it is. True when it was held.
    virtual bool ForgetDB(const std::string &name) = 0;
    virtual bool Cluster(const std::string &heldName, std::vector<std::vector<uint64_t>> &clusters) = 0;
    virtual bool ClusterUnregistered(const std::string &heldName) = 0;
    virtual bool CreateSubjects(const std::string &heldName, const std::vector<std::string> &subjectNames,
                                SubjectMap &created) = 0;
    virtual bool MoveInstancesToSubjects(const std::string &heldName,
                                         const std::unordered_map<std::string, std::vector<uint64_t>> &moves,
                                         SubjectMap &created, SubjectMap &updated) = 0;
    virtual bool MergeDB(const std::string &destination, const std::string &source) = 0;
    virtual bool AssignSubjectNames(const std::string &name,
                                    const std::unordered_map<std::string, std::string> &renames,
                                    SubjectMap &renamed) = 0;
    virtual bool RemoveSubjects(const std::string &heldName, const std::vector<std::string> &subjectNames,
                                SubjectMap &removed) = 0;
    virtual bool GetAllSubjects(const std::string &name, SubjectMap &subjects, bool withInstances) = 0;
    virtual bool GetSubjectById(const std::string &name, int subjectId, SubjectMap &subjects) = 0;
    virtual bool GetSubjectByName(const std::string &name, const std::string &subjectName, SubjectMap &subjects) = 0;
    virtual bool GetDBStatus(const std::string &name, EnrollDBStatus &status) = 0;
    virtual bool HasSubject(const std::string &name, const std::string &subjectName) = 0;
    virtual bool HasSubjectId(const std::string &name, const int &subjectId) = 0;
    virtual std::string GetSubjectName(const std::string &name, int subjectId) = 0;
    virtual int GetSubjectId(const std::string &name, const std::string &subjectName) = 0;
    virtual bool InsertObjectIDs(const std::string &name, const ObjectList &faces) = 0;
    // InsertObjectIDs of records the caller gives up: each is let go once
    // its database holds it, so that a large load never holds every record
    // beside every database. The same result; `faces` is empty afterwards.
    // Here the list is inserted whole and then freed.
    virtual bool InsertAndReleaseObjectIDs(const std::string &name, ObjectList &faces);
    // InsertAndReleaseObjectIDs of a list that arrives in batches. Here the
    // batches are kept and inserted at Finish; the sharded manager fills an
    // empty database as they arrive, so that the list is never held whole.
    virtual std::unique_ptr<StreamedInsert> BeginStreamedInsert(const std::string &name);
    virtual bool RemoveObjectIDs(const std::string &name, const ObjectList &faces) = 0;
    // InsertObjectIDs in two steps, so that its costly part can run while
    // readers still use the databases. Prepare only reads what readers read
    // (it may be called beside them, but beside no other change); Commit
    // then gives exactly what InsertObjectIDs would have, and must follow
    // with no change in between. Here Prepare keeps the batch and Commit
    // inserts it; the sharded manager builds the changed shards in Prepare.
    // With `uniqueIdsAtCommit` the records' unique ids are read at the
    // commit, so that they may be given in between (by the store that hands
    // them out); every record must then have its subject id, and nothing
    // else of the records may change.
    virtual std::unique_ptr<PreparedInsert> PrepareInsertObjectIDs(const std::string &name, const ObjectList &faces,
                                                                   bool uniqueIdsAtCommit = false);
    // False when nothing could be inserted, as InsertObjectIDs. `prepared`
    // keeps what was replaced, to be freed by the caller outside its lock.
    virtual bool CommitInsertObjectIDs(PreparedInsert &prepared);
    virtual bool QueryObjectIDs(const std::string &name, const std::vector<uint64_t> &uniqueIds, ObjectList &faces) = 0;
    virtual bool GetAllObjectIDs(const std::string &name, ObjectList &faces) = 0;
    virtual bool GetAllInstances(const std::string &name, std::vector<InstanceInfo> &instances) = 0;
    virtual bool GetInstances(const std::string &name, const std::vector<uint64_t> &uniqueIds,
                              std::vector<InstanceInfo> &instances) = 0;
    virtual bool GetUniqueIds(const std::string &name, std::vector<uint64_t> &uniqueIds) = 0;
    virtual bool GetUnassignedInstanceIds(const std::string &name, std::vector<uint64_t> &ids) = 0;
    virtual bool SearchBySimilarity(const std::string &name, const std::shared_ptr<ObjectIDs> &query,
                                    std::vector<SubjectInfo> &subjects, int topCount) = 0;
    virtual bool SearchBySubject(const std::string &name, const std::shared_ptr<ObjectIDs> &query, int topCount,
                                 std::vector<RetrievedSubjectInfo> &hits, float threshold) = 0;
    // SearchBySubject for each query at once: hits[q] and found[q] (its
    // result) are what SearchBySubject gives queries[q] alone, with the same
    // hits in the same order. This one asks SearchBySubject query by query.
    virtual void SearchBySubjects(const std::string &name, const ObjectList &queries, int topCount,
                                  std::vector<std::vector<RetrievedSubjectInfo>> &hits, std::vector<bool> &found,
                                  float threshold);
    // SearchBySubjects in two steps, so that the costly part can run before
    // a change's turn. SearchParts searches each part of `name` as it stands,
    // gives what SearchBySubjects gives now and keeps every part's answers;
    // SearchBySubjects with those answers
    // (moved out of `earlier`) searches again only the parts not held as
    // they were then, and gives what SearchBySubjects alone gives now. It
    // may follow only when nothing but CommitInsertObjectIDs (which replaces
    // the parts it changes) has changed the databases since; the queries,
    // top count and threshold must be the same. This one keeps nothing: its
    // inserts change a database in place.
    virtual void SearchParts(const std::string &name, const ObjectList &queries, int topCount, float threshold,
                             PartAnswers &answers, std::vector<std::vector<RetrievedSubjectInfo>> &hits,
                             std::vector<bool> &found);
    virtual void SearchBySubjects(const std::string &name, const ObjectList &queries, int topCount,
                                  std::vector<std::vector<RetrievedSubjectInfo>> &hits, std::vector<bool> &found,
                                  float threshold, PartAnswers &earlier);
    // Index builds a coming PrepareInsertObjectIDs of `faces` into `name`
    // would make, done ahead of it, in two steps: PlanBuildAhead reads what
    // the builds need (readers may run beside it, no change may), and
    // BuildAhead, which needs no lock of the caller's, builds and keeps the
    // indexes. `before` are batches to be inserted ahead of `faces`, one
    // after another, whose records go into the rows of the shards they
    // share with `faces`. A prepare whose database holds exactly the rows
    // of a kept index, bit for bit, takes it instead of building (the index
    // a build gives is a function of those rows); anything else builds as
    // before, so a wrong guess costs time, never a result.
    // Null: nothing worth building ahead (this one never builds ahead).
    virtual std::unique_ptr<AheadBuild> PlanBuildAhead(const std::string &name, const std::vector<ObjectList> &before,
                                                       const ObjectList &faces);
    virtual void BuildAhead(AheadBuild &plan);
    virtual bool SetConsolidated(const std::string &heldName, bool consolidated) = 0;
    virtual bool GetCenterEmbeddings(const std::string &name, const std::vector<int> &subjectIds,
                                     std::vector<std::vector<float>> &centres, std::vector<float> &variances) = 0;
    virtual int FindMostSimilarSubject(const std::string &heldName, const int &subjectId, float lowestSimilarity) = 0;
    virtual bool GetCoverage(const std::string &heldName, int subjectId, const std::vector<int> &otherSubjectIds,
                             const std::vector<float> &thresholds, std::vector<float> &coverage) = 0;
    virtual bool GetCoverage(const std::string &heldName, const std::vector<float> &embedding,
                             const std::vector<int> &subjectIds, const std::vector<float> &thresholds,
                             std::vector<float> &coverage) = 0;
    virtual float GetSimilarity(const std::string &name, uint64_t uniqueId1, uint64_t uniqueId2) = 0;
};

// "default": the sharded manager; "single": one database per name. Any
// other type throws std::invalid_argument.
std::unique_ptr<EnrollDBManagerSDK> CreateFaceDatabaseManager(const std::string &type);

}  // namespace optiva
}  // namespace qelt
