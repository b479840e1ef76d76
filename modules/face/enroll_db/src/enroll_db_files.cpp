// The two files of an enrolment database: vxface.db (the Annoy index) and
// vxface.json (the metadata), loading, saving, exporting and merging.
//
// Loads are all-or-nothing: both files are read and checked against each
// other before anything in memory changes, so a damaged or mismatched pair
// leaves the database exactly as it was. Saves go through a temporary file
// renamed over the old one, so a failed save keeps the previous file.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <limits>
#include <stdexcept>

#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include "qelt/optiva/atomic_file.h"
#include "enroll_index.h"
#include "qelt/common/logging.h"
#include "qelt/optiva/enroll_db.h"
#include "qelt/optiva/file_utils.h"
#include "qelt/optiva/vx_types.h"

namespace qelt {
namespace optiva {

namespace {

using json = nlohmann::json;

// In Append, a nearest neighbour scoring above kMergeConflictSimilarity is a possible conflict.
// Within the same subject, only a score above kMergeDuplicateSimilarity is treated as a duplicate
// to skip.
constexpr float kMergeConflictSimilarity = 1.79f;
constexpr float kMergeDuplicateSimilarity = 1.92f;

// Always inserts a slash, so a directory given with a trailing slash yields a doubled one, which
// POSIX paths accept.
std::string JoinPath(const std::string &directory, const std::string &file) { return directory + "/" + file; }

// ---- reading ----

class MetaError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// nlohmann stores non-negative integers as unsigned, so 5 passes while -1 and 5.0 throw. A value
// above T's maximum also throws; 4294967296 read as uint32_t is refused instead of wrapping to 0.
template <typename T>
T ReadUnsigned(const json &value, const std::string &key) {
    if (!value.is_number_unsigned()) {
        throw MetaError(key + ": expected an unsigned integer");
    }
    const auto number = value.get<uint64_t>();
    if (number > std::numeric_limits<T>::max()) {
        throw MetaError(key + ": value out of range");
    }
    return static_cast<T>(number);
}

std::string ReadString(const json &value, const std::string &key) {
    if (!value.is_string()) {
        throw MetaError(key + ": expected a string");
    }
    return value.get<std::string>();
}

// Used for mandatory keys: a missing key and a key of the wrong type both throw.
const json &RequireArray(const json &document, const std::string &key) {
    const auto it = document.find(key);
    if (it == document.end()) {
        throw MetaError("missing key " + key);
    }
    if (!it->is_array()) {
        throw MetaError(key + ": expected an array");
    }
    return *it;
}

template <typename T>
void ReadSet(const json &document, const std::string &key, std::unordered_set<T> &out) {
    // Duplicate elements collapse into one set entry. A single element of the wrong type aborts
    // the whole parse.
    for (const auto &element : RequireArray(document, key)) {
        out.insert(ReadUnsigned<T>(element, key));
    }
}

// A map is an array of [key, value] pairs; of two pairs with one key the
// first is kept.
template <typename K, typename ReadValue>
void ReadPairs(const json &document, const std::string &key, ReadValue readValue) {
    for (const auto &element : RequireArray(document, key)) {
        if (!element.is_array() || element.size() != 2) {
            throw MetaError(key + ": expected [key, value] pairs");
        }
        // Keeping the first pair for a repeated key is done by each value reader, through emplace
        // or an explicit check.
        readValue(ReadUnsigned<K>(element[0], key), element[1]);
    }
}

// Fills meta step by step and throws MetaError or a json exception on the first problem, so meta
// may be half filled. Every caller then throws the parsed object away instead of committing it.
void ParseMetadata(const std::string &path, EnrollDB::Metadata &meta) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw MetaError("cannot open the file");
    }
    const json document = json::parse(in);  // throws on a parse error
    if (!document.is_object()) {
        throw MetaError("the document is not an object");
    }
    ReadSet(document, s_KeyEnrolledSubjectIds, meta.enrolled_subject_ids);
    ReadPairs<uint32_t>(document, s_KeyEnrolledSubjectRelationMap, [&](uint32_t subjectId, const json &members) {
        if (!members.is_array()) {
            throw MetaError(s_KeyEnrolledSubjectRelationMap + ": expected an array of instance ids");
        }
        // The count check must come before operator[], which would otherwise create the entry; a
        // repeated subject key is skipped whole, members included.
        if (meta.subject_relation_map.count(subjectId) != 0) {
            return;
        }
        auto &set = meta.subject_relation_map[subjectId];
        for (const auto &member : members) {
            set.insert(ReadUnsigned<uint32_t>(member, s_KeyEnrolledSubjectRelationMap));
        }
    });
    ReadPairs<uint32_t>(document, s_KeyInstanceIdToUniqueIdMap, [&](uint32_t instanceId, const json &value) {
        meta.instance_id_to_unique_id.emplace(instanceId, ReadUnsigned<uint64_t>(value, s_KeyInstanceIdToUniqueIdMap));
    });
    ReadPairs<uint32_t>(document, s_KeyInstanceIdToNameMap, [&](uint32_t instanceId, const json &value) {
        meta.instance_id_to_name.emplace(instanceId, ReadString(value, s_KeyInstanceIdToNameMap));
    });
    ReadPairs<uint32_t>(document, s_KeyInstanceIdToSubjectIdMap, [&](uint32_t instanceId, const json &value) {
        meta.instance_id_to_subject_id.emplace(instanceId, ReadUnsigned<uint32_t>(value, s_KeyInstanceIdToSubjectIdMap));
    });
    ReadSet(document, s_KeyIgnoredInstanceIds, meta.ignored_instance_ids);
    // Files of earlier versions may lack the ignored subjects: none then.
    if (document.contains(s_KeyIgnoredSubjectIds)) {
        ReadSet(document, s_KeyIgnoredSubjectIds, meta.ignored_subject_ids);
    }
    ReadPairs<uint32_t>(document, s_KeySubjectIdToNameMap, [&](uint32_t subjectId, const json &value) {
        meta.subject_id_to_name.emplace(subjectId, ReadString(value, s_KeySubjectIdToNameMap));
    });
    // Verified unique ids are optional in the same way and default to none.
    if (document.contains(s_KeyVerifiedUniqueIds)) {
        ReadSet(document, s_KeyVerifiedUniqueIds, meta.verified_unique_ids);
    }

