// One enrolment database held in memory: 512-float face embeddings grouped
// into subjects, searchable through an Annoy index, stored on disk as
// vxface.db (the index) and vxface.json (the metadata).
#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "qelt/optiva/vx_records.h"

namespace qelt {
namespace optiva {

inline constexpr uint32_t kEmbeddingSize = 512;
inline constexpr uint32_t kEnrollDBTrees = 20;
// Subject ids run below this one: it would leave no id for a next subject.
inline constexpr uint32_t kLastSubjectId = 0xFFFFFFFFu;

// One instance as the managers report it.
struct InstanceInfo {
    uint64_t unique_id = 0;
    uint32_t instance_id = 0;
    std::string instance_name;
    bool is_verified = false;
    bool is_ignored = false;
};

// One subject; `instance_list` is filled only when asked for.
struct SubjectInfo {
    uint32_t subject_id = 0;
    std::string subject_name;
    uint32_t num_instance = 0;
    bool is_verified = false;
    bool is_ignored = false;
    std::vector<InstanceInfo> instance_list;
};

// Counters of one database.
struct EnrollDBStatus {
    uint32_t num_subject = 0;
    uint32_t num_instance = 0;
    uint32_t num_ignored_subject = 0;
    uint32_t num_ignored_instance = 0;
    uint32_t num_embedding = 0;
    uint32_t num_empty_subject = 0;
    uint32_t num_similar_subject = 0;
};

// One subject found by a subject search.
struct RetrievedSubjectInfo {
    uint32_t subject_id = 0;
    std::string subject_name;
    uint32_t num_retrieved_instances = 0;
    uint32_t num_enrolled_instances = 1;
    float coverage = 0.0f;
    uint32_t top_k = 0;
    float top_similarity = 0.0f;
    float sum_of_similarities = 0.0f;
    std::vector<float> similarities;  // min-heap of the kept similarities

    RetrievedSubjectInfo() = default;
    RetrievedSubjectInfo(uint32_t subjectId, std::string subjectName, uint32_t enrolledInstances, uint32_t topK);

    // Counts one accepted neighbour and keeps the top_k highest similarities.
    void AddSimilarity(float similarity);

    // The ranking predicate: higher top similarity first, coverage breaking
    // some ties. It is not a strict weak ordering (on many ties both records
    // rank above each other), so it is never handed to a standard algorithm.
    bool RanksAbove(const RetrievedSubjectInfo &other) const;

    // Strict weak ordering used for every heap and sort: top similarity
    // descending (NaN last), then coverage descending, then subject id
    // ascending. Whenever RanksAbove holds one way only, this agrees with it.
    bool OutranksStrictly(const RetrievedSubjectInfo &other) const;
};

// Text form used by the search logs.
std::ostream &operator<<(std::ostream &os, const RetrievedSubjectInfo &info);
std::string ToString(const RetrievedSubjectInfo &info);

// One instance found by an instance search.
struct RetrievedInstanceInfo {
    int32_t rank = 0;
    uint32_t instance_id = 0;
    uint32_t subject_id = 0;
    std::string subject_name;
    float similarity = 0.0f;
    bool is_valid = false;
};

// Sum of a[i] * b[i] in float, in component order.
float ComputeDotProduct(const float *a, const float *b, std::size_t n);

// Monotonic clock in whole milliseconds.
uint64_t GetMonotonicMilliseconds();

// Clock-made unique id: the monotonic milliseconds, raised where needed so
// that every id of the process is strictly greater than the one before.
uint64_t NextClockUniqueId();

class EnrollIndex;

// Blocks of a shard's size taken straight from the system and given back to
// it when freed: from the general heap a freed buffer would stay resident in
// the pool of the thread that filled it, while the index that replaces it is
// allocated on another thread. Smaller blocks come from the heap.
void *AllocateBufferBlock(std::size_t bytes);
void FreeBufferBlock(void *block, std::size_t bytes) noexcept;

template <class T>
struct BufferAllocator {
    using value_type = T;
    BufferAllocator() = default;
    template <class U>
    BufferAllocator(const BufferAllocator<U> &) noexcept {}
    T *allocate(std::size_t n) {
        if (n > static_cast<std::size_t>(-1) / sizeof(T)) {
            throw std::bad_array_new_length();
        }
        return static_cast<T *>(AllocateBufferBlock(n * sizeof(T)));
    }
    void deallocate(T *block, std::size_t n) noexcept { FreeBufferBlock(block, n * sizeof(T)); }
};

template <class T, class U>
bool operator==(const BufferAllocator<T> &, const BufferAllocator<U> &) {
    return true;
}
template <class T, class U>
bool operator!=(const BufferAllocator<T> &, const BufferAllocator<U> &) {
    return false;
}

class EnrollDB {
public:
    using ClusterMap = std::map<uint32_t, std::vector<uint32_t>>;

