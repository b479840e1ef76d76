// The two enrolment-database managers behind EnrollDBManagerSDK.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "qelt/optiva/enroll_db_manager.h"
#include "qelt/optiva/search_pool.h"

namespace qelt {
namespace optiva {

// Removes a directory and everything below it without following symbolic
// links (a link is removed, never what it points to) and without entering
// another mount: a directory that is one is left with what lies on the way
// to it, and the removal fails with EXDEV. 0 on success, -1 on failure
// (errno says why).
int RemoveDirectoryTree(const std::string &path);

// Writes the files of `db`, a database new to `directory`, there. When they
// cannot be written, no database file is left in the directory: what an
// earlier database left there, or half of this one's, would otherwise be
// read as this database.
bool ExportNewDB(EnrollDB &db, const std::string &directory);

// A database name becomes a directory under the enrolment root: it must be
// one non-empty path component ("." and ".." excluded, no "/" or NUL).
bool IsSafeDatabaseName(const std::string &name);

// State and operations shared by both managers: the held databases with
// their registered directories, and the operations on one held database.
class EnrollDBManagerBase : public EnrollDBManagerSDK {
public:
    bool SetRootDir(const std::string &rootDir) override;
    bool RegisterDB(const std::string &heldName, const std::string &directory) override;
    bool HasEnrollDB(const std::string &heldName) override;
    bool GetDBNames(std::vector<std::string> &names) override;
    bool Cluster(const std::string &heldName, std::vector<std::vector<uint64_t>> &clusters) override;
    bool CreateSubjects(const std::string &heldName, const std::vector<std::string> &subjectNames,
                        SubjectMap &created) override;
    bool MoveInstancesToSubjects(const std::string &heldName,
                                 const std::unordered_map<std::string, std::vector<uint64_t>> &moves,
                                 SubjectMap &created, SubjectMap &updated) override;
    bool MergeDB(const std::string &destination, const std::string &source) override;
    bool RemoveSubjects(const std::string &heldName, const std::vector<std::string> &subjectNames,
                        SubjectMap &removed) override;
    bool SetConsolidated(const std::string &heldName, bool consolidated) override;

protected:
    EnrollDB *Held(const std::string &heldName) const;
    // Resets and frees the database and removes its directory under the root.
    bool DeleteHeld(const std::string &heldName);
    // Resets and frees the database, leaving its directory.
    bool ForgetHeld(const std::string &heldName);
    bool ClusterUnregisteredWith(const std::string &heldName, std::atomic<uint32_t> &counter);
    // The checks CreateDB makes before a name becomes a directory.
    bool CanCreate(const std::string &name) const;
    // Holds the database of `directory` under `heldName`, which is not held:
    // loaded when the directory has database files, else registered empty.
    bool LoadOrRegister(const std::string &heldName, const std::string &directory, std::string &reason);

    // Operations on one database that both managers fan out.
    static std::shared_ptr<ObjectIDs> MakeObjectIDs(const EnrollDB &db, uint32_t instanceId);
    static void RemoveFaces(EnrollDB &db, const std::string &heldName, const ObjectList &faces);
    static void AppendSubjectsBySimilarity(const EnrollDB &db, const std::shared_ptr<ObjectIDs> &query, int topCount,
                                           std::vector<SubjectInfo> &subjects);
    static bool QueryHasEmbedding(const std::shared_ptr<ObjectIDs> &query);

    std::string root_dir;
    std::unordered_map<std::string, std::unique_ptr<EnrollDB>> held_dbs;
    std::unordered_map<std::string, std::string> registered_paths;
};

// One database per name.
class EnrollDBManagerSingle : public EnrollDBManagerBase {
public:
    EnrollDBManagerSingle() = default;
    ~EnrollDBManagerSingle() override;

