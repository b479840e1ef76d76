// Enrolment store: containers, insertion, the two embedding states and the
// lookups.
#include "qelt/optiva/enroll_db.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <stdexcept>

#include <sys/mman.h>

#include "enroll_index.h"
#include "qelt/common/logging.h"

namespace qelt {
namespace optiva {

// Milliseconds on the monotonic clock: whole seconds times 1000 plus nanoseconds divided by a
// million. For example, 5 s and 250000000 ns give 5250.
uint64_t GetMonotonicMilliseconds() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

// Hands out strictly increasing ids, shared by every thread and every database. Each id is the
// current millisecond count, or one past the last id when the clock has not moved on. For example,
// two calls within millisecond 5250 give 5250 and then 5251, and a third call at millisecond 5251
// gives 5252.
uint64_t NextClockUniqueId() {
    static std::atomic<uint64_t> last{0};
    const uint64_t now = GetMonotonicMilliseconds();
    uint64_t previous = last.load(std::memory_order_relaxed);
    uint64_t next;
    // If another thread stores an id between the load and the exchange, the exchange fails and
    // refreshes `previous`. `next` is then recomputed from the newer value, so no id is handed out
    // twice.
    do {
        next = std::max(now, previous + 1);
    } while (!last.compare_exchange_weak(previous, next, std::memory_order_relaxed));
    return next;
}

namespace {

// Process-wide counter starting at 1 that gives each EnrollDB its own stamp. Relaxed order is
// enough because only the uniqueness of each value matters.
uint64_t NextStamp() {
    static std::atomic<uint64_t> next{1};
    return next.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

// A new database starts unconsolidated: embeddings go to the buffer, and the index it owns stays
// empty until Consolidate.
EnrollDB::EnrollDB() : stamp(NextStamp()), index(std::make_unique<EnrollIndex>()) {}

// ClearData empties the maps, the buffer and the index before the members themselves are
// destroyed.
EnrollDB::~EnrollDB() { ClearData(); }

// Only exactly kEmbeddingSize floats pass. Any other size, zero included, is logged with the
// caller's operation name and refused.
bool EnrollDB::CheckEmbeddingSize(std::size_t size, const char *operation) const {
    if (size == kEmbeddingSize) {
        return true;
    }
    VX_LOG_ERROR("{}: embedding of {} floats refused, {} expected", operation, size, kEmbeddingSize);
    return false;
}

// Returns true, meaning refuse, once consolidated. At that point the embeddings live in the index
// and the buffer is empty, so an append would no longer line up with instance ids. Callers check
// this before touching any map, so a refused call changes nothing.
bool EnrollDB::RefuseWhenConsolidated() const {
    if (is_consolidated) {
        VX_LOG_WARN("database was consolidated, insert operations are forbidden");
        return true;
    }
    return false;
}

// Keeps drawing clock ids until one is not yet a key of the unique-id map. Both checks read that
// same map (see ContainsUniqueId).
uint64_t EnrollDB::NewUniqueId() const {
    uint64_t id = NextClockUniqueId();
    // The monotonic clock starts again at boot, so ids loaded from files of
    // an earlier boot can lie ahead of it.
    while (HasUniqueId(id) || ContainsUniqueId(id)) {
        id = NextClockUniqueId();
    }
    return id;
}

// A shard's buffer is megabytes; rows of a few faces stay on the heap.
constexpr std::size_t kSystemBlockBytes = std::size_t(1) << 20;

// Requests of 1 MiB or more get private anonymous pages from mmap; smaller ones come from operator
// new. A failed mapping throws std::bad_alloc, as operator new would, so callers see one failure
// mode for both paths.
void *AllocateBufferBlock(std::size_t bytes) {
    if (bytes < kSystemBlockBytes) {
        return ::operator new(bytes);
    }
    void *block = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (block == MAP_FAILED) {
        throw std::bad_alloc();
    }
    return block;
}

// The byte count alone picks how the block is released. It must therefore equal the count given to
// AllocateBufferBlock: a size on the other side of the 1 MiB line would release the block with the
// wrong call.
void FreeBufferBlock(void *block, std::size_t bytes) noexcept {
    if (bytes < kSystemBlockBytes) {
        ::operator delete(block);
    } else {
        ::munmap(block, bytes);
    }
}

// ---------------------------------------------------------------- insertion

bool EnrollDB::Insert(uint64_t uniqueId, const std::vector<float> &embedding, const std::string &subjectName,
                      const std::string &instanceName, bool verified) {
    // Both checks come before any map is touched, so a refused insert leaves the database
    // unchanged.
    if (RefuseWhenConsolidated() || !CheckEmbeddingSize(embedding.size(), "Insert")) {
        return false;
    }
    // An unknown name gets a fresh subject id. CreateSubject fails only when the name is already
    // mapped or no id is left.
    if (!HasSubject(subjectName) && !CreateSubject(subjectName)) {
        return false;
    }
    // The instance id is read before InsertEmbedding, which is the step that advances
    // next_instance_id. The subject and name maps are keyed by this id first, then the embedding
    // lands at that same row. SetVerified comes last because it needs the unique id mapped by
    // InsertEmbedding.
    const uint32_t instanceId = next_instance_id;
    const uint32_t subjectId = GetSubjectId(subjectName);
    AssignInstanceToSubject(subjectId, instanceId);
    AssignInstanceName(instanceName, instanceId);
    InsertEmbedding(uniqueId, embedding);
    SetVerified(uniqueId, verified);
    return true;
}

// A record whose subject_id is -1 goes through the name-based Insert with its own uid, flagged
// unverified. Any other record keeps its subject id and is bound to its uid afterwards.
bool EnrollDB::InsertIDs(const ObjectIDs &face) {
    if (RefuseWhenConsolidated() || !CheckEmbeddingSize(face.embed.size(), "InsertIDs")) {
        return false;
    }
    if (face.subject_id == -1) {
        return Insert(face.uid, face.embed, face.subject_name, face.instance_name, false);
    }
    // InsertIDsUnbound fills this with the row its embedding took.
    uint32_t instanceId = 0;
    InsertIDsUnbound(face, instanceId);
    BindUniqueId(instanceId, face.uid, face.is_verified);
    return true;
}

// Adds a record under the subject id it carries, leaving both unique-id maps alone; the caller
// binds the uid later through BindUniqueId. instanceId is set to the row the embedding takes,
// which is next_instance_id before the increment below.
bool EnrollDB::InsertIDsUnbound(const ObjectIDs &face, uint32_t &instanceId) {
    if (RefuseWhenConsolidated() || !CheckEmbeddingSize(face.embed.size(), "InsertIDs")) {
        return false;
    }
    if (face.subject_id == -1) {
        VX_LOG_ERROR("InsertIDsUnbound: a record without a subject id");
        return false;
    }
    const auto subjectId = static_cast<uint32_t>(face.subject_id);
    instanceId = next_instance_id;
    // A record without a subject name is named by its id in decimal; for example, subject 42
    // becomes "42".
    const std::string name = face.subject_name.empty() ? std::to_string(face.subject_id) : face.subject_name;
    // The id is inserted directly, so next_subject_id may lag behind it. CreateSubject skips held
    // ids for that reason.
    meta.enrolled_subject_ids.insert(subjectId);
    // A new name renames the subject: its earlier name no longer finds it,
    // but still finds another subject named so, as after a reload.
    const auto earlier = meta.subject_id_to_name.find(subjectId);
    std::string released;
    if (earlier != meta.subject_id_to_name.end() && earlier->second != name) {
        released = earlier->second;
    }
    meta.subject_id_to_name[subjectId] = name;
    metadata_changed = true;
    AssignInstanceToSubject(subjectId, instanceId);
    AssignInstanceName(face.instance_name, instanceId);
    // InsertEmbedding without the unique id's maps.
    embedding_buffer.insert(embedding_buffer.end(), face.embed.begin(), face.embed.end());
    ++next_instance_id;
    embeddings_changed = true;
    // The id-to-name map already holds the new name, so ClaimName's holder check sees current
    // names. ResolveName then points the released name at whichever remaining subject still
    // carries it, or drops it.
    ClaimName(subjectId, name);
    if (!released.empty()) {
        ResolveName(subjectId, released);
    }
    return true;
}

// Active means enrolled, not ignored, and holding at least one instance that is not ignored. A
// subject with no instances, or with all of them ignored, is inactive.
bool EnrollDB::IsSubjectActiveIn(const Metadata &meta, uint32_t subjectId) {
    if (meta.enrolled_subject_ids.count(subjectId) == 0 || meta.ignored_subject_ids.count(subjectId) != 0) {
        return false;
    }
    const auto it = meta.subject_relation_map.find(subjectId);
    return it != meta.subject_relation_map.end() &&
           std::any_of(it->second.begin(), it->second.end(),
                       [&meta](uint32_t instanceId) { return meta.ignored_instance_ids.count(instanceId) == 0; });
}

// Decides which of two subjects a shared name should find. An active subject wins over an inactive
// one; between two subjects of equal activity the higher id wins. For example, active 3 against
// inactive 7 gives 3, and active 3 against active 7 gives 7.
bool EnrollDB::FindsBefore(const Metadata &meta, uint32_t candidate, uint32_t current) {
    const bool candidateActive = IsSubjectActiveIn(meta, candidate);
    const bool currentActive = IsSubjectActiveIn(meta, current);
    return candidateActive != currentActive ? candidateActive : candidate > current;
}

// Gives the name to subjectId unless its present holder is still named so and finds before it. A
// holder whose own id-to-name entry no longer matches, because it was renamed, always loses the
// name.
void EnrollDB::ClaimName(uint32_t subjectId, const std::string &name) {
    const auto held = meta.subject_name_to_id.find(name);
    if (held == meta.subject_name_to_id.end()) {
        meta.subject_name_to_id.emplace(name, subjectId);
        return;
    }
    if (held->second == subjectId) {
        return;
    }
    const auto holderName = meta.subject_id_to_name.find(held->second);
    const bool holderNamedSo = holderName != meta.subject_id_to_name.end() && holderName->second == name;
    if (!holderNamedSo || FindsBefore(meta, subjectId, held->second)) {
        held->second = subjectId;
    }
}

// Runs after subjectId has given up the name. If the name still points at subjectId, all subjects
// still named so are scanned and the best one by FindsBefore takes it; when none is left the name
// is erased. subjectId's own entry already holds its new name, so it is not a candidate.
void EnrollDB::ResolveName(uint32_t subjectId, const std::string &name) {
    const auto held = meta.subject_name_to_id.find(name);
    if (held == meta.subject_name_to_id.end() || held->second != subjectId) {
        return;  // it finds another subject already
    }
    bool found = false;
    uint32_t best = 0;
    for (const auto &[id, named] : meta.subject_id_to_name) {
        if (named == name && (!found || FindsBefore(meta, id, best))) {
            best = id;
            found = true;
        }
    }
    if (found) {
        held->second = best;
    } else {
        meta.subject_name_to_id.erase(held);
    }
}

// Writes both directions of the link before SetVerified, which refuses uids missing from the
// inverse map.
void EnrollDB::BindUniqueId(uint32_t instanceId, uint64_t uniqueId, bool verified) {
    meta.instance_id_to_unique_id[instanceId] = uniqueId;
    meta.unique_id_to_instance_id[uniqueId] = instanceId;
    SetVerified(uniqueId, verified);
}

// Name-based insert. A non-empty enrollName wins over the record's subject name; an empty result
// from both is refused.
bool EnrollDB::InsertIDs(const ObjectIDs &face, const std::string &enrollName, const std::string &instanceName) {
    if (RefuseWhenConsolidated()) {
        return false;
    }
    const std::string &subjectName = enrollName.empty() ? face.subject_name : enrollName;
    if (subjectName.empty()) {
        VX_LOG_WARN("{}:{} enrollName is not given, insert failed", enrollName, instanceName);
        return false;
    }
    if (!CheckEmbeddingSize(face.embed.size(), "InsertIDs")) {
        return false;
    }
    // The default instance name is the id the instance will get, because Insert takes
    // next_instance_id. For example, with 12 rows the name is "12".
    const std::string name = instanceName.empty() ? std::to_string(next_instance_id) : instanceName;
    // The same instance name under the same subject is refused as a duplicate; the same name under
    // a different subject is accepted.
    if (HasSubject(subjectName)) {
        for (uint32_t instanceId : GetSubjectInstanceIdsByName(subjectName)) {
            const auto it = meta.instance_id_to_name.find(instanceId);
            if (it != meta.instance_id_to_name.end() && it->second == name) {
                VX_LOG_WARN("Skip {}:{}, already registered.", subjectName, name);
                return false;
            }
        }
    }
    return Insert(NewUniqueId(), face.embed, subjectName, name, face.is_verified);
}

// Instance ids equal row positions, so they run 0, 1, 2… in insertion order. Inserting a uniqueId
// that already exists repoints its inverse entry to the new row.
bool EnrollDB::InsertEmbedding(uint64_t uniqueId, const std::vector<float> &embedding) {
    if (RefuseWhenConsolidated() || !CheckEmbeddingSize(embedding.size(), "InsertEmbedding")) {
        return false;
    }
    const uint32_t instanceId = next_instance_id;
    embedding_buffer.insert(embedding_buffer.end(), embedding.begin(), embedding.end());
    meta.instance_id_to_unique_id[instanceId] = uniqueId;
    meta.unique_id_to_instance_id[uniqueId] = instanceId;
    ++next_instance_id;
    embeddings_changed = true;
    return true;
}

// Always succeeds. A name that was already set is replaced, with a warning.
bool EnrollDB::AssignInstanceName(const std::string &instanceName, uint32_t instanceId) {
    auto it = meta.instance_id_to_name.find(instanceId);
    if (it != meta.instance_id_to_name.end()) {
        VX_LOG_WARN("Rename the instance {} to {}", it->second, instanceName);
        it->second = instanceName;
    } else {
        meta.instance_id_to_name.emplace(instanceId, instanceName);
    }
    metadata_changed = true;
    return true;
}

// An id counts as held if it appears in any of the three sets. This also covers ids placed by
// InsertIDsUnbound or by loaded data that the counter never handed out.
bool EnrollDB::IsSubjectIdHeld(uint32_t subjectId) const {
    return meta.enrolled_subject_ids.count(subjectId) != 0 || meta.ignored_subject_ids.count(subjectId) != 0 ||
           meta.subject_relation_map.count(subjectId) != 0;
}

bool EnrollDB::CreateSubject(const std::string &subjectName) {
    if (meta.subject_name_to_id.count(subjectName) != 0) {
        return false;
    }
    // Ids chosen by callers (InsertIDs) can lie ahead of the counter.
    while (next_subject_id != kLastSubjectId && IsSubjectIdHeld(next_subject_id)) {
        ++next_subject_id;
    }
    // The last id is never handed out, so that a stored database always
    // leaves room for a next subject.
    if (next_subject_id == kLastSubjectId) {
        VX_LOG_ERROR("Cannot create subject {}: no subject id is left", subjectName);
        return false;
    }
    const uint32_t subjectId = next_subject_id;
    meta.enrolled_subject_ids.insert(subjectId);
    meta.subject_name_to_id[subjectName] = subjectId;
    meta.subject_id_to_name[subjectId] = subjectName;
    ++next_subject_id;
    metadata_changed = true;
    return true;
}

// If the instance was already enrolled under another subject, it is removed from that subject's
// set; the set itself is kept even when it becomes empty. IsInstanceEnrolled needs the row to
// exist, so an instance whose embedding is not appended yet, as in Insert, skips this step.
bool EnrollDB::AssignInstanceToSubject(uint32_t subjectId, uint32_t instanceId) {
    if (IsInstanceEnrolled(instanceId)) {
        const uint32_t current = meta.instance_id_to_subject_id.at(instanceId);
        if (current != subjectId) {
            auto it = meta.subject_relation_map.find(current);
            if (it != meta.subject_relation_map.end()) {
                it->second.erase(instanceId);
            }
        }
    }
    meta.instance_id_to_subject_id[instanceId] = subjectId;
    meta.subject_relation_map[subjectId].insert(instanceId);
    metadata_changed = true;
    return true;
}

// Returns false for a uid with no instance and leaves the verified set untouched.
bool EnrollDB::SetVerified(uint64_t uniqueId, bool verified) {
    if (meta.unique_id_to_instance_id.count(uniqueId) == 0) {
        return false;
    }
    if (verified) {
        meta.verified_unique_ids.insert(uniqueId);
    } else {
        meta.verified_unique_ids.erase(uniqueId);
    }
    return true;
}

// ---------------------------------------------------------- embedding state

void EnrollDB::ClearIndex() { index->Clear(); }

// Order: reserve, copy every row into the index, release the buffer, then build. If the build
// fails, the rows are copied back from the index before it is cleared, so the database returns to
// the unconsolidated state with the same embeddings.
bool EnrollDB::BuildIndexFromBuffer() {
    ClearIndex();
    index->Reserve(static_cast<int>(embedding_buffer.size() / kEmbeddingSize));
    CopyBufferToDatabase();
    // The index holds every embedding now; giving the buffer up before the
    // trees are built keeps a shard from being held twice meanwhile.
    embedding_buffer.clear();
    embedding_buffer.shrink_to_fit();
    char *error = nullptr;
    const bool built = index->build(static_cast<int>(num_trees), -1, &error);
    if (!built) {
        VX_LOG_ERROR("Building the index failed: {}", error ? error : "unknown reason");
        // The error text reported by build is released with free once logged.
        std::free(error);
        CopyDatabaseToBuffer();  // the items are still there
        ClearIndex();
        return false;
    }
    index->ShrinkToFit();
    return true;
}

// Calling this twice does no harm. The elapsed time is measured in microseconds and logged in
// milliseconds; for example, 2500 µs prints as 2.5.
bool EnrollDB::Consolidate() {
    if (is_consolidated) {
        return true;  // the index already holds every embedding
    }
    const auto started = std::chrono::system_clock::now();
    if (!BuildIndexFromBuffer()) {
        return false;  // the buffer still holds everything
    }
    is_consolidated = true;  // the buffer went to the index
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now() - started).count();
    VX_LOG_DEBUG("Consolidation: {} ms", static_cast<float>(elapsed) / 1000.0f);
    return true;
}

// Reserves room for count instances in the buffer and in the instance maps. The two unique-id maps
// are reserved only on request. Always returns true.
bool EnrollDB::ReserveInstances(uint32_t count, bool uniqueIdMaps) {
    embedding_buffer.reserve(static_cast<std::size_t>(count) * kEmbeddingSize);
    meta.instance_id_to_name.reserve(count);
    meta.instance_id_to_subject_id.reserve(count);
    if (uniqueIdMaps) {
        ReserveUniqueIds(count);
    }
    return true;
}

void EnrollDB::ReserveUniqueIds(uint32_t count) {
    meta.instance_id_to_unique_id.reserve(count);
    meta.unique_id_to_instance_id.reserve(count);
}

// The index items are copied back in order, so instance i stays row i.
bool EnrollDB::UnConsolidate() {
    if (!is_consolidated) {
        return true;
    }
    // The buffer becomes the only copy; the index is rebuilt from it at the
    // next consolidation.
    embedding_buffer.clear();
    CopyDatabaseToBuffer();
    ClearIndex();
    is_consolidated = false;
    VX_LOG_DEBUG("Un-consolidated");
    return true;
}

// Appends every embedding in instance order from whichever store holds them, so the result does
// not depend on the consolidation state.
void EnrollDB::AppendRows(std::vector<float, BufferAllocator<float>> &rows) const {
    if (is_consolidated) {
        for (uint32_t i = 0; i < GetInstanceCount(); ++i) {
            const float *item = index->ItemData(static_cast<int>(i));
            rows.insert(rows.end(), item, item + kEmbeddingSize);
        }
    } else {
        rows.insert(rows.end(), embedding_buffer.begin(), embedding_buffer.end());
    }
}

// Builds an index apart from any database, so this database is not touched. `data` holds count
// rows of kEmbeddingSize contiguous floats, and row i becomes item i. Returns null on failure.
std::unique_ptr<EnrollIndex> EnrollDB::BuildIndexOf(const float *data, std::size_t count, uint32_t trees) {
    // The steps of BuildIndexFromBuffer, on an index of its own.
    auto built = std::make_unique<EnrollIndex>();
    built->Reserve(static_cast<int>(count));
    for (std::size_t i = 0; i < count; ++i) {
        built->add_item(static_cast<int>(i), data + i * kEmbeddingSize);
    }
    char *error = nullptr;
    if (!built->build(static_cast<int>(trees), -1, &error)) {
        VX_LOG_ERROR("Building an index aside failed: {}", error ? error : "unknown reason");
        std::free(error);
        return nullptr;
    }
    built->ShrinkToFit();
    return built;
}

// Accepts the index only while unconsolidated, and only if it holds exactly the buffer's rows, bit
// for bit and in the same order. Any mismatch returns false and leaves both the database and
// `built` as they were. On success the database takes ownership, `built` becomes null, and the
// buffer is released.
bool EnrollDB::ConsolidateWith(std::unique_ptr<EnrollIndex> &built) {
    const std::size_t rows = embedding_buffer.size() / kEmbeddingSize;
    if (is_consolidated || !built || !built->IsBuilt() || built->get_n_items() < 0 ||
        static_cast<std::size_t>(built->get_n_items()) != rows) {
        return false;
    }
    for (std::size_t i = 0; i < rows; ++i) {
        if (std::memcmp(built->ItemData(static_cast<int>(i)), embedding_buffer.data() + i * kEmbeddingSize,
                        kEmbeddingSize * sizeof(float)) != 0) {
            return false;
        }
    }
    index = std::move(built);
    embedding_buffer.clear();
    embedding_buffer.shrink_to_fit();
    is_consolidated = true;
    return true;
}

// The copy is always unconsolidated, whatever this database's state, and shares no storage with
// it.
std::unique_ptr<EnrollDB> EnrollDB::CopyUnConsolidated(uint32_t instances) const {
    auto copy = std::make_unique<EnrollDB>();
    copy->num_trees = num_trees;
    copy->embedding_path = embedding_path;
    copy->metadata_path = metadata_path;
    copy->subject_names_secret = subject_names_secret;
    copy->metadata_changed = metadata_changed;
    copy->embeddings_changed = embeddings_changed;
    copy->next_instance_id = next_instance_id;
    copy->removed_instance_ids = removed_instance_ids;
    copy->next_subject_id = next_subject_id;
    copy->meta = meta;
    // Filled by appending: no zeroing of what is written right after.
    copy->embedding_buffer.reserve(static_cast<std::size_t>(std::max(instances, GetInstanceCount())) *
                                   kEmbeddingSize);
    AppendRows(copy->embedding_buffer);
    return copy;
}

// A negative item count from the index is clamped to zero. The buffer is resized once, then each
// item is copied into its row.
bool EnrollDB::CopyDatabaseToBuffer() {
    const auto items = static_cast<std::size_t>(std::max(index->get_n_items(), 0));
    embedding_buffer.resize(items * kEmbeddingSize);
    for (std::size_t i = 0; i < items; ++i) {
        std::memcpy(embedding_buffer.data() + i * kEmbeddingSize, index->ItemData(static_cast<int>(i)),
                    kEmbeddingSize * sizeof(float));
    }
    VX_LOG_DEBUG("database:{} -> buffer:{}", items, embedding_buffer.size() / kEmbeddingSize);
    return true;
}

// Row i becomes item i, keeping instance id equal to item number.
bool EnrollDB::CopyBufferToDatabase() {
    const std::size_t rows = embedding_buffer.size() / kEmbeddingSize;
    for (std::size_t i = 0; i < rows; ++i) {
        index->add_item(static_cast<int>(i), embedding_buffer.data() + i * kEmbeddingSize);
    }
    VX_LOG_DEBUG("buffer:{} -> database:{}", rows, index->get_n_items());
    return true;
}

// Marks embeddings as changed, since the emptied store now differs from any earlier one.
bool EnrollDB::ClearBuffer() {
    embedding_buffer.clear();
    embedding_buffer.shrink_to_fit();
    ClearIndex();
    is_consolidated = false;
    embeddings_changed = true;
    return true;
}

// Resets every map but not the counters; ClearData resets those as well.
bool EnrollDB::ClearMaps() {
    meta = Metadata{};
    return true;
}

// Leaves both changed flags false. Reset sets them true afterwards; that is the only difference
// between the two.
bool EnrollDB::ClearData() {
    ClearMaps();
    ClearBuffer();
    removed_instance_ids.clear();
    is_consolidated = false;
    metadata_changed = false;
    embeddings_changed = false;
    next_instance_id = 0;
    next_subject_id = 0;
    return true;
}

bool EnrollDB::Reset() {
    ClearData();
    metadata_changed = true;
    embeddings_changed = true;
    return true;
}

// ------------------------------------------------------ lookups and counters

uint32_t EnrollDB::GetInstanceCount() const {
    // The count comes from whichever store holds the embeddings; in the buffer it is the float
    // count divided by kEmbeddingSize.
    if (is_consolidated) {
        return static_cast<uint32_t>(std::max(index->get_n_items(), 0));
    }
    return static_cast<uint32_t>(embedding_buffer.size() / kEmbeddingSize);
}

// Returns null for ids past the count. A buffer pointer stays valid only until the buffer grows or
// the state changes.
const float *EnrollDB::EmbeddingData(uint32_t instanceId) const {
    if (instanceId >= GetInstanceCount()) {
        return nullptr;
    }
    if (is_consolidated) {
        return index->ItemData(static_cast<int>(instanceId));
    }
    return embedding_buffer.data() + static_cast<std::size_t>(instanceId) * kEmbeddingSize;
}

uint32_t EnrollDB::GetSubjectCount() const { return static_cast<uint32_t>(meta.enrolled_subject_ids.size()); }

bool EnrollDB::HasSubject(const std::string &subjectName) const {
    return meta.subject_name_to_id.count(subjectName) != 0;
}

bool EnrollDB::HasSubjectId(uint32_t subjectId) const { return meta.enrolled_subject_ids.count(subjectId) != 0; }

// at() throws std::out_of_range for a name that is not mapped, so callers check HasSubject first.
uint32_t EnrollDB::GetSubjectId(const std::string &subjectName) const { return meta.subject_name_to_id.at(subjectName); }

const std::string &EnrollDB::GetSubjectName(uint32_t subjectId) const { return meta.subject_id_to_name.at(subjectId); }

std::vector<uint32_t> EnrollDB::GetSubjectIds() const {
    return {meta.enrolled_subject_ids.begin(), meta.enrolled_subject_ids.end()};
}

// Collects the names of enrolled subjects that have one, sorted ascending.
std::vector<std::string> EnrollDB::GetSubjectNames() const {
    std::vector<std::string> names;
    names.reserve(meta.enrolled_subject_ids.size());
    for (uint32_t subjectId : meta.enrolled_subject_ids) {
        const auto it = meta.subject_id_to_name.find(subjectId);
        if (it != meta.subject_id_to_name.end()) {
            names.push_back(it->second);
        }
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Returns a copy of the subject's instance set, or an empty set for an unknown subject.
std::unordered_set<uint32_t> EnrollDB::GetSubjectInstanceSet(uint32_t subjectId) const {
    const auto it = meta.subject_relation_map.find(subjectId);
    return it == meta.subject_relation_map.end() ? std::unordered_set<uint32_t>{} : it->second;
}

std::vector<uint32_t> EnrollDB::GetSubjectInstanceIds(uint32_t subjectId) const {
    const auto it = meta.subject_relation_map.find(subjectId);
    if (it == meta.subject_relation_map.end()) {
        return {};
    }
    return {it->second.begin(), it->second.end()};
}

std::vector<uint32_t> EnrollDB::GetSubjectInstanceIdsByName(const std::string &subjectName) const {
    const auto it = meta.subject_name_to_id.find(subjectName);
    return it == meta.subject_name_to_id.end() ? std::vector<uint32_t>{} : GetSubjectInstanceIds(it->second);
}

// Returns 0 for a subject that is not enrolled, even if a relation set remains for it.
uint32_t EnrollDB::GetSubjectInstanceCount(uint32_t subjectId) const {
    if (!HasSubjectId(subjectId)) {
        return 0;
    }
    const auto it = meta.subject_relation_map.find(subjectId);
    return it == meta.subject_relation_map.end() ? 0 : static_cast<uint32_t>(it->second.size());
}

uint32_t EnrollDB::GetEmptySubjectCount() const {
    uint32_t empty = 0;
    for (uint32_t subjectId : meta.enrolled_subject_ids) {
        if (GetSubjectInstanceCount(subjectId) == 0) {
            ++empty;
        }
    }
    return empty;
}

// Enrolled means the instance has a row and is assigned a subject.
bool EnrollDB::IsInstanceEnrolled(uint32_t instanceId) const {
    return instanceId < GetInstanceCount() && meta.instance_id_to_subject_id.count(instanceId) != 0;
}

uint32_t EnrollDB::GetSubjectIdOfInstance(uint32_t instanceId) const {
    return meta.instance_id_to_subject_id.at(instanceId);
}

// Lists, in ascending order, every row that has no subject.
std::vector<uint32_t> EnrollDB::GetUnassignedInstanceIds() const {
    std::vector<uint32_t> ids;
    const uint32_t count = GetInstanceCount();
    for (uint32_t i = 0; i < count; ++i) {
        if (!IsInstanceEnrolled(i)) {
            ids.push_back(i);
        }
    }
    return ids;
}

bool EnrollDB::IsInstanceNotIgnored(uint32_t instanceId) const {
    return meta.ignored_instance_ids.count(instanceId) == 0;
}

std::vector<uint32_t> EnrollDB::GetIgnoredInstanceIds() const {
    return {meta.ignored_instance_ids.begin(), meta.ignored_instance_ids.end()};
}

bool EnrollDB::HasInstanceName(uint32_t instanceId) const { return meta.instance_id_to_name.count(instanceId) != 0; }

const std::string &EnrollDB::GetInstanceName(uint32_t instanceId) const {
    return meta.instance_id_to_name.at(instanceId);
}

// Throws std::out_of_range for an instance with no uid, such as one added by InsertIDsUnbound
// before its binding.
uint64_t EnrollDB::GetUniqueId(uint32_t instanceId) const { return meta.instance_id_to_unique_id.at(instanceId); }

std::vector<uint64_t> EnrollDB::GetUniqueIds(const std::vector<uint32_t> &instanceIds) const {
    std::vector<uint64_t> ids;
    ids.reserve(instanceIds.size());
    for (uint32_t instanceId : instanceIds) {
        ids.push_back(GetUniqueId(instanceId));
    }
    return ids;
}

// Stops with std::out_of_range at the first row with no uid.
std::vector<uint64_t> EnrollDB::GetAllUniqueIds() const {
    const uint32_t count = GetInstanceCount();
    std::vector<uint64_t> ids;
    ids.reserve(count);
    for (uint32_t i = 0; i < count; ++i) {
        ids.push_back(GetUniqueId(i));
    }
    return ids;
}

bool EnrollDB::HasUniqueId(uint64_t uniqueId) const { return meta.unique_id_to_instance_id.count(uniqueId) != 0; }

// Every unique id ever inserted or loaded stays a key of the inverse map
// (a purge keeps the ids of survivors), so that map answers both questions.
bool EnrollDB::ContainsUniqueId(uint64_t uniqueId) const { return HasUniqueId(uniqueId); }

uint32_t EnrollDB::GetInstanceId(uint64_t uniqueId) const { return meta.unique_id_to_instance_id.at(uniqueId); }

bool EnrollDB::IsVerified(uint64_t uniqueId) const { return meta.verified_unique_ids.count(uniqueId) != 0; }

bool EnrollDB::IsRemovedSetEmpty() const { return removed_instance_ids.empty(); }

bool EnrollDB::GetEmbedding(uint32_t instanceId, std::vector<float> &out) const {
    const float *data = EmbeddingData(instanceId);
    if (data == nullptr) {
        return false;
    }
    out.assign(data, data + kEmbeddingSize);
    return true;
}

bool EnrollDB::IsSubjectActive(uint32_t subjectId) const { return IsSubjectActiveIn(meta, subjectId); }

// The name resolves through the name-to-id map, so a name shared by several subjects counts as
// active or not by the one subject it finds.
bool EnrollDB::IsSubjectNameActive(const std::string &subjectName) const {
    const auto it = meta.subject_name_to_id.find(subjectName);
    return it != meta.subject_name_to_id.end() && IsSubjectActive(it->second);
}

// Names are moved out of the temporary list that GetSubjectNames returns.
std::vector<std::string> EnrollDB::GetInactiveSubjectNames() const {
    std::vector<std::string> names;
    for (auto &name : GetSubjectNames()) {
        if (!IsSubjectNameActive(name)) {
            names.push_back(std::move(name));
        }
    }
    return names;
}

// An out-of-range id gets a default InstanceInfo. An instance without a uid reports 0 as its uid.
InstanceInfo EnrollDB::GetInstanceInfo(uint32_t instanceId) const {
    InstanceInfo info;
    if (instanceId >= GetInstanceCount()) {
        return info;
    }
    const auto uniqueId = meta.instance_id_to_unique_id.find(instanceId);
    info.unique_id = uniqueId == meta.instance_id_to_unique_id.end() ? 0 : uniqueId->second;
    info.instance_id = instanceId;
    const auto name = meta.instance_id_to_name.find(instanceId);
    if (name != meta.instance_id_to_name.end()) {
        info.instance_name = name->second;
    }
    info.is_verified = IsVerified(info.unique_id);
    info.is_ignored = !IsInstanceNotIgnored(instanceId);
    return info;
}

// Returns an empty SubjectInfo for a subject that is not enrolled. Instance details are gathered
// only when withInstances is set.
SubjectInfo EnrollDB::GetSubjectInfo(uint32_t subjectId, bool withInstances) const {
    SubjectInfo info;
    if (!HasSubjectId(subjectId)) {
        return info;
    }
    info.subject_id = subjectId;
    const auto name = meta.subject_id_to_name.find(subjectId);
    if (name != meta.subject_id_to_name.end()) {
        info.subject_name = name->second;
    }
    info.num_instance = GetSubjectInstanceCount(subjectId);
    if (withInstances) {
        for (uint32_t instanceId : GetSubjectInstanceIds(subjectId)) {
            info.instance_list.push_back(GetInstanceInfo(instanceId));
        }
    }
    return info;
}

// num_embedding equals num_instance, and num_similar_subject is always 0. The ignored-subject
// count is the number of names that find an inactive subject.
EnrollDBStatus EnrollDB::GetStatus() const {
    EnrollDBStatus status;
    status.num_subject = GetSubjectCount();
    status.num_instance = GetInstanceCount();
    status.num_ignored_subject = static_cast<uint32_t>(GetInactiveSubjectNames().size());
    status.num_ignored_instance = static_cast<uint32_t>(meta.ignored_instance_ids.size());
    status.num_embedding = status.num_instance;
    status.num_empty_subject = GetEmptySubjectCount();
    status.num_similar_subject = 0;
    return status;
}

}  // namespace optiva
}  // namespace qelt
