/*
 * Keeps the pseudo merge table, one row per parent subject id holding an integer array of child
 * subject ids, in step with a PseudoMergeCache map from parent to children that the caller owns.
 * LoadPseudoMergeGroups builds that cache from the table. InsertPseudoMergeGroup rejects a group
 * that would close a cycle, flattens it against the cache, applies it to a copy of the cache,
 * rewrites the table from that copy in one transaction and only then hands the copy back.
 * InsertPseudoMergeGroupBasic and DeletePseudoMergeGroup write one parent's row and take no cache,
 * so a caller keeping one must bring it in line itself.
 */
#include "qelt/common/logging.h"
#include "qelt/common/service_utils.h"
#include "qelt/psql/face_psql_manager.h"

#include <algorithm>
#include <stdexcept>
#include <unordered_set>

namespace qelt {
namespace vexa {

namespace {

// Linear scan; the merge code calls it before each push_back so that a child list holds each id
// once.
bool Contains(const std::vector<uint32_t> &list, uint32_t id) {
    return std::find(list.begin(), list.end(), id) != list.end();
}

// '{3,4}': the array literal of the children, as a quoted text.
std::string ChildArrayText(const std::vector<uint32_t> &children) { return "{" + joinStr(children, ",") + "}"; }

// Children are stored as INTEGER but read as unsigned decimal numbers, kept
// as their low 32 bits.
uint32_t ReadChildId(const std::string &text) {
    std::size_t used = 0;
    const unsigned long long v = std::stoull(text, &used, 10);
    // std::stoull accepts a minus sign and turns "-1" into the largest unsigned value, so a
    // leading '-' is refused by hand; used must reach the end, so "12abc" is refused too. Empty or
    // non-numeric text already makes stoull throw std::invalid_argument.
    if (used != text.size() || text.empty() || text[0] == '-') {
        throw std::invalid_argument("not an unsigned subject id: " + text);
    }
    return static_cast<uint32_t>(v);
}

}  // namespace

// Returns false and leaves the cache untouched on a failed select or on any exception while
// converting, such as a child element that ReadChildId refuses.
bool FacePsqlManager::LoadPseudoMergeGroups(PseudoMergeCache &cache) {
    try {
        pqxx::result r;
        if (!PsqlManager::Select(pseudoMergeTableName, {"parent_subject_id", "child_subject_ids"}, "", r)) {
            VX_LOG_ERROR("Failed to load pseudo merge groups: the select failed, cache left as it was");
            return false;
        }
        // Built aside so that a row that does not convert leaves the cache as it was.
        PseudoMergeCache loaded;
        for (const auto &row : r) {
            const uint32_t parent = row["parent_subject_id"].as<uint32_t>();
            const pqxx::field children = row["child_subject_ids"];
            // A NULL array skips the row, so that parent gets no cache entry at all.
            if (children.is_null()) {
                continue;
            }
            std::vector<std::string> elements;
            ParseArrResult(std::string_view(children.c_str(), children.size()), elements);
            std::vector<uint32_t> ids;
            ids.reserve(elements.size());
            for (const auto &e : elements) {
                ids.push_back(ReadChildId(e));
            }
            // Two rows with the same parent leave the later row's children.
            loaded[parent] = std::move(ids);
        }
        cache = std::move(loaded);
        VX_LOG_DEBUG("Loaded {} pseudo merge groups from database", cache.size());
        return true;
    } catch (const std::exception &e) {
        VX_LOG_ERROR("Failed to load pseudo merge groups: {}", e.what());
        return false;
    }
}

// Removes every row of that parent through one Delete call and reports only whether it succeeded;
// no cache is read or changed.
bool FacePsqlManager::DeletePseudoMergeGroup(uint32_t parentSubjectId) {
    try {
        pqxx::result r;
        if (!PsqlManager::Delete(pseudoMergeTableName, "WHERE parent_subject_id = " + std::to_string(parentSubjectId),
                                 r)) {
            return false;
        }
        VX_LOG_DEBUG("Deleted pseudo merge group for parent subject {}", parentSubjectId);
        return true;
    } catch (const std::exception &e) {
        VX_LOG_ERROR("Failed to delete pseudo merge group: {}", e.what());
        return false;
    }
}

// Writes the group exactly as given: no cycle check, no flattening and no cache update, unlike
// InsertPseudoMergeGroup.
bool FacePsqlManager::InsertPseudoMergeGroupBasic(const PseudoMergeGroup &group) {
    try {
        const std::string parent = std::to_string(group.parent_subject_id);
        const std::string array = ChildArrayText(group.child_subject_ids);
        // Delete and insert commit together: the parent never ends up without its row.
        const bool ok = RunStatements(true, [&](pqxx::transaction_base &tx) {
            Exec(tx, "DELETE FROM " + pseudoMergeTableName + " WHERE parent_subject_id = " + parent + ";");
            Exec(tx, "INSERT INTO " + pseudoMergeTableName + " (parent_subject_id, child_subject_ids) VALUES (" +
                    parent + ", " + Val2QueryStr(array) + ") RETURNING uid;");
        });
        if (!ok) {
            return false;
        }
        VX_LOG_DEBUG("Deleted pseudo merge group for parent subject {}", group.parent_subject_id);
        VX_LOG_DEBUG("Basic insertion: parent={}, children={}", group.parent_subject_id, array);
        return true;
    } catch (const std::exception &e) {
        VX_LOG_ERROR("Failed to perform basic pseudo merge group insertion: {}", e.what());
        return false;
    }
}

// Returns true when adding parent to children would close a cycle, and also on any exception, so a
// failed check blocks the insert rather than letting it through.
bool FacePsqlManager::DetectCircularDependency(uint32_t parentSubjectId, const std::vector<uint32_t> &childSubjectIds,
                                               const PseudoMergeCache &cache) {
    try {
        for (uint32_t child : childSubjectIds) {
            if (child == parentSubjectId) {
                VX_LOG_ERROR("Direct self-reference detected: {} -> [{}]", parentSubjectId, child);
                return true;
            }
        }
        // The proposed list replaces the parent's current one in a copy, so the search sees the
        // graph as it would be after the insert.
        PseudoMergeCache graph = cache;
        graph[parentSubjectId] = childSubjectIds;

        std::unordered_set<uint32_t> visited;
        std::unordered_set<uint32_t> onPath;
        // Iterative depth-first search: a long chain cannot exhaust the stack.
        struct Frame {
            uint32_t node;
            // Index into the node's child list of the next child to follow.
            std::size_t next;
        };
        auto hasCycleFrom = [&](uint32_t start) {
            if (onPath.count(start)) {
                VX_LOG_ERROR("Cycle detected involving node {}", start);
                return true;
            }
            if (visited.count(start)) {
                return false;
            }
            std::vector<Frame> stack{{start, 0}};
            visited.insert(start);
            onPath.insert(start);
            while (!stack.empty()) {
                // top is a reference into stack and is used only before the push_back below, which
                // may reallocate the vector and leave it dangling.
                Frame &top = stack.back();
                const auto it = graph.find(top.node);
                // A node with no entry is a leaf; it, like any node whose children have all been
                // followed, leaves the current path.
                if (it == graph.end() || top.next >= it->second.size()) {
                    onPath.erase(top.node);
                    stack.pop_back();
                    continue;
                }
                const uint32_t child = it->second[top.next++];
                // A child already on the current path is a back edge. Example: cache {2:[3]} plus
                // group 3 to [2] gives 3, 2, 3, and 3 is found on the path.
                if (onPath.count(child)) {
                    VX_LOG_ERROR("Cycle detected involving node {}", child);
                    return true;
                }
                // A visited node off the path was fully explored without a cycle, so it is not
                // entered again.
                if (visited.insert(child).second) {
                    onPath.insert(child);
                    stack.push_back({child, 0});
                }
            }
            return false;
        };

        if (hasCycleFrom(parentSubjectId)) {
            return true;
        }
        // Every other parent is searched too, so a cycle already in the cache that does not touch
        // this parent also makes the check fail.
        for (const auto &entry : graph) {
            if (!visited.count(entry.first) && hasCycleFrom(entry.first)) {
                return true;
            }
        }
        return false;
    } catch (const std::exception &e) {
        VX_LOG_ERROR("Error during circular dependency detection: {}", e.what());
        return true;
    }
}

// Starts from the parent's children already in the cache and appends, in order and without
// repeats, each new child followed by that child's own cached children; only one level is
// expanded. Example: cache {1:[9], 5:[6,7]} and group 1 to [5,8] give 1 to [9,5,6,7,8]. Returns
// false only on an exception.
bool FacePsqlManager::FlattenMergeRelationshipsInMemory(const PseudoMergeGroup &group, PseudoMergeGroup &flattened,
                                                        const PseudoMergeCache &cache) {
    try {
        flattened.parent_subject_id = group.parent_subject_id;
        const auto own = cache.find(group.parent_subject_id);
        flattened.child_subject_ids = own == cache.end() ? std::vector<uint32_t>{} : own->second;
        auto append = [&](uint32_t id) {
            if (!Contains(flattened.child_subject_ids, id)) {
                flattened.child_subject_ids.push_back(id);
            }
        };
        for (uint32_t child : group.child_subject_ids) {
            const auto sub = cache.find(child);
            if (sub != cache.end()) {
                VX_LOG_DEBUG("Flattening: {} (parent) has children {}", child, joinStr(sub->second, ", "));
                append(child);
                for (uint32_t grandChild : sub->second) {
                    append(grandChild);
                }
            } else {
                append(child);
            }
        }
        VX_LOG_INFO("Flattened merge group in memory: {} -> {} (original: {})", flattened.parent_subject_id,
                    joinStr(flattened.child_subject_ids, ", "), joinStr(group.child_subject_ids, ", "));
        return true;
    } catch (const std::exception &e) {
        VX_LOG_ERROR("Error flattening merge relationships in memory: {}", e.what());
        return false;
    }
}

// Three steps on the cache: each child that is itself a parent loses its entry and is appended to
// removedParents, which is not cleared first; each other parent listing this parent gets it
// replaced by the flattened children; then the parent's entry is set. Example: cache {10:[1,2],
// 5:[6,7]} with flattened 1 to [5,6,7,8] gives removedParents [5] and cache {10:[2,5,6,7,8],
// 1:[5,6,7,8]}.
bool FacePsqlManager::UpdateMemoryCacheWithMerge(const PseudoMergeGroup &flattened, PseudoMergeCache &cache,
                                                 std::vector<uint32_t> &removedParents) {
    try {
        const uint32_t parent = flattened.parent_subject_id;
        std::vector<uint32_t> formerParents;
        for (uint32_t child : flattened.child_subject_ids) {
            if (cache.count(child)) {
                formerParents.push_back(child);
            }
        }
        for (uint32_t id : formerParents) {
            removedParents.push_back(id);
            cache.erase(id);
            VX_LOG_DEBUG("Removed former parent relationship from memory: {}", id);
        }
        for (auto &entry : cache) {
            if (entry.first == parent || !Contains(entry.second, parent)) {
                continue;
            }
            auto &list = entry.second;
            list.erase(std::remove(list.begin(), list.end(), parent), list.end());
            for (uint32_t child : flattened.child_subject_ids) {
                if (!Contains(list, child)) {
                    list.push_back(child);
                }
            }
            VX_LOG_INFO("Updated transitive relationship in memory: {} now has children {}", entry.first,
                        joinStr(list, ", "));
        }
        cache[parent] = flattened.child_subject_ids;
        VX_LOG_INFO("Added new relationship to memory cache: {} -> {}", parent,
                    joinStr(flattened.child_subject_ids, ", "));
        return true;
    } catch (const std::exception &e) {
        VX_LOG_ERROR("Error updating memory cache with merge: {}", e.what());
        return false;
    }
}

// Deletes the rows of removedParents, then deletes and reinserts the row of every cache entry,
// changed or not, so those parents end up matching the cache; rows of parents in neither list are
// left alone.
bool FacePsqlManager::SyncMemoryCacheToDatabase(const PseudoMergeCache &cache,
                                                const std::vector<uint32_t> &removedParents) {
    try {
        // The whole rewrite is one transaction: a failure leaves the table as it was.
        std::string failure;
        const bool ok = RunStatements(true, [&](pqxx::transaction_base &tx) {
            // failure names the step that was running when an Exec throws; it is cleared at the
            // start and after the last step so only an unfinished step leaves a message.
            failure.clear();
            for (uint32_t id : removedParents) {
                failure = fmt::format("Failed to delete parent group {} from database", id);
                Exec(tx, "DELETE FROM " + pseudoMergeTableName + " WHERE parent_subject_id = " + std::to_string(id) +
                        ";");
            }
            for (const auto &entry : cache) {
                failure = fmt::format("Failed to upsert group {} -> {} to database", entry.first,
                                      joinStr(entry.second, ", "));
                const std::string parent = std::to_string(entry.first);
                Exec(tx, "DELETE FROM " + pseudoMergeTableName + " WHERE parent_subject_id = " + parent + ";");
                Exec(tx, "INSERT INTO " + pseudoMergeTableName + " (parent_subject_id, child_subject_ids) VALUES (" +
                        parent + ", " + Val2QueryStr(ChildArrayText(entry.second)) + ") RETURNING uid;");
            }
            failure.clear();
        });
        if (!ok) {
            if (!failure.empty()) {
                VX_LOG_ERROR("{}", failure);
            }
            return false;
        }
        VX_LOG_INFO("Successfully synced memory cache to database: {} relationships updated/inserted, {} deleted",
                    cache.size(), removedParents.size());
        return true;
    } catch (const std::exception &e) {
        VX_LOG_ERROR("Error syncing memory cache to database: {}", e.what());
        return false;
    }
}

// Order matters: the cycle check runs on the group as given against the untouched cache,
// flattening and the update read that same cache, and the caller's cache is replaced only after
// the table rewrite succeeds. Every false return leaves the caller's cache as it was.
bool FacePsqlManager::InsertPseudoMergeGroup(const PseudoMergeGroup &group, PseudoMergeCache &cache) {
    try {
        if (DetectCircularDependency(group.parent_subject_id, group.child_subject_ids, cache)) {
            VX_LOG_ERROR("Circular dependency detected for parent {} with children {}", group.parent_subject_id,
                         joinStr(group.child_subject_ids, ", "));
            return false;
        }
        PseudoMergeGroup flattened;
        if (!FlattenMergeRelationshipsInMemory(group, flattened, cache)) {
            VX_LOG_ERROR("Failed to flatten merge relationships in memory");
            return false;
        }
        // Work on a copy: the caller's cache changes only when the table did.
        PseudoMergeCache updated = cache;
        std::vector<uint32_t> removedParents;
        if (!UpdateMemoryCacheWithMerge(flattened, updated, removedParents)) {
            VX_LOG_ERROR("Failed to update memory cache with merge");
            return false;
        }
        if (!SyncMemoryCacheToDatabase(updated, removedParents)) {
            VX_LOG_ERROR("Failed to sync memory cache to database");
            return false;
        }
        cache = std::move(updated);
        VX_LOG_INFO("Successfully inserted pseudo merge group (memory-optimized): parent={}, children={}",
                    flattened.parent_subject_id, joinStr(flattened.child_subject_ids, ", "));
        return true;
    } catch (const std::exception &e) {
        VX_LOG_ERROR("Failed to insert pseudo merge group (memory-optimized): {}", e.what());
        return false;
    }
}

}  // namespace vexa
}  // namespace qelt