    bool DeleteAllDB() override;
    bool ReleaseDB(const std::string &name) override;
    bool HasDB(const std::string &name) override;
    bool CreateDB(const std::string &name) override;
    bool LoadOrCreateDB(const std::string &name, std::string &reason) override;
    bool UpdateDB(const std::string &name) override;
    std::string WriteError(const std::string &name) override;
    bool ReloadDB(const std::string &name) override;
    bool DeleteDB(const std::string &name) override;
    bool ForgetDB(const std::string &name) override;
    bool ClusterUnregistered(const std::string &heldName) override;
    bool AssignSubjectNames(const std::string &name, const std::unordered_map<std::string, std::string> &renames,
                            SubjectMap &renamed) override;
    bool GetAllSubjects(const std::string &name, SubjectMap &subjects, bool withInstances) override;
    bool GetSubjectById(const std::string &name, int subjectId, SubjectMap &subjects) override;
    bool GetSubjectByName(const std::string &name, const std::string &subjectName, SubjectMap &subjects) override;
    bool GetDBStatus(const std::string &name, EnrollDBStatus &status) override;
    bool HasSubject(const std::string &name, const std::string &subjectName) override;
    bool HasSubjectId(const std::string &name, const int &subjectId) override;
    std::string GetSubjectName(const std::string &name, int subjectId) override;
    int GetSubjectId(const std::string &name, const std::string &subjectName) override;
    bool InsertObjectIDs(const std::string &name, const ObjectList &faces) override;
    bool InsertAndReleaseObjectIDs(const std::string &name, ObjectList &faces) override;
    bool RemoveObjectIDs(const std::string &name, const ObjectList &faces) override;
    bool QueryObjectIDs(const std::string &name, const std::vector<uint64_t> &uniqueIds, ObjectList &faces) override;
    bool GetAllObjectIDs(const std::string &name, ObjectList &faces) override;
    bool GetAllInstances(const std::string &name, std::vector<InstanceInfo> &instances) override;
    bool GetInstances(const std::string &name, const std::vector<uint64_t> &uniqueIds,
                      std::vector<InstanceInfo> &instances) override;
    bool GetUniqueIds(const std::string &name, std::vector<uint64_t> &uniqueIds) override;
    bool GetUnassignedInstanceIds(const std::string &name, std::vector<uint64_t> &ids) override;
    bool SearchBySimilarity(const std::string &name, const std::shared_ptr<ObjectIDs> &query,
                            std::vector<SubjectInfo> &subjects, int topCount) override;
    bool SearchBySubject(const std::string &name, const std::shared_ptr<ObjectIDs> &query, int topCount,
                         std::vector<RetrievedSubjectInfo> &hits, float threshold) override;
    bool GetCenterEmbeddings(const std::string &name, const std::vector<int> &subjectIds,
                             std::vector<std::vector<float>> &centres, std::vector<float> &variances) override;
    int FindMostSimilarSubject(const std::string &heldName, const int &subjectId, float lowestSimilarity) override;
    bool GetCoverage(const std::string &heldName, int subjectId, const std::vector<int> &otherSubjectIds,
                     const std::vector<float> &thresholds, std::vector<float> &coverage) override;
    bool GetCoverage(const std::string &heldName, const std::vector<float> &embedding,
                     const std::vector<int> &subjectIds, const std::vector<float> &thresholds,
                     std::vector<float> &coverage) override;
    float GetSimilarity(const std::string &name, uint64_t uniqueId1, uint64_t uniqueId2) override;

    // Mean similarity (1 + dot product) of the embeddings to the centre; 1
    // for no embeddings.
    float GetVariance(const std::vector<std::vector<float>> &embeddings, const std::vector<float> &centre) const;

private:
    bool InsertInPlace(const std::string &name, const ObjectList &faces, ObjectList *release);
};

// A logical database L spread over shards held as L1, L2, ...; new subjects
// fill the last shard up to 3,000 instances.
class EnrollDBManager : public EnrollDBManagerBase {
public:
    static constexpr uint32_t kShardCapacity = 3000;
    static constexpr uint32_t kShardOverflow = 39;

    EnrollDBManager();
    ~EnrollDBManager() override;

