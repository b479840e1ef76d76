// The manager that holds exactly one enrolment database per name; used as
// scratch space (exports, regrouping), so deleting a database removes its
// directory.
#include <cmath>

#include "qelt/common/logging.h"
#include "qelt/optiva/enroll_db_managers.h"

namespace qelt {
namespace optiva {

namespace {

std::atomic<uint32_t> g_singleClusterCounter{0};

}  // namespace

// Deletes rather than releases, so every database still held when the manager is destroyed goes
// through DeleteDB.
EnrollDBManagerSingle::~EnrollDBManagerSingle() { DeleteAllDB(); }

bool EnrollDBManagerSingle::DeleteAllDB() {
    // Names are copied into a vector first, so DeleteDB, which changes what the manager holds,
    // never runs while the held set is being walked. The result is true even when a DeleteDB call
    // fails.
    std::vector<std::string> names;
    GetDBNames(names);
    for (const auto &name : names) {
        DeleteDB(name);
    }
    return true;
}

// Clears the held database's contents with Reset but leaves it held under its name. Returns true
// whether or not a database of that name was held.
bool EnrollDBManagerSingle::ReleaseDB(const std::string &name) {
    if (EnrollDB *db = Held(name)) {
        db->Reset();
        VX_LOG_DEBUG("Release DB : {}", name);
    }
    return true;
}

bool EnrollDBManagerSingle::HasDB(const std::string &name) { return HasEnrollDB(name); }

// The database directory sits directly under root_dir: root_dir "db" and name "a" give "db/a".
// Whether a duplicate name is accepted is left to CanCreate and RegisterDB.
bool EnrollDBManagerSingle::CreateDB(const std::string &name) {
    if (!CanCreate(name)) {
        return false;
    }
    return RegisterDB(name, root_dir + "/" + name);
}

// Unlike CreateDB, this refuses a name that is already held before LoadOrRegister is called. It
// fills reason on each of its own refusals.
bool EnrollDBManagerSingle::LoadOrCreateDB(const std::string &name, std::string &reason) {
    if (!CanCreate(name)) {
        reason = "the name cannot be a database directory";
        return false;
    }
    if (HasEnrollDB(name)) {
        reason = "the database is held already";
        return false;
    }
    return LoadOrRegister(name, root_dir + "/" + name, reason);
}

bool EnrollDBManagerSingle::UpdateDB(const std::string &name) {
    EnrollDB *db = Held(name);
    return db != nullptr && db->Update();
}

// An empty string comes back both when no database of that name is held and when LastSaveError has
// nothing, so the value alone does not tell the two apart.
std::string EnrollDBManagerSingle::WriteError(const std::string &name) {
    const EnrollDB *db = Held(name);
    return db == nullptr ? std::string() : db->LastSaveError();
}

// Reloads from the path stored at registration. It needs both a held database and an entry in
// registered_paths, and returns false before LoadDB when either is missing.
bool EnrollDBManagerSingle::ReloadDB(const std::string &name) {
    EnrollDB *db = Held(name);
    const auto path = registered_paths.find(name);
    return db != nullptr && path != registered_paths.end() && db->LoadDB(path->second);
}

bool EnrollDBManagerSingle::DeleteDB(const std::string &name) { return DeleteHeld(name); }

bool EnrollDBManagerSingle::ForgetDB(const std::string &name) { return ForgetHeld(name); }

bool EnrollDBManagerSingle::ClusterUnregistered(const std::string &heldName) {
    return ClusterUnregisteredWith(heldName, g_singleClusterCounter);
}

// Each rename is applied only if the old name exists and RenameSubject succeeds, and the subject
// is then found again by its new name. Info is read after every rename has run and without
// instances. renamed is cleared only when the database is held, and the result is true only if at
// least one rename took effect.
bool EnrollDBManagerSingle::AssignSubjectNames(const std::string &name,
                                               const std::unordered_map<std::string, std::string> &renames,
                                               SubjectMap &renamed) {
    EnrollDB *db = Held(name);
    if (db == nullptr) {
        return false;
    }
    renamed.clear();
    std::vector<uint32_t> ids;
    for (const auto &rename : renames) {
        if (db->HasSubject(rename.first) && db->RenameSubject(rename.first, rename.second)) {
            ids.push_back(db->GetSubjectId(rename.second));
        }
    }
    for (uint32_t subjectId : ids) {
        renamed[subjectId] = db->GetSubjectInfo(subjectId, false);
    }
    return !ids.empty();
}

// subjects is cleared first, so it ends up holding exactly the database's subjects keyed by id.
// withInstances is passed straight to GetSubjectInfo.
bool EnrollDBManagerSingle::GetAllSubjects(const std::string &name, SubjectMap &subjects, bool withInstances) {
    EnrollDB *db = Held(name);
    if (db == nullptr) {
        return false;
    }
    subjects.clear();
    for (uint32_t subjectId : db->GetSubjectIds()) {
        subjects[subjectId] = db->GetSubjectInfo(subjectId, withInstances);
    }
    return true;
}

// Adds to subjects without clearing it, so repeated calls accumulate entries. A negative subjectId
// wraps in the cast, e.g. -1 becomes 4294967295, which then has to pass HasSubjectId.
bool EnrollDBManagerSingle::GetSubjectById(const std::string &name, int subjectId, SubjectMap &subjects) {
    EnrollDB *db = Held(name);
    const auto id = static_cast<uint32_t>(subjectId);
    if (db == nullptr || !db->HasSubjectId(id)) {
        return false;
    }
    subjects[id] = db->GetSubjectInfo(id, true);
    return true;
}

bool EnrollDBManagerSingle::GetSubjectByName(const std::string &name, const std::string &subjectName,
                                             SubjectMap &subjects) {
    EnrollDB *db = Held(name);
    if (db == nullptr || !db->HasSubject(subjectName)) {
        return false;
    }
    const uint32_t id = db->GetSubjectId(subjectName);
    subjects[id] = db->GetSubjectInfo(id, true);
    return true;
}

bool EnrollDBManagerSingle::GetDBStatus(const std::string &name, EnrollDBStatus &status) {
    status = EnrollDBStatus{};
    EnrollDB *db = Held(name);
    if (db == nullptr) {
        return false;
    }
    status = db->GetStatus();
    return true;
}

bool EnrollDBManagerSingle::HasSubject(const std::string &name, const std::string &subjectName) {
    EnrollDB *db = Held(name);
    return db != nullptr && db->HasSubject(subjectName);
}

bool EnrollDBManagerSingle::HasSubjectId(const std::string &name, const int &subjectId) {
    EnrollDB *db = Held(name);
    return db != nullptr && db->HasSubjectId(static_cast<uint32_t>(subjectId));
}

std::string EnrollDBManagerSingle::GetSubjectName(const std::string &name, int subjectId) {
    EnrollDB *db = Held(name);
    const auto id = static_cast<uint32_t>(subjectId);
    if (db == nullptr || !db->HasSubjectId(id)) {
        return "";
    }
    return db->GetSubjectName(id);
}

// 0 comes back both for a database that is not held and for an unknown subject, so 0 is the
// not-found value for callers.
int EnrollDBManagerSingle::GetSubjectId(const std::string &name, const std::string &subjectName) {
    EnrollDB *db = Held(name);
    if (db == nullptr || !db->HasSubject(subjectName)) {
        return 0;
    }
    return static_cast<int>(db->GetSubjectId(subjectName));
}

bool EnrollDBManagerSingle::InsertObjectIDs(const std::string &name, const ObjectList &faces) {
    return InsertInPlace(name, faces, nullptr);
}

// The same list is passed as the records and as release, so each non-null pointer is reset right
// after its insert. The swap with an empty list then frees the vector's storage, leaving faces
// empty even when no database is held and false is returned.
bool EnrollDBManagerSingle::InsertAndReleaseObjectIDs(const std::string &name, ObjectList &faces) {
    const bool inserted = InsertInPlace(name, faces, &faces);
    ObjectList().swap(faces);
    return inserted;
}

// With `release` (the list `faces` itself) each record is let go once the
// database holds it.
bool EnrollDBManagerSingle::InsertInPlace(const std::string &name, const ObjectList &faces, ObjectList *release) {
    EnrollDB *db = Held(name);
    if (db == nullptr) {
        return false;
    }
    // Reserves for the old count plus every entry, null ones included, before any insert.
    db->ReserveInstances(db->GetInstanceCount() + static_cast<uint32_t>(faces.size()));
    // The inserts are bracketed by one UnConsolidate and one Consolidate per batch, not per
    // record. Consolidate runs even if every entry was null.
    db->UnConsolidate();
    for (std::size_t k = 0; k < faces.size(); ++k) {
        // Null entries are skipped and left in place.
        if (faces[k]) {
            db->InsertIDs(*faces[k]);
            if (release != nullptr) {
                (*release)[k].reset();
            }
        }
    }
    db->Consolidate();
    return true;
}

bool EnrollDBManagerSingle::RemoveObjectIDs(const std::string &name, const ObjectList &faces) {
    EnrollDB *db = Held(name);
    if (db == nullptr) {
        return false;
    }
    // True once the database is held; RemoveFaces reports no outcome here.
    RemoveFaces(*db, name, faces);
    return true;
}

bool EnrollDBManagerSingle::QueryObjectIDs(const std::string &name, const std::vector<uint64_t> &uniqueIds,
                                           ObjectList &faces) {
    EnrollDB *db = Held(name);
    if (db == nullptr) {
        return false;
    }
    faces.clear();
    // Unknown unique ids are skipped with a debug log, so faces can be shorter than uniqueIds and
    // positions no longer match; the call still returns true.
    for (uint64_t uniqueId : uniqueIds) {
        if (db->HasUniqueId(uniqueId)) {
            faces.push_back(MakeObjectIDs(*db, db->GetInstanceId(uniqueId)));
        } else {
            VX_LOG_DEBUG("uid = {} not exists in {}", uniqueId, name);
        }
    }
    if (faces.size() != uniqueIds.size()) {
        VX_LOG_DEBUG("Required unique ids are not aligned with queried objects");
    }
    return true;
}

bool EnrollDBManagerSingle::GetAllObjectIDs(const std::string &name, ObjectList &faces) {
    EnrollDB *db = Held(name);
    if (db == nullptr) {
        return false;
    }
    faces.clear();
    const uint32_t count = db->GetInstanceCount();
    // Instance ids run from 0 to count-1, so position i in faces is instance i.
    for (uint32_t i = 0; i < count; ++i) {
        faces.push_back(MakeObjectIDs(*db, i));
    }
    return true;
}

bool EnrollDBManagerSingle::GetAllInstances(const std::string &name, std::vector<InstanceInfo> &instances) {
    EnrollDB *db = Held(name);
    if (db == nullptr) {
        return false;
    }
    instances.clear();
    const uint32_t count = db->GetInstanceCount();
    for (uint32_t i = 0; i < count; ++i) {
        instances.push_back(db->GetInstanceInfo(i));
    }
    return true;
}

bool EnrollDBManagerSingle::GetInstances(const std::string &name, const std::vector<uint64_t> &uniqueIds,
                                         std::vector<InstanceInfo> &instances) {
    EnrollDB *db = Held(name);
    if (db == nullptr) {
        return false;
    }
    instances.clear();
    // Unknown unique ids are dropped without a log, unlike in QueryObjectIDs.
    for (uint64_t uniqueId : uniqueIds) {
        if (db->HasUniqueId(uniqueId)) {
            instances.push_back(db->GetInstanceInfo(db->GetInstanceId(uniqueId)));
        }
    }
    return true;
}

bool EnrollDBManagerSingle::GetUniqueIds(const std::string &name, std::vector<uint64_t> &uniqueIds) {
    EnrollDB *db = Held(name);
    if (db == nullptr) {
        return false;
    }
    uniqueIds = db->GetAllUniqueIds();
    return true;
}

bool EnrollDBManagerSingle::GetUnassignedInstanceIds(const std::string &name, std::vector<uint64_t> &ids) {
    EnrollDB *db = Held(name);
    if (db == nullptr) {
        return false;
    }
    ids.clear();
    // Each 32-bit instance id is widened to 64 bits, so the output holds instance ids, not unique
    // ids, despite sharing their type.
    for (uint32_t instanceId : db->GetUnassignedInstanceIds()) {
        ids.push_back(instanceId);
    }
    return true;
}

bool EnrollDBManagerSingle::SearchBySimilarity(const std::string &name, const std::shared_ptr<ObjectIDs> &query,
                                               std::vector<SubjectInfo> &subjects, int topCount) {
    EnrollDB *db = Held(name);
    // Refuses a query without an embedding, as judged by QueryHasEmbedding, before subjects is
    // cleared.
    if (db == nullptr || !QueryHasEmbedding(query)) {
        return false;
    }
    subjects.clear();
    AppendSubjectsBySimilarity(*db, query, topCount, subjects);
    return true;
}

bool EnrollDBManagerSingle::SearchBySubject(const std::string &name, const std::shared_ptr<ObjectIDs> &query,
                                            int topCount, std::vector<RetrievedSubjectInfo> &hits, float threshold) {
    EnrollDB *db = Held(name);
    if (db == nullptr || !QueryHasEmbedding(query)) {
        return false;
    }
    std::vector<RetrievedSubjectInfo> found;
    // A topCount of zero or below becomes 0. Traced: SubjectNeighbours(0) is 0, the neighbour
    // search returns nothing, and found stays empty.
    if (!db->SearchSubjects(query, topCount > 0 ? static_cast<uint32_t>(topCount) : 0u, found, threshold)) {
        return false;
    }
    VX_LOG_DEBUG("Found {} subjects in {}", found.size(), name);
    // hits is replaced only when the best-ranked subject has a top_similarity above 0. Otherwise
    // it keeps what the caller passed in, and true is still returned.
    if (!found.empty() && found.front().top_similarity > 0.0f) {
        hits = std::move(found);
    }
    for (const auto &hit : hits) {
        VX_LOG_DEBUG("retrieval = {}", ToString(hit));
    }
    return true;
}

bool EnrollDBManagerSingle::GetCenterEmbeddings(const std::string &name, const std::vector<int> &subjectIds,
                                                std::vector<std::vector<float>> &centres,
                                                std::vector<float> &variances) {
    EnrollDB *db = Held(name);
    if (db == nullptr) {
        return false;
    }
    // Every slot starts as a zero vector with variance 0. A missing subject, or one whose centre
    // has zero length, keeps those defaults while later ids are still processed.
    centres.assign(subjectIds.size(), std::vector<float>(kEmbeddingSize, 0.0f));
    variances.assign(subjectIds.size(), 0.0f);
    for (std::size_t i = 0; i < subjectIds.size(); ++i) {
        const auto subjectId = static_cast<uint32_t>(subjectIds[i]);
        if (!db->HasSubjectId(subjectId)) {
            VX_LOG_WARN("Subject id {} does not exist in {}", subjectIds[i], name);
            continue;
        }
        std::vector<float> centre = db->GetCenterEmbedding(subjectId);
        // GetCenterEmbedding hands back a zero vector for an unknown subject or one with no
        // instances, and this length check turns that case into a warning.
        const float length = std::sqrt(ComputeDotProduct(centre.data(), centre.data(), centre.size()));
        if (length == 0.0f) {
            VX_LOG_WARN("Subject id {} has no center embedding", subjectIds[i]);
            continue;
        }
        std::vector<std::vector<float>> embeddings;
        for (uint32_t instanceId : db->GetSubjectInstanceIds(subjectId)) {
            embeddings.emplace_back();
            db->GetEmbedding(instanceId, embeddings.back());
        }
        variances[i] = GetVariance(embeddings, centre);
        centres[i] = std::move(centre);
    }
    return true;
}

// Returns the other subject whose GetSubjectSimilarity is highest and strictly above the bar, or
// subjectId itself when none clears it; 0 when the database is not held. A negative
// lowestSimilarity is raised to 0. For example, with bar 0.5 and others at 0.4, 1.2 and 1.3, the
// last is picked. A NaN similarity never passes the comparison.
int EnrollDBManagerSingle::FindMostSimilarSubject(const std::string &heldName, const int &subjectId,
                                                  float lowestSimilarity) {
    EnrollDB *db = Held(heldName);
    if (db == nullptr) {
        return 0;
    }
    const auto subject = static_cast<uint32_t>(subjectId);
    int best = subjectId;
    float bar = lowestSimilarity < 0.0f ? 0.0f : lowestSimilarity;
    for (uint32_t other : db->GetSubjectIds()) {
        if (other == subject) {
            continue;
        }
        const float similarity = db->GetSubjectSimilarity(subject, other, 1.0f);
        if (similarity > bar) {
            best = static_cast<int>(other);
            bar = similarity;
        }
    }
    return best;
}

namespace {

// Instance ids of the listed subjects the database holds, in list order.
std::vector<uint32_t> CollectInstances(const EnrollDB &db, const std::vector<int> &subjectIds, bool warn) {
    // A subject listed twice contributes its instances twice. warn only picks the log level for
    // unknown ids.
    std::vector<uint32_t> instances;
    for (int subjectId : subjectIds) {
        const auto id = static_cast<uint32_t>(subjectId);
        if (!db.HasSubjectId(id)) {
            if (warn) {
                VX_LOG_WARN("Get subject id: {} is not enrolled", subjectId);
            } else {
                VX_LOG_DEBUG("Get subject id: {} is not enrolled", subjectId);
            }
            continue;
        }
        const auto ids = db.GetSubjectInstanceIds(id);
        instances.insert(instances.end(), ids.begin(), ids.end());
    }
    return instances;
}

// coverage must already hold one slot per threshold. The comparison is strict, so a similarity
// equal to a threshold is not counted.
void CountAbove(float similarity, const std::vector<float> &thresholds, std::vector<float> &coverage) {
    for (std::size_t k = 0; k < thresholds.size(); ++k) {
        if (similarity > thresholds[k]) {
            coverage[k] += 1.0f;
        }
    }
}

}  // namespace

// The fraction of all (own instance, other instance) pairs whose similarity, 1 plus the dot
// product, beats each threshold. For example, 2 own and 3 other instances give 6 pairs, and 3 of
// them above threshold 1.5 give 0.5.
bool EnrollDBManagerSingle::GetCoverage(const std::string &heldName, int subjectId,
                                        const std::vector<int> &otherSubjectIds, const std::vector<float> &thresholds,
                                        std::vector<float> &coverage) {
    EnrollDB *db = Held(heldName);
    if (db == nullptr) {
        return false;
    }
    if (thresholds.empty()) {
        VX_LOG_ERROR("Thresholds are empty");
        return false;
    }
    // Zeroed before the subject check, so for an unknown subject the caller sees all-zero coverage
    // along with false.
    coverage.assign(thresholds.size(), 0.0f);
    const auto subject = static_cast<uint32_t>(subjectId);
    if (!db->HasSubjectId(subject)) {
        VX_LOG_WARN("Get subject id: {} is not enrolled", subjectId);
        return false;
    }
    const auto first = db->GetSubjectInstanceIds(subject);
    const auto second = CollectInstances(*db, otherSubjectIds, true);
    // Without instance pairs every share is 0/0, not a number, which passes
    // no threshold test.
    for (uint32_t a : first) {
        const float *x = db->EmbeddingData(a);
        for (uint32_t b : second) {
            CountAbove(1.0f + ComputeDotProduct(x, db->EmbeddingData(b), kEmbeddingSize), thresholds, coverage);
        }
    }
    const float pairs = static_cast<float>(first.size()) * static_cast<float>(second.size());
    for (float &value : coverage) {
        value /= pairs;
    }
    return true;
}

// The same measure for one given embedding against the instances of the listed subjects:
// coverage[k] is the share of those instances whose similarity exceeds thresholds[k]. Unknown
// subjects are only logged at debug level, and false comes back when none of the listed subjects
// yields an instance.
bool EnrollDBManagerSingle::GetCoverage(const std::string &heldName, const std::vector<float> &embedding,
                                        const std::vector<int> &subjectIds, const std::vector<float> &thresholds,
                                        std::vector<float> &coverage) {
    EnrollDB *db = Held(heldName);
    if (db == nullptr) {
        return false;
    }
    if (thresholds.empty()) {
        VX_LOG_ERROR("Thresholds are empty");
        return false;
    }
    coverage.assign(thresholds.size(), 0.0f);
    // coverage is already zeroed to thresholds.size() slots, so each refusal below leaves it all
    // zeros.
    if (embedding.empty()) {
        VX_LOG_INFO("embedding is empty, skip");
        return false;
    }
    if (embedding.size() != kEmbeddingSize) {
        VX_LOG_ERROR("GetCoverage: embedding of {} floats refused, {} expected", embedding.size(), kEmbeddingSize);
        return false;
    }
    const auto instances = CollectInstances(*db, subjectIds, false);
    if (instances.empty()) {
        VX_LOG_WARN("Coverage of an embedding against no instance");
        return false;
    }
    for (uint32_t b : instances) {
        CountAbove(1.0f + ComputeDotProduct(embedding.data(), db->EmbeddingData(b), kEmbeddingSize), thresholds,
                   coverage);
    }
    for (float &value : coverage) {
        value /= static_cast<float>(instances.size());
    }
    return true;
}

// -1 is the not-found value. With the offset of 1.0, a real result is 1 plus the dot product of
// the two embeddings.
float EnrollDBManagerSingle::GetSimilarity(const std::string &name, uint64_t uniqueId1, uint64_t uniqueId2) {
    EnrollDB *db = Held(name);
    if (db == nullptr || !db->HasUniqueId(uniqueId1) || !db->HasUniqueId(uniqueId2)) {
        return -1.0f;
    }
    VX_LOG_DEBUG("Both unique ids {}, {} exist in {}", uniqueId1, uniqueId2, name);
    return db->GetSimilarity(db->GetInstanceId(uniqueId1), db->GetInstanceId(uniqueId2), 1.0f);
}

// The mean of 1 plus each embedding's dot product with the centre, over only the shorter length of
// each pair. For example, dots of 0.8 and 0.6 give (1.8 + 1.6) / 2 = 1.7. An empty list gives 1.0.
float EnrollDBManagerSingle::GetVariance(const std::vector<std::vector<float>> &embeddings,
                                         const std::vector<float> &centre) const {
    if (embeddings.empty()) {
        return 1.0f;
    }
    float sum = 0.0f;
    for (const auto &embedding : embeddings) {
        sum += 1.0f + ComputeDotProduct(embedding.data(), centre.data(), std::min(embedding.size(), centre.size()));
    }
    const float variance = sum / static_cast<float>(embeddings.size());
    VX_LOG_DEBUG("Get variance: {}", variance);
    return variance;
}

}  // namespace optiva
}  // namespace qelt