    // The name-to-id map is not stored; it is rebuilt from the ids. When two subjects share a
    // name, the entry holds the id for which EnrollDB::FindsBefore wins against the current
    // holder.
    for (const auto &entry : meta.subject_id_to_name) {
        const auto held = meta.subject_name_to_id.emplace(entry.second, entry.first);
        if (!held.second && EnrollDB::FindsBefore(meta, entry.first, held.first->second)) {
            held.first->second = entry.first;
        }
    }
    for (const auto &entry : meta.instance_id_to_unique_id) {
        // Two instances can share a unique id while the older one waits for
        // the purge; the newer (higher) instance id is the live one.
        auto inserted = meta.unique_id_to_instance_id.emplace(entry.second, entry.first);
        if (!inserted.second && inserted.first->second < entry.first) {
            inserted.first->second = entry.first;
        }
    }
}

// The containers must describe `count` instances with every link pointing
// at something that exists; this is what the lookups and searches rely on.
bool CheckMetadata(const EnrollDB::Metadata &meta, uint32_t count, std::string &reason) {
    // Equal size plus every key below count means each id from 0 to count-1 is present exactly
    // once. With count 3, keys {0,1,2} pass and {0,1,3} fail.
    const auto denseKeys = [count](const auto &map) {
        if (map.size() != count) {
            return false;
        }
        return std::all_of(map.begin(), map.end(), [count](const auto &entry) { return entry.first < count; });
    };
    if (!denseKeys(meta.instance_id_to_unique_id)) {
        reason = "the unique ids do not match the " + std::to_string(count) + " stored embeddings";
        return false;
    }
    if (!denseKeys(meta.instance_id_to_name)) {
        reason = "the instance names do not match the " + std::to_string(count) + " stored embeddings";
        return false;
    }
    // Each instance-to-subject link needs an in-range instance, an enrolled subject and a relation
    // set that lists the instance back.
    for (const auto &entry : meta.instance_id_to_subject_id) {
        const auto relation = meta.subject_relation_map.find(entry.second);
        if (entry.first >= count || meta.enrolled_subject_ids.count(entry.second) == 0 ||
            relation == meta.subject_relation_map.end() || relation->second.count(entry.first) == 0) {
            reason = "instance " + std::to_string(entry.first) + " has an inconsistent subject";
            return false;
        }
    }
    // Checks the reverse direction. A subject that is not enrolled may keep an empty set, which is
    // what DetachSubjectInstances leaves behind, but not members.
    for (const auto &entry : meta.subject_relation_map) {
        if (meta.enrolled_subject_ids.count(entry.first) == 0 && !entry.second.empty()) {
            reason = "subject " + std::to_string(entry.first) + " has instances but is not enrolled";
            return false;
        }
        for (uint32_t instanceId : entry.second) {
            const auto subject = meta.instance_id_to_subject_id.find(instanceId);
            if (subject == meta.instance_id_to_subject_id.end() || subject->second != entry.first) {
                reason = "subject " + std::to_string(entry.first) + " lists an instance it does not hold";
                return false;
            }
        }
    }
    // FastMoveTops hands out the id after the highest one in use, so kLastSubjectId in either set
    // would leave no id for the next new subject.
    for (const auto *ids : {&meta.enrolled_subject_ids, &meta.ignored_subject_ids}) {
        if (ids->count(kLastSubjectId) != 0) {
            reason = "subject id " + std::to_string(kLastSubjectId) + " leaves no id for a new subject";
            return false;
        }
    }
    // Equal sizes plus a name for every enrolled id mean names and enrolled subjects match one to
    // one, with no name for an unknown id.
    if (meta.subject_id_to_name.size() != meta.enrolled_subject_ids.size() ||
        !std::all_of(meta.enrolled_subject_ids.begin(), meta.enrolled_subject_ids.end(),
                     [&meta](uint32_t id) { return meta.subject_id_to_name.count(id) != 0; })) {
        reason = "the subject names do not match the enrolled subjects";
        return false;
    }
    return true;
}

// ---- writing ----

template <typename Set>
json SetToJson(const Set &set) {
    // Elements come out in the container's iteration order; the reader does not depend on that
    // order.
    json array = json::array();
    for (const auto &value : set) {
        array.push_back(value);
    }
    return array;
}

template <typename Map>
json MapToJson(const Map &map) {
    // Writes the same [key, value] pair form that ReadPairs reads back.
    json array = json::array();
    for (const auto &entry : map) {
        array.push_back(json::array({entry.first, entry.second}));
    }
    return array;
}

// Both optional keys are always written, so a file saved here never depends on the defaults for
// older files.
json MetadataToJson(const EnrollDB::Metadata &meta) {
    json relation = json::array();
    for (const auto &entry : meta.subject_relation_map) {
        relation.push_back(json::array({entry.first, SetToJson(entry.second)}));
    }
    json document = json::object();  // keys come out in ascending byte order
    document[s_KeyEnrolledSubjectIds] = SetToJson(meta.enrolled_subject_ids);
    document[s_KeyEnrolledSubjectRelationMap] = std::move(relation);
    document[s_KeyIgnoredSubjectIds] = SetToJson(meta.ignored_subject_ids);
    document[s_KeyIgnoredInstanceIds] = SetToJson(meta.ignored_instance_ids);
    document[s_KeyInstanceIdToNameMap] = MapToJson(meta.instance_id_to_name);
    document[s_KeyInstanceIdToSubjectIdMap] = MapToJson(meta.instance_id_to_subject_id);
    document[s_KeyInstanceIdToUniqueIdMap] = MapToJson(meta.instance_id_to_unique_id);
    document[s_KeySubjectIdToNameMap] = MapToJson(meta.subject_id_to_name);
    document[s_KeyVerifiedUniqueIds] = SetToJson(meta.verified_unique_ids);
    return document;
}

std::string DumpMetadata(const json &document, const std::string &path) {
    try {
        // With the default strict handler, nlohmann's dump throws type_error on a string that is
        // not valid UTF-8, which leads into the fallback below.
        return document.dump();
    } catch (const json::type_error &) {
        // A name that is not valid UTF-8 cannot be written as JSON text; it
        // is stored with replacement characters rather than losing the save.
        VX_LOG_WARN("Names in {} are not valid UTF-8; invalid bytes are replaced", path);
        return document.dump(-1, ' ', false, json::error_handler_t::replace);
    }
}

}  // namespace