    bool DeleteAllDB() override;
    bool ReleaseDB(const std::string &name) override;
    bool HasDB(const std::string &name) override;
    bool CreateDB(const std::string &name) override;
    // Shard 1 of a name without shards, from the directory root/name1.
    bool LoadOrCreateDB(const std::string &name, std::string &reason) override;
    bool UpdateDB(const std::string &name) override;
    std::string WriteError(const std::string &name) override;
    bool ReloadDB(const std::string &name) override;
    bool DeleteDB(const std::string &name) override;
    bool ForgetDB(const std::string &name) override;
    bool ClusterUnregistered(const std::string &heldName) override;
    bool AssignSubjectNames(const std::string &name, const std::unordered_map<std::string, std::string> &renames,
                            SubjectMap &renamed) override;
    bool GetAllSubjects(const std::string &name, SubjectMap &subjects, bool withInstances) override;
    bool GetSubjectById(const std::string &name, int subjectId, SubjectMap &subjects) override;
    bool GetSubjectByName(const std::string &name, const std::string &subjectName, SubjectMap &subjects) override;
    bool GetDBStatus(const std::string &name, EnrollDBStatus &status) override;
    bool HasSubject(const std::string &name, const std::string &subjectName) override;
    bool HasSubjectId(const std::string &name, const int &subjectId) override;
    std::string GetSubjectName(const std::string &name, int subjectId) override;
    int GetSubjectId(const std::string &name, const std::string &subjectName) override;
    bool InsertObjectIDs(const std::string &name, const ObjectList &faces) override;
    bool InsertAndReleaseObjectIDs(const std::string &name, ObjectList &faces) override;
    std::unique_ptr<StreamedInsert> BeginStreamedInsert(const std::string &name) override;
    // Prepare copies every shard the batch changes (and every shard still
    // without an index), inserts and builds the indexes in the copies, and
    // makes the new shards with their directories; Commit swaps them in.
    std::unique_ptr<PreparedInsert> PrepareInsertObjectIDs(const std::string &name, const ObjectList &faces,
                                                           bool uniqueIdsAtCommit = false) override;
    bool CommitInsertObjectIDs(PreparedInsert &prepared) override;
    bool RemoveObjectIDs(const std::string &name, const ObjectList &faces) override;
    bool QueryObjectIDs(const std::string &name, const std::vector<uint64_t> &uniqueIds, ObjectList &faces) override;
    bool GetAllObjectIDs(const std::string &name, ObjectList &faces) override;
    bool GetAllInstances(const std::string &name, std::vector<InstanceInfo> &instances) override;
    bool GetInstances(const std::string &name, const std::vector<uint64_t> &uniqueIds,
                      std::vector<InstanceInfo> &instances) override;
    bool GetUniqueIds(const std::string &name, std::vector<uint64_t> &uniqueIds) override;
    bool GetUnassignedInstanceIds(const std::string &name, std::vector<uint64_t> &ids) override;
    bool SearchBySimilarity(const std::string &name, const std::shared_ptr<ObjectIDs> &query,
                            std::vector<SubjectInfo> &subjects, int topCount) override;
    bool SearchBySubject(const std::string &name, const std::shared_ptr<ObjectIDs> &query, int topCount,
                         std::vector<RetrievedSubjectInfo> &hits, float threshold) override;
    // Shard by shard, each shard searched for a block of queries at a time,
    // so its vectors stay in cache across them (enroll_db_search_batch.cpp).
    void SearchBySubjects(const std::string &name, const ObjectList &queries, int topCount,
                          std::vector<std::vector<RetrievedSubjectInfo>> &hits, std::vector<bool> &found,
                          float threshold) override;
    // Keeps each shard's answers: a commit replaces the shards it changes.
    void SearchParts(const std::string &name, const ObjectList &queries, int topCount, float threshold,
                     PartAnswers &answers, std::vector<std::vector<RetrievedSubjectInfo>> &hits,
                     std::vector<bool> &found) override;
    void SearchBySubjects(const std::string &name, const ObjectList &queries, int topCount,
                          std::vector<std::vector<RetrievedSubjectInfo>> &hits, std::vector<bool> &found,
                          float threshold, PartAnswers &earlier) override;
    // Plans each shard `faces` would grow, with the records the batches
    // placed as PlaceFaces places them: a subject's records go to the shard
    // holding it (or that an earlier batch gave it), new subjects to the
    // last shard. A last shard that would fill up is not planned.
    std::unique_ptr<AheadBuild> PlanBuildAhead(const std::string &name, const std::vector<ObjectList> &before,
                                               const ObjectList &faces) override;
    void BuildAhead(AheadBuild &plan) override;
    // Indexes built ahead and not taken yet (at most kBuiltAheadKept).
    std::size_t KeptBuiltAhead();
    bool GetCenterEmbeddings(const std::string &name, const std::vector<int> &subjectIds,
                             std::vector<std::vector<float>> &centres, std::vector<float> &variances) override;
    int FindMostSimilarSubject(const std::string &heldName, const int &subjectId, float lowestSimilarity) override;
    bool GetCoverage(const std::string &heldName, int subjectId, const std::vector<int> &otherSubjectIds,
                     const std::vector<float> &thresholds, std::vector<float> &coverage) override;
    bool GetCoverage(const std::string &heldName, const std::vector<float> &embedding,
                     const std::vector<int> &subjectIds, const std::vector<float> &thresholds,
                     std::vector<float> &coverage) override;
    float GetSimilarity(const std::string &name, uint64_t uniqueId1, uint64_t uniqueId2) override;