    EnrollDB();
    ~EnrollDB();
    EnrollDB(const EnrollDB &) = delete;
    EnrollDB &operator=(const EnrollDB &) = delete;

    // ---- insertion ----
    bool Insert(uint64_t uniqueId, const std::vector<float> &embedding, const std::string &subjectName,
                const std::string &instanceName, bool verified = false);
    bool InsertIDs(const ObjectIDs &face);
    bool InsertIDs(const ObjectIDs &face, const std::string &enrollName, const std::string &instanceName);
    // InsertIDs(face) of a record with a subject id whose unique id is not
    // known yet: all but the unique id's two maps and the verified set, which
    // BindUniqueId adds later. Calls of BindUniqueId in the order of these
    // inserts leave exactly what InsertIDs would have. False, with nothing
    // inserted, for a record InsertIDs refuses or one without a subject id.
    bool InsertIDsUnbound(const ObjectIDs &face, uint32_t &instanceId);
    void BindUniqueId(uint32_t instanceId, uint64_t uniqueId, bool verified);
    bool InsertEmbedding(uint64_t uniqueId, const std::vector<float> &embedding);
    bool AssignInstanceName(const std::string &instanceName, uint32_t instanceId);
    bool CreateSubject(const std::string &subjectName);
    bool AssignInstanceToSubject(uint32_t subjectId, uint32_t instanceId);
    bool SetVerified(uint64_t uniqueId, bool verified);

    // ---- embedding state ----
    bool Consolidate();
    bool UnConsolidate();
    // A copy to change aside while this one is still read: the same content
    // in the state UnConsolidate leaves (embeddings in the buffer, no index).
    // The buffer is allocated once with room for `instances` embeddings (at
    // least this database's), so the inserts that follow do not move it.
    std::unique_ptr<EnrollDB> CopyUnConsolidated(uint32_t instances = 0) const;
    // This database's embeddings in instance order, appended to `rows`.
    void AppendRows(std::vector<float, BufferAllocator<float>> &rows) const;
    // The index Consolidate builds from `count` rows of `data` with `trees`
    // trees, built aside; null when the build fails.
    static std::unique_ptr<EnrollIndex> BuildIndexOf(const float *data, std::size_t count, uint32_t trees);
    uint32_t GetTreeCount() const { return num_trees; }
    // Consolidate with `built` instead of building, when it holds exactly
    // the rows this database would build from, bit for bit (an index made by
    // BuildIndexOf of them is the one a build gives). False, with nothing
    // changed and `built` left to the caller, when they differ.
    bool ConsolidateWith(std::unique_ptr<EnrollIndex> &built);
    bool CopyDatabaseToBuffer();
    bool CopyBufferToDatabase();
    bool ClearBuffer();
    bool ClearMaps();
    bool ClearData();
    bool Reset();
    // Makes room for `count` instances in all, so that a batch of inserts
    // (and the next consolidation) does not grow its storage step by step.
    // Without `uniqueIdMaps` the unique id's two maps are left for
    // ReserveUniqueIds, called where BindUniqueId calls go (the buckets, and
    // so the maps' order, depend on when room is made between inserts).
    bool ReserveInstances(uint32_t count, bool uniqueIdMaps = true);
    void ReserveUniqueIds(uint32_t count);
    bool IsConsolidated() const { return is_consolidated; }
    // A number no other database object of this process had or will have,
    // so that a held database replaced by another one is told apart from it
    // even at the same address. Changes made in place keep it.
    uint64_t Stamp() const { return stamp; }
    // An access database's subject names are tokens: its logs mask them.
    void SetSubjectNamesSecret(bool secret) { subject_names_secret = secret; }
    bool IsMetadataChanged() const { return metadata_changed; }
    bool IsEmbeddingsChanged() const { return embeddings_changed; }
    uint32_t GetNextInstanceId() const { return next_instance_id; }
    uint32_t GetNextSubjectId() const { return next_subject_id; }
    const std::string &GetEmbeddingPath() const { return embedding_path; }
    const std::string &GetMetadataPath() const { return metadata_path; }