// ----------------------------------------------------------------- loading

bool EnrollDB::CommitLoadedIndex(std::unique_ptr<EnrollIndex> loaded, const std::string &path) {
    // The loaded index now holds every embedding and the database counts as consolidated, so the
    // buffer's memory is released. embeddings_changed is cleared because memory and file now
    // agree.
    embedding_buffer.clear();
    embedding_buffer.shrink_to_fit();
    removed_instance_ids.clear();  // the marks belonged to the replaced embeddings
    index = std::move(loaded);
    is_consolidated = true;
    embeddings_changed = false;
    embedding_path = path;
    return true;
}

// Replaces all metadata at once and clears metadata_changed, so a following Update does not write
// the file just loaded back out.
void EnrollDB::CommitMetadata(Metadata &&loaded, const std::string &path) {
    meta = std::move(loaded);
    metadata_path = path;
    metadata_changed = false;
}

// Defined here, where EnrollIndex is a complete type, so the unique_ptr member can be destroyed
// and moved.
EnrollDB::StagedFiles::StagedFiles() = default;
EnrollDB::StagedFiles::~StagedFiles() = default;
EnrollDB::StagedFiles::StagedFiles(StagedFiles &&) noexcept = default;
EnrollDB::StagedFiles &EnrollDB::StagedFiles::operator=(StagedFiles &&) noexcept = default;