    // Length-weighted mean similarity of the embeddings to the centre; 0 for
    // fewer than two embeddings.
    float GetVariance(const std::vector<std::vector<float>> &embeddings, const std::vector<float> &centre) const;

    // The number of shards of a logical name; an unknown name is entered
    // with 0, so that HasDB of it is true from then on.
    uint32_t GetShardCount(const std::string &name) const;

    // The pool the shards of one search run on; the process's shared pool
    // unless set. The pool must outlive the manager's searches.
    void SetSearchPool(SearchPool &pool) { search_pool = &pool; }

private:
    using Shard = std::pair<std::string, EnrollDB *>;

    static std::string ShardName(const std::string &name, uint32_t shard);
    // The held shards 1 ... N in order, or nothing when the last is missing.
    std::vector<Shard> Shards(const std::string &name) const;
    // Registers shard N + 1 and returns its name.
    std::string AddShard(const std::string &name);
    // Raises the name's shard count by one and returns it.
    uint32_t AddShardCount(const std::string &name);
    // InsertObjectIDs; with `release` (the list `faces` itself) each record
    // is let go once its shard holds it.
    bool InsertInPlace(const std::string &name, const ObjectList &faces, ObjectList *release);
    // Which queries a shard can search (an embedding of the right size).
    static std::vector<char> Searchable(const ObjectList &queries);
    // Searches, on the pool, shard i for every query into answers[i], for
    // each shard whose answers are still empty.
    void SearchShards(const std::vector<Shard> &shards, const ObjectList &queries, const std::vector<char> &searchable,
                      int topCount, float threshold, std::vector<PartAnswers::Part> &answers);
    // The hits of each searchable query from the shards' answers, as
    // SearchBySubject takes them; `keep` copies the winning answers instead
    // of moving them out.
    void MergeShards(const std::vector<Shard> &shards, std::vector<PartAnswers::Part> &answers,
                     const std::vector<char> &searchable, bool keep,
                     std::vector<std::vector<RetrievedSubjectInfo>> &hits, std::vector<bool> &found);

    // Consolidates each database that has no index, on the pool, taking an
    // index built ahead for exactly its rows where one is kept.
    void ConsolidateTakingAhead(const std::vector<Shard> &dbs);
    // Moves a kept index of shard `heldName` with exactly `db`'s rows into
    // it, forgetting the shard's older ones; false when none is kept.
    bool TakeBuiltAhead(const std::string &heldName, EnrollDB &db);

    // Indexes built ahead (BuildAhead), the oldest first; a few at most.
    struct BuiltAhead {
        std::string held_name;
        std::unique_ptr<EnrollIndex> index;
    };
    static constexpr std::size_t kBuiltAheadKept = 8;
    // Workers beside the callers for the builds ahead of all managers.
    static constexpr std::size_t kAheadBuildThreads = 3;
    std::mutex built_ahead_lock;  // guards built_ahead
    std::deque<BuiltAhead> built_ahead;

    // Guards shard_counts only: searches run on several threads at once,
    // and every lookup may enter a name.
    mutable std::mutex shard_counts_lock;
    mutable std::unordered_map<std::string, uint32_t> shard_counts;
    SearchPool *search_pool;
};

}  // namespace optiva
}  // namespace qelt