    // ---- lookups and counters ----
    uint32_t GetInstanceCount() const;
    uint32_t GetSubjectCount() const;
    bool HasSubject(const std::string &subjectName) const;
    bool HasSubjectId(uint32_t subjectId) const;
    uint32_t GetSubjectId(const std::string &subjectName) const;  // throws std::out_of_range
    const std::string &GetSubjectName(uint32_t subjectId) const;  // throws std::out_of_range
    std::vector<uint32_t> GetSubjectIds() const;
    std::vector<std::string> GetSubjectNames() const;
    std::unordered_set<uint32_t> GetSubjectInstanceSet(uint32_t subjectId) const;
    std::vector<uint32_t> GetSubjectInstanceIds(uint32_t subjectId) const;
    std::vector<uint32_t> GetSubjectInstanceIdsByName(const std::string &subjectName) const;
    uint32_t GetSubjectInstanceCount(uint32_t subjectId) const;
    uint32_t GetEmptySubjectCount() const;
    bool IsInstanceEnrolled(uint32_t instanceId) const;
    uint32_t GetSubjectIdOfInstance(uint32_t instanceId) const;  // throws std::out_of_range
    std::vector<uint32_t> GetUnassignedInstanceIds() const;
    bool IsInstanceNotIgnored(uint32_t instanceId) const;
    std::vector<uint32_t> GetIgnoredInstanceIds() const;
    bool HasInstanceName(uint32_t instanceId) const;
    const std::string &GetInstanceName(uint32_t instanceId) const;  // throws std::out_of_range
    uint64_t GetUniqueId(uint32_t instanceId) const;                // throws std::out_of_range
    std::vector<uint64_t> GetUniqueIds(const std::vector<uint32_t> &instanceIds) const;
    std::vector<uint64_t> GetAllUniqueIds() const;
    bool HasUniqueId(uint64_t uniqueId) const;
    bool ContainsUniqueId(uint64_t uniqueId) const;
    uint32_t GetInstanceId(uint64_t uniqueId) const;  // throws std::out_of_range
    bool IsVerified(uint64_t uniqueId) const;
    bool IsRemovedSetEmpty() const;
    bool GetEmbedding(uint32_t instanceId, std::vector<float> &out) const;
    bool IsSubjectActive(uint32_t subjectId) const;
    bool IsSubjectNameActive(const std::string &subjectName) const;
    std::vector<std::string> GetInactiveSubjectNames() const;
    InstanceInfo GetInstanceInfo(uint32_t instanceId) const;
    SubjectInfo GetSubjectInfo(uint32_t subjectId, bool withInstances) const;
    EnrollDBStatus GetStatus() const;