bool EnrollDB::LoadDB(const std::string &directory) {
    StagedFiles staged;
    if (!StageDB(directory, staged)) {
        return false;  // nothing changed
    }
    // Staging has already read and checked both files, and committing cannot fail, so either
    // nothing changes or everything does.
    CommitStaged(std::move(staged));
    return true;
}

// Both files are read even when the index fails, so one attempt logs every problem. staged is
// filled only on full success.
bool EnrollDB::StageDB(const std::string &directory, StagedFiles &staged) const {
    const std::string indexPath = JoinPath(directory, s_EnrollDBIndexFile);
    const std::string metaPath = JoinPath(directory, s_EnrollDBMetaFile);
    if (!IsFileExist(indexPath) || !IsFileExist(metaPath)) {
        VX_LOG_WARN("Failed to load EnrollDB (no vxface.db or vxface.json)");
        return false;
    }
    auto loaded = std::make_unique<EnrollIndex>();
    std::string reason;
    const bool indexOk = loaded->LoadChecked(indexPath, reason);
    if (!indexOk) {
        VX_LOG_ERROR("Load embedding from {} failed", indexPath);
        VX_LOG_ERROR("{}", reason);
    }
    Metadata parsed;
    bool metaOk = true;
    try {
        ParseMetadata(metaPath, parsed);
    } catch (const std::exception &e) {
        VX_LOG_ERROR("Load meta from {} failed, reason {}", metaPath, e.what());
        metaOk = false;
    }
    if (!indexOk || !metaOk) {
        return false;
    }
    // The metadata is checked against the number of embeddings in the loaded index, not the one in
    // memory.
    if (!CheckMetadata(parsed, static_cast<uint32_t>(loaded->get_n_items()), reason)) {
        VX_LOG_ERROR("Load meta from {} failed, reason {}", metaPath, reason);
        return false;
    }
    staged.index = std::move(loaded);
    staged.meta = std::move(parsed);
    staged.index_path = indexPath;
    staged.metadata_path = metaPath;
    return true;
}

void EnrollDB::CommitStaged(StagedFiles &&staged) {
    // Index and metadata are committed before FastMoveTops, which reads both the subject ids and
    // the instance count.
    CommitLoadedIndex(std::move(staged.index), staged.index_path);
    CommitMetadata(std::move(staged.meta), staged.metadata_path);
    FastMoveTops();
    VX_LOG_DEBUG("Successfully load database with {} subjects, {} instances and {} embeddings.",
                 meta.enrolled_subject_ids.size(), meta.instance_id_to_unique_id.size(), GetInstanceCount());
}

bool EnrollDB::LoadEmbeddingData(const std::string &path) {
    if (!IsFileExist(path)) {
        return false;
    }
    auto loaded = std::make_unique<EnrollIndex>();
    std::string reason;
    if (!loaded->LoadChecked(path, reason) ||
        !CheckMetadata(meta, static_cast<uint32_t>(loaded->get_n_items()), reason)) {
        VX_LOG_ERROR("Load embedding from {} failed", path);
        VX_LOG_ERROR("{}", reason);
        return false;
    }
    CommitLoadedIndex(std::move(loaded), path);
    FastMoveTops();
    return true;
}

