// Editing an enrolment database after insertion: renaming and removing
// subjects, moving, ignoring and removing instances, and the purge that
// drops removed instances and renumbers the rest.
#include <cstring>

#include "enroll_index.h"
#include "qelt/common/logging.h"
#include "qelt/optiva/enroll_db.h"

namespace qelt {
namespace optiva {

// Returns false and changes nothing when no subject is found under oldName. The id comes from the
// name map, so if several subjects share oldName, only the one that map points at is renamed. The
// id-to-name entry is written before the comparison, and metadata_changed is set even when both
// names are equal.
bool EnrollDB::RenameSubject(const std::string &oldName, const std::string &newName) {
    const auto found = meta.subject_name_to_id.find(oldName);
    if (found == meta.subject_name_to_id.end()) {
        return false;
    }
    const uint32_t subjectId = found->second;
    meta.subject_id_to_name[subjectId] = newName;
    if (newName != oldName) {
        // A name another subject holds is taken over: the name now finds the
        // renamed subject, the other keeps it as its own name. The old name
        // still finds any other subject named so.
        meta.subject_name_to_id[newName] = subjectId;
        ResolveName(subjectId, oldName);
    }
    metadata_changed = true;
    return true;
}

// The result of each single assignment is not looked at, so this returns true for any input; an
// empty list assigns nothing.
bool EnrollDB::AssignInstancesToSubject(uint32_t subjectId, const std::vector<uint32_t> &instanceIds) {
    for (uint32_t instanceId : instanceIds) {
        AssignInstanceToSubject(subjectId, instanceId);
    }
    return true;
}

// An existing subject of that name is reused rather than duplicated. False comes back only when
// the subject is absent and CreateSubject fails; otherwise the result is that of
// AssignInstancesToSubject.
bool EnrollDB::CreateSubjectWithInstances(const std::string &subjectName, const std::vector<uint32_t> &instanceIds) {
    if (!HasSubject(subjectName) && !CreateSubject(subjectName)) {
        return false;
    }
    return AssignInstancesToSubject(GetSubjectId(subjectName), instanceIds);
}

// Drops the subject's relation set, enrolled mark and name, but leaves instance_id_to_subject_id
// alone. Callers must detach the instances first, as RemoveSubject does; otherwise those instances
// would still point at a subject that no longer exists.
bool EnrollDB::EraseSubject(uint32_t subjectId) {
    if (!HasSubjectId(subjectId)) {
        return false;
    }
    meta.subject_relation_map.erase(subjectId);
    meta.enrolled_subject_ids.erase(subjectId);
    const auto name = meta.subject_id_to_name.find(subjectId);
    if (name != meta.subject_id_to_name.end()) {
        // The name is copied before erase, because erase destroys the string the iterator refers
        // to, and ResolveName still needs it.
        const std::string released = name->second;
        meta.subject_id_to_name.erase(name);
        ResolveName(subjectId, released);
    }
    metadata_changed = true;
    return true;
}

// A subject without a relation entry counts as success. Each member loses its link to the subject,
// then the set is emptied. The subject keeps an empty entry in subject_relation_map, and no change
// flag is set here.
bool EnrollDB::DetachSubjectInstances(uint32_t subjectId) {
    const auto it = meta.subject_relation_map.find(subjectId);
    if (it == meta.subject_relation_map.end()) {
        return true;
    }
    for (uint32_t instanceId : it->second) {
        meta.instance_id_to_subject_id.erase(instanceId);
    }
    it->second.clear();
    return true;
}

bool EnrollDB::RemoveSubject(uint32_t subjectId) {
    if (!HasSubjectId(subjectId)) {
        return false;
    }
    // Detaching must come before erasing: EraseSubject deletes the relation set that
    // DetachSubjectInstances walks to find the instances.
    DetachSubjectInstances(subjectId);
    return EraseSubject(subjectId);
}

bool EnrollDB::RemoveSubjectByName(const std::string &subjectName) {
    const auto it = meta.subject_name_to_id.find(subjectName);
    // An unknown name gives false without touching anything.
    return it != meta.subject_name_to_id.end() && RemoveSubject(it->second);
}

bool EnrollDB::IgnoreInstance(uint32_t instanceId) {
    // insert reports false for an id that is already ignored, so a second call returns false and
    // leaves metadata_changed as it was. The id is not range-checked here.
    if (!meta.ignored_instance_ids.insert(instanceId).second) {
        return false;
    }
    metadata_changed = true;
    return true;
}

// Only records the mark; the embedding and all metadata stay until PurgeRemovedInstances. Marking
// twice is harmless because the ids are kept in a set.
bool EnrollDB::MarkInstanceRemoved(uint32_t instanceId) {
    removed_instance_ids.insert(instanceId);
    embeddings_changed = true;
    return true;
}

bool EnrollDB::RemoveInstance(uint32_t instanceId) {
    // Valid ids run from 0 to GetInstanceCount() - 1. The instance is also ignored, so it is
    // skipped until the purge drops it. IgnoreInstance's false for an already ignored id is
    // dropped, so this still returns true.
    if (instanceId >= GetInstanceCount()) {
        return false;
    }
    MarkInstanceRemoved(instanceId);
    IgnoreInstance(instanceId);
    return true;
}

void EnrollDB::ReleaseNameIfInactive(uint32_t subjectId) {
    const auto name = meta.subject_id_to_name.find(subjectId);
    // A name is released only when the subject has one and IsSubjectActive reports it inactive.
    if (name != meta.subject_id_to_name.end() && !IsSubjectActive(subjectId)) {
        ResolveName(subjectId, name->second);
    }
}

bool EnrollDB::PurgeRemovedInstances() {
    // With nothing marked, this returns false and leaves every container and flag as it was.
    if (removed_instance_ids.empty()) {
        return false;
    }
    const uint32_t count = GetInstanceCount();
    std::vector<bool> removed(count, false);
    uint32_t marked = 0;
    // Marks at or beyond the count are skipped. Because the marks form a set, marked counts
    // distinct in-range ids; with count 4 and marks {1, 3, 9}, removed becomes {f, t, f, t} and
    // marked is 2.
    for (uint32_t instanceId : removed_instance_ids) {
        if (instanceId < count) {
            removed[instanceId] = true;
            ++marked;
        }
    }
    if (marked == 0) {
        removed_instance_ids.clear();  // marks of ids that no longer exist
        return false;
    }
    // When every instance is marked, compaction is skipped: the buffer and maps are emptied and
    // numbering restarts at 0.
    if (marked == count) {
        ClearBuffer();
        ClearMaps();
        removed_instance_ids.clear();
        next_instance_id = 0;
        metadata_changed = true;
        return true;
    }

    // Work on the buffer: survivors move down in place, keeping their order.
    if (is_consolidated) {
        // A consolidated database keeps its embeddings in the index. They are copied back into the
        // buffer and the index is dropped, so the loop below can compact them in place.
        embedding_buffer.clear();
        CopyDatabaseToBuffer();
        ClearIndex();
        is_consolidated = false;
    }
    // newId maps each surviving old id to its place among the survivors. With count 5 and ids 1
    // and 3 removed, 0→0, 2→1 and 4→2, and next ends at 3.
    std::vector<uint32_t> newId(count, 0);
    uint32_t next = 0;
    for (uint32_t old = 0; old < count; ++old) {
        if (removed[old]) {
            continue;
        }
        newId[old] = next;
        // next never exceeds old, so each survivor moves down into a slot that is free or whose
        // contents were already moved. One forward pass therefore keeps every survivor and their
        // order.
        if (next != old) {
            std::memmove(embedding_buffer.data() + static_cast<std::size_t>(next) * kEmbeddingSize,
                         embedding_buffer.data() + static_cast<std::size_t>(old) * kEmbeddingSize,
                         kEmbeddingSize * sizeof(float));
        }
        ++next;
    }
    // Cuts off the tail slots left behind by the move, so the buffer holds exactly next
    // embeddings.
    embedding_buffer.resize(static_cast<std::size_t>(next) * kEmbeddingSize);

    // Containers keyed by subject id, name or unique id carry over unchanged. Every container
    // keyed by instance id is rebuilt with the new numbers, and entries of removed instances are
    // dropped.
    Metadata previous = std::move(meta);
    meta = Metadata{};
    meta.enrolled_subject_ids = std::move(previous.enrolled_subject_ids);
    meta.ignored_subject_ids = std::move(previous.ignored_subject_ids);
    meta.verified_unique_ids = std::move(previous.verified_unique_ids);
    meta.subject_id_to_name = std::move(previous.subject_id_to_name);
    meta.subject_name_to_id = std::move(previous.subject_name_to_id);
    for (uint32_t old = 0; old < count; ++old) {
        if (removed[old]) {
            continue;
        }
        const uint32_t now = newId[old];
        if (previous.ignored_instance_ids.count(old) != 0) {
            meta.ignored_instance_ids.insert(now);
        }
        // Because old ascends, if two survivors share a unique id, the later one is written last
        // and becomes the live instance. This matches the rule ParseMetadata applies.
        const auto uniqueId = previous.instance_id_to_unique_id.find(old);
        if (uniqueId != previous.instance_id_to_unique_id.end()) {
            meta.instance_id_to_unique_id[now] = uniqueId->second;
            meta.unique_id_to_instance_id[uniqueId->second] = now;
        }
        const auto name = previous.instance_id_to_name.find(old);
        if (name != previous.instance_id_to_name.end()) {
            meta.instance_id_to_name[now] = name->second;
        }
        const auto subject = previous.instance_id_to_subject_id.find(old);
        if (subject != previous.instance_id_to_subject_id.end()) {
            meta.instance_id_to_subject_id[now] = subject->second;
        }
    }
    // Every subject keeps its entry, even if all its members were removed; it is then left with an
    // empty set.
    for (auto &entry : previous.subject_relation_map) {
        auto &members = meta.subject_relation_map[entry.first];
        for (uint32_t old : entry.second) {
            if (old < count && !removed[old]) {
                members.insert(newId[old]);
            }
        }
    }

    // next_instance_id is read after Consolidate, so it equals the compacted count. The marks are
    // cleared last, because they referred to the old numbering.
    Consolidate();
    embeddings_changed = true;
    metadata_changed = true;
    removed_instance_ids.clear();
    next_instance_id = GetInstanceCount();
    return true;
}

}  // namespace optiva
}  // namespace qelt