    // ---- similarity search ----
    float GetSimilarity(uint32_t a, uint32_t b, float offset) const;  // throws std::out_of_range
    float GetSubjectSimilarity(uint32_t s, uint32_t t, float offset) const;
    bool SearchIndex(const std::vector<float> &query, uint32_t n, std::vector<float> &similarities,
                     std::vector<uint32_t> &instanceIds, float offset) const;
    bool SearchBuffer(const std::vector<float> &query, uint32_t n, std::vector<float> &similarities,
                      std::vector<uint32_t> &instanceIds, float offset) const;
    bool SearchNeighbours(const std::vector<float> &query, uint32_t n, std::vector<float> &similarities,
                          std::vector<uint32_t> &instanceIds) const;
    bool SearchSubjects(const std::shared_ptr<ObjectIDs> &query, uint32_t k, std::vector<RetrievedSubjectInfo> &out,
                        float threshold) const;
    // SearchSubjects of queries[q] for each q of `which` into out[q] and
    // ok[q], each exactly what SearchSubjects gives; the index is searched
    // for all of them together.
    void SearchSubjectsMany(const std::vector<std::shared_ptr<ObjectIDs>> &queries, const std::vector<std::size_t> &which,
                            uint32_t k, std::vector<std::vector<RetrievedSubjectInfo>> &out, std::vector<char> &ok,
                            float threshold) const;
    bool SearchInstances(const ObjectIDs &query, uint32_t n, std::vector<RetrievedInstanceInfo> &out,
                         float threshold) const;
    std::vector<float> GetCenterEmbedding(uint32_t subjectId) const;
    ClusterMap ClusterInstances(const std::vector<uint32_t> &instanceIds, float threshold) const;
    ClusterMap ClusterUnassignedInstances(float threshold) const;
    ClusterMap ClusterSubjectInstances(uint32_t subjectId, float threshold) const;

    // Read-only view of instance i's 512 floats (valid until the next
    // change of the embeddings); nullptr when i is not below the count.
    const float *EmbeddingData(uint32_t instanceId) const;

    // ---- files ----
    bool LoadDB(const std::string &directory);
    bool LoadEmbeddingData(const std::string &path);
    bool LoadMetaData(const std::string &path);
    bool FastMoveTops();
    bool SaveEmbeddingData(const std::string &path);
    bool SaveMetaData(const std::string &path);
    // Writes both files into `directory`, made when missing; a file that
    // cannot be written keeps its previous content (LastSaveError says why).
    bool ExportDB(const std::string &directory);
    bool Update();
    // What the last ExportDB or Update could not write, or a save that
    // failed since, as "<path>: <what failed>: <system's reason>"; empty
    // when they wrote everything.
    const std::string &LastSaveError() const { return save_error; }
    bool Append(const EnrollDB &other, bool force);

    // ---- editing ----
    bool RenameSubject(const std::string &oldName, const std::string &newName);
    bool AssignInstancesToSubject(uint32_t subjectId, const std::vector<uint32_t> &instanceIds);
    bool CreateSubjectWithInstances(const std::string &subjectName, const std::vector<uint32_t> &instanceIds);
    bool EraseSubject(uint32_t subjectId);
    bool DetachSubjectInstances(uint32_t subjectId);
    bool RemoveSubject(uint32_t subjectId);
    bool RemoveSubjectByName(const std::string &subjectName);
    bool IgnoreInstance(uint32_t instanceId);
    bool MarkInstanceRemoved(uint32_t instanceId);
    bool RemoveInstance(uint32_t instanceId);
    // A subject left without active instances gives up a name that an active
    // subject shares, as a restart would.
    void ReleaseNameIfInactive(uint32_t subjectId);
    bool PurgeRemovedInstances();

    // The persisted containers of the metadata file plus the ones derived
    // from them; loaded as a whole so that a failed load changes nothing.
    struct Metadata {
        std::unordered_set<uint32_t> enrolled_subject_ids;
        std::unordered_map<uint32_t, std::unordered_set<uint32_t>> subject_relation_map;
        std::unordered_map<uint32_t, uint64_t> instance_id_to_unique_id;
        std::unordered_map<uint32_t, std::string> instance_id_to_name;
        std::unordered_map<uint32_t, uint32_t> instance_id_to_subject_id;
        std::unordered_set<uint32_t> ignored_instance_ids;
        std::unordered_set<uint32_t> ignored_subject_ids;
        std::unordered_map<uint32_t, std::string> subject_id_to_name;
        std::unordered_set<uint64_t> verified_unique_ids;
        // derived
        std::unordered_map<std::string, uint32_t> subject_name_to_id;
        std::unordered_map<uint64_t, uint32_t> unique_id_to_instance_id;
    };