bool EnrollDB::LoadMetaData(const std::string &path) {
    if (!IsFileExist(path)) {
        return false;
    }
    Metadata parsed;
    try {
        ParseMetadata(path, parsed);
        std::string reason;
        // A failed check is thrown as MetaError, so it is logged by the same handler as parse
        // errors.
        if (!CheckMetadata(parsed, GetInstanceCount(), reason)) {
            throw MetaError(reason);
        }
    } catch (const std::exception &e) {
        VX_LOG_ERROR("Load meta from {} failed, reason {}", path, e.what());
        return false;
    }
    CommitMetadata(std::move(parsed), path);
    FastMoveTops();
    return true;
}

// next_subject_id becomes one above the highest enrolled or ignored id; with enrolled {2, 7} and
// ignored {9}, it becomes 10. With both sets empty it is left as it was. This always returns true.
bool EnrollDB::FastMoveTops() {
    // Ignored subject ids count too: a new subject must not inherit a mark.
    bool any = false;
    uint32_t top = 0;
    for (const auto *ids : {&meta.enrolled_subject_ids, &meta.ignored_subject_ids}) {
        for (uint32_t id : *ids) {
            top = any ? std::max(top, id) : id;
            any = true;
        }
    }
    if (any) {
        next_subject_id = top == kLastSubjectId ? top : top + 1;  // loading refuses the last id
    }
    VX_LOG_DEBUG("Resume top subject to id = {}", next_subject_id);
    next_instance_id = GetInstanceCount();
    VX_LOG_DEBUG("Resume top instance to id = {}", next_instance_id);
    return true;
}

// ------------------------------------------------------------------ saving

bool EnrollDB::SaveEmbeddingData(const std::string &path) {
    // The index is written from its consolidated form, so a buffer still being built is
    // consolidated first. If that fails, nothing is written and the path is not recorded.
    if (!is_consolidated && !Consolidate()) {
        return false;
    }
    // The path is recorded before the write, so even after a failure a later Update writes to it.
    embedding_path = path;
    std::string reason;
    const bool written = WriteFileAtomically(
        path, [this](int fd, std::string &why) { return index->WriteNodes(fd, why); }, reason);
    if (!written) {
        VX_LOG_ERROR("Save embedding to {} failed, reason {}", path, reason);
        NoteSaveError(path, reason);
        return false;
    }
    // Read the new file back so that memory holds exactly what a later load
    // gives; the built copy stays in use if that fails.
    auto reloaded = std::make_unique<EnrollIndex>();
    if (!reloaded->LoadChecked(path, reason)) {
        VX_LOG_ERROR("Load embedding from {} failed", path);
        VX_LOG_ERROR("{}", reason);
        NoteSaveError(path, "not read back: " + reason);
        return false;
    }
    // embeddings_changed is cleared only once the read-back succeeds, so a failed read-back leaves
    // it set and the next Update saves again.
    index = std::move(reloaded);
    embeddings_changed = false;
    return true;
}

bool EnrollDB::SaveMetaData(const std::string &path) {
    // As with embeddings, the path is kept even when the write fails. metadata_changed stays set
    // on failure, so Update retries.
    metadata_path = path;
    const std::string text = DumpMetadata(MetadataToJson(meta), path);
    std::string reason;
    const bool written = WriteFileAtomically(
        path, [&text](int fd, std::string &why) { return WriteAll(fd, text.data(), text.size(), why); }, reason);
    if (!written) {
        VX_LOG_ERROR("Save meta to {} failed, reason {}", path, reason);
        NoteSaveError(path, reason);
        return false;
    }
    metadata_changed = false;
    return true;
}

void EnrollDB::NoteSaveError(const std::string &path, const std::string &reason) {
    // Only the first error is kept. ExportDB and Update clear save_error at their start, so it
    // names the first failure of the current call.
    if (save_error.empty()) {
        save_error = path + ": " + reason;
    }
}

bool EnrollDB::ExportDB(const std::string &directory) {
    save_error.clear();
    if (!IsDirectory(directory)) {
        MakeDirectory(directory, 0775);
        // MakeDirectory is silent: asked again, the system says why.
        if (!IsDirectory(directory) && ::mkdir(directory.c_str(), 0775) != 0) {
            const std::string reason = std::string("cannot create the directory: ") + std::strerror(errno);
            VX_LOG_ERROR("Export database to {} failed, reason {}", directory, reason);
            NoteSaveError(directory, reason);
            return false;
        }
    }
    // Both saves are run before their results are combined, so the metadata is written even when
    // the embeddings fail.
    const bool embeddingsSaved = SaveEmbeddingData(JoinPath(directory, s_EnrollDBIndexFile));
    const bool metadataSaved = SaveMetaData(JoinPath(directory, s_EnrollDBMetaFile));
    if (embeddingsSaved && metadataSaved) {
        VX_LOG_DEBUG("Export database to {}", directory);
    }
    return embeddingsSaved && metadataSaved;
}