    // Both files of a directory, read and checked but not yet in use.
    struct StagedFiles {
        StagedFiles();
        ~StagedFiles();
        StagedFiles(StagedFiles &&) noexcept;
        StagedFiles &operator=(StagedFiles &&) noexcept;
        std::unique_ptr<EnrollIndex> index;
        Metadata meta;
        std::string index_path;
        std::string metadata_path;
    };
    // LoadDB in two steps, for callers that replace several databases all
    // or none: StageDB reads and checks the files without changing
    // anything, CommitStaged makes them the content.
    bool StageDB(const std::string &directory, StagedFiles &staged) const;
    void CommitStaged(StagedFiles &&staged);

    // Which subject a name finds when several subjects are named so: an
    // active one before one without active instances, then the higher id,
    // which is what loading the same rows in subject-id order leaves.
    static bool FindsBefore(const Metadata &meta, uint32_t candidate, uint32_t current);
    static bool IsSubjectActiveIn(const Metadata &meta, uint32_t subjectId);

private:
    // Gives `name` to `subjectId` unless another subject named so finds first.
    void ClaimName(uint32_t subjectId, const std::string &name);
    // After `subjectId` lost `name` or its active instances: the name finds
    // whichever subject still named so finds first, or nothing.
    void ResolveName(uint32_t subjectId, const std::string &name);
    // A subject name as this database's logs show it.
    std::string LoggedName(const std::string &subjectName) const;
    bool CheckEmbeddingSize(std::size_t size, const char *operation) const;
    bool RefuseWhenConsolidated() const;
    // Enrolled, ignored or owning instances: never given to a new subject.
    bool IsSubjectIdHeld(uint32_t subjectId) const;
    uint64_t NewUniqueId() const;
    void ClearIndex();
    bool BuildIndexFromBuffer();
    // Keeps the first failure of an export or update for LastSaveError.
    void NoteSaveError(const std::string &path, const std::string &reason);
    bool CommitLoadedIndex(std::unique_ptr<EnrollIndex> index, const std::string &path);
    void CommitMetadata(Metadata &&meta, const std::string &path);
    void SearchIndexInto(const float *query, uint32_t n, std::vector<float> &similarities,
                         std::vector<uint32_t> &instanceIds, float offset) const;
    // Neighbours a subject search of the top `k` retrieves.
    uint64_t SubjectNeighbours(uint32_t k) const;
    // The ranked subjects of the first `wanted` neighbours found.
    void SubjectsFromNeighbours(uint64_t wanted, const std::vector<float> &similarities,
                                const std::vector<uint32_t> &instanceIds, uint32_t k,
                                std::vector<RetrievedSubjectInfo> &out, float threshold) const;
    void SearchBufferInto(const float *query, uint32_t n, std::vector<float> &similarities,
                          std::vector<uint32_t> &instanceIds, float offset) const;

    const uint64_t stamp;
    uint32_t num_trees = kEnrollDBTrees;
    std::string embedding_path;
    std::string metadata_path;
    std::string save_error;
    bool is_consolidated = false;
    bool subject_names_secret = false;
    bool metadata_changed = false;
    bool embeddings_changed = false;
    uint32_t next_instance_id = 0;
    std::unique_ptr<EnrollIndex> index;
    std::vector<float, BufferAllocator<float>> embedding_buffer;  // row i: floats [i * 512, (i + 1) * 512)
    std::unordered_set<uint32_t> removed_instance_ids;
    uint32_t next_subject_id = 0;
    Metadata meta;
};

}  // namespace optiva
}  // namespace qelt