bool EnrollDB::Update() {
    save_error.clear();
    bool ok = true;
    if (embeddings_changed) {
        if (!is_consolidated) {
            // The result of Consolidate is ignored here; SaveEmbeddingData tries again and reports
            // failure itself. save_error is cleared first, as in ExportDB.
            Consolidate();
        }
        VX_LOG_DEBUG("Update the embedding data");
        // The save is placed before && ok, so it runs even after an earlier failure.
        ok = SaveEmbeddingData(embedding_path) && ok;
    }
    if (metadata_changed) {
        VX_LOG_DEBUG("Update the metadata");
        ok = SaveMetaData(metadata_path) && ok;
    }
    return ok;
}

// ----------------------------------------------------------------- merging

bool EnrollDB::Append(const EnrollDB &other, bool force) {
    // Fails without changes when other is not consolidated. Otherwise this database is
    // unconsolidated while instances are inserted and consolidated again only if it was before.
    // Past that point the result is true.
    if (!other.is_consolidated) {
        return false;
    }
    const bool wasConsolidated = is_consolidated;
    UnConsolidate();
    std::vector<float> embedding;
    std::vector<float> similarities;
    std::vector<uint32_t> neighbours;
    for (const auto &subjectName : other.GetSubjectNames()) {
        const bool held = HasSubject(subjectName);
        if (held) {
            VX_LOG_WARN("Already enrolled: {}", subjectName);
        }
        // The warning for an already enrolled name comes first, so it is logged even for the
        // unregistered name, whose instances are never copied.
        if (subjectName == s_UnregisteredName) {
            continue;
        }
        for (uint32_t instanceId : other.GetSubjectInstanceIdsByName(subjectName)) {
            if (!other.GetEmbedding(instanceId, embedding)) {
                continue;
            }
            const auto otherName = other.meta.instance_id_to_name.find(instanceId);
            const std::string instanceName =
                otherName == other.meta.instance_id_to_name.end() ? std::string() : otherName->second;
            SearchNeighbours(embedding, 1, similarities, neighbours);
            // Below the conflict score, or with no neighbour at all, the instance is inserted.
            // Above it, a nearest neighbour that is not enrolled drops the instance even with
            // force. For a held name, a neighbour of the same subject is skipped only above the
            // duplicate score, and any other neighbour is always skipped. For a new name, any such
            // neighbour is skipped. force overrides only these skips.
            if (!neighbours.empty() && similarities.front() > kMergeConflictSimilarity) {
                const uint32_t nearest = neighbours.front();
                const float similarity = similarities.front();
                if (!IsInstanceEnrolled(nearest)) {
                    continue;
                }
                const auto nearestSubject = meta.subject_id_to_name.find(GetSubjectIdOfInstance(nearest));
                const std::string nearestSubjectName =
                    nearestSubject == meta.subject_id_to_name.end() ? std::string() : nearestSubject->second;
                bool skip = false;
                if (held && nearestSubjectName == subjectName) {
                    skip = similarity > kMergeDuplicateSimilarity;
                } else if (held) {
                    VX_LOG_WARN("The instance from {}/{} conflict with existing {}", subjectName, instanceName,
                                nearestSubjectName);
                    skip = true;
                } else {
                    const auto nearestName = meta.instance_id_to_name.find(nearest);
                    VX_LOG_WARN("The instance {}/{} already enrolled in {}", subjectName, instanceName,
                                nearestName == meta.instance_id_to_name.end() ? std::to_string(nearest)
                                                                              : nearestName->second);
                    skip = true;
                }
                if (skip && !force) {
                    continue;
                }
            }
            // Every copied instance gets a fresh unique id from this database; the unique ids of
            // other are not carried over.
            Insert(NewUniqueId(), embedding, subjectName, instanceName, false);
        }
    }
    if (wasConsolidated) {
        Consolidate();
    }
    return true;
}

}  // namespace optiva
}  // namespace qelt
