// Pseudo-merging subject groups: every group of a request is applied to a
// working copy of the relation; the relation, rewritten once, and the group
// names are stored in one transaction, and only then do the caches and the
// renamed rows in memory change.
#include "face_changes.h"

#include "qelt/common/json_limits.h"
#include "qelt/common/logging.h"
#include "qelt/common/service_utils.h"
#include "qelt/net/http_message.h"

#include <optional>
#include <set>

namespace qelt {
namespace vexa {

using namespace changes;

namespace {

// Every group reported as failed carries this same text, whether the refusal came from the
// in-memory checks or from the store.
const char *const kStoreFailure = "Failed to store - possible circular dependency or database error";

// `key` is the body's member name exactly as sent (for example "07"), so updated_data echoes it
// back. `flattened` is filled from the working copy once the group has been applied.
struct GroupRequest {
    std::string key;
    PseudoMergeGroup group;
    std::vector<uint32_t> flattened;
};

nlohmann::json FailureResult(const GroupRequest &g) {
    return {{"parent_subject_id", g.group.parent_subject_id},
            {"child_subject_ids", g.group.child_subject_ids},
            {"status", "failed"},
            {"error", kStoreFailure}};
}

}  // namespace

int FaceOp::PseudoMergeGroups(const net::HttpRequest &request, net::HttpResponse &response) {
    const auto start = std::chrono::steady_clock::now();
    VX_LOG_DEBUG("PseudoMergeGroups in, time = {}", GetCurrentTimeStamp());
    if (!psqlManager) {
        VX_LOG_ERROR("No psql connected");
        return ResponseStatus(&response, 404, "Cannot connect to psql face DB");
    }
    // The empty JSON body is set only after the database check, so the 404 above carries none,
    // while every later response carries this object.
    response.setJson(nlohmann::json::object());
    if (!net::IsJsonContentType(request.contentType())) {
        VX_LOG_WARN("application type is not json");
        return ResponseStatus(&response, 400);
    }
    const nlohmann::json &body = request.json();
    if (body.is_null() || !body.is_object()) {
        VX_LOG_WARN("bad json format");
        return ResponseStatus(&response, 400);
    }

    std::vector<GroupRequest> requests;
    for (const auto &[key, value] : body.items()) {
        // Parsing against the full 64-bit range first, then comparing with kMaxSubjectId, keeps
        // "not a number" and "out of range" as two distinct 400 messages.
        const auto parent = ParseWhole(key, UINT64_MAX);
        if (!parent) {
            VX_LOG_ERROR("Error processing pseudo merge groups: {}", "parent '" + key + "' is not a number");
            return ResponseStatus(&response, 400, "Error processing merge groups");
        }
        if (*parent > kMaxSubjectId) {
            const std::string message = "parent subject id '" + key + "' is out of range";
            VX_LOG_WARN("{}", message);
            return ResponseStatus(&response, 400, message.c_str());
        }
        GroupRequest g{key, {static_cast<uint32_t>(*parent), {}}, {}};
        // A value that is not an array yields no children, and the group is skipped below.
        // Elements that are neither numbers nor strings are dropped silently, so [3, null, "4"]
        // gives children 3 and 4. A non-numeric string rejects the whole request, and nothing is
        // stored.
        if (value.is_array()) {
            for (const auto &element : value) {
                if (!element.is_number() && !element.is_string()) {
                    continue;
                }
                const auto child = JsonWhole(element, UINT64_MAX);
                if (!child) {
                    VX_LOG_ERROR("Error processing pseudo merge groups: {}",
                                 "child " + DescribeJsonValue(element) + " is not a number");
                    return ResponseStatus(&response, 400, "Error processing merge groups");
                }
                if (*child > kMaxSubjectId) {
                    const std::string message = "child subject id " + DescribeJsonValue(element) + " is out of range";
                    VX_LOG_WARN("{}", message);
                    return ResponseStatus(&response, 400, message.c_str());
                }
                g.group.child_subject_ids.push_back(static_cast<uint32_t>(*child));
            }
        }
        // A group with no usable children is skipped, not refused. If every group is skipped,
        // nothing is stored and the reply is 200 with status "no_data_processed".
        if (g.group.child_subject_ids.empty()) {
            VX_LOG_WARN("No valid child subject IDs found for parent {}", g.group.parent_subject_id);
            continue;
        }
        requests.push_back(std::move(g));
    }

    // The parent's id is what searches, saves and exports report for the
    // whole group. Any subject may head one, also one whose own faces are
    // gone; an id never handed out would later be given to a stranger.
    std::set<uint32_t> parents;
    for (const auto &g : requests) {
        parents.insert(g.group.parent_subject_id);
    }
    std::optional<uint32_t> stranger;
    // This check runs in a transaction of its own, before any group is applied. A failing
    // RunChange gives 500, and a parent never handed out gives 400, before anything is written.
    if (!parents.empty() && !psqlManager->RunChange([&](pqxx::transaction_base &tx) {
            stranger = FirstNeverHandedOut(*psqlManager, tx, parents);
        })) {
        return ResponseStatus(&response, 500, "Error processing merge groups");
    }
    if (stranger) {
        const std::string message = "parent subject id " + std::to_string(*stranger) + " is not a known subject";
        VX_LOG_WARN("{}", message);
        return ResponseStatus(&response, 400, message.c_str());
    }

    // Every group on the working copy first: a refused one stores nothing.
    PseudoMergeCache working = pseudoMergeGroups;
    nlohmann::json updatedData = nlohmann::json::object();
    bool refused = false;
    for (auto &g : requests) {
        PseudoMergeGroup flattened;
        std::vector<uint32_t> removedParents;
        if (psqlManager->DetectCircularDependency(g.group.parent_subject_id, g.group.child_subject_ids, working) ||
            !psqlManager->FlattenMergeRelationshipsInMemory(g.group, flattened, working) ||
            !psqlManager->UpdateMemoryCacheWithMerge(flattened, working, removedParents)) {
            VX_LOG_ERROR("Failed to process pseudo merge group: parent={}, children={}", g.group.parent_subject_id,
                         joinStr(g.group.child_subject_ids, ", "));
            VX_LOG_WARN("Some merge operations failed, cache not updated");
            updatedData[g.key] = FailureResult(g);
            refused = true;
            break;
        }
        const auto it = working.find(g.group.parent_subject_id);
        // This is the parent's whole child list after the merge, so it can include children joined
        // by earlier groups or earlier requests. It is empty if the parent has no entry.
        g.flattened = it == working.end() ? std::vector<uint32_t>{} : it->second;
    }

    bool stored = false;
    ObjectList committed;
    if (!refused && !requests.empty()) {
        stored = psqlManager->RunChange([&](pqxx::transaction_base &tx) {
            // The outputs are reset at the start of the body, so every run of it begins from
            // empty.
            committed.clear();
            // The relation is rewritten once from the final working copy, not once per group.
            psqlManager->RewritePseudoMergeGroups(tx, working);
            std::set<uint32_t> renamed;
            for (const auto &g : requests) {
                // The parent's name comes first; otherwise the first non-empty name among the
                // flattened children in their order is used. For example, with parent 5 unnamed
                // and flattened [8, 9] where 8 is named "A", the rows of 5, 8 and 9 all get "A".
                // With no name anywhere, the group's rows are left as they are.
                std::string name = SubjectNameIn(*psqlManager, tx, g.group.parent_subject_id);
                for (std::size_t i = 0; name.empty() && i < g.flattened.size(); ++i) {
                    name = SubjectNameIn(*psqlManager, tx, g.flattened[i]);
                }
                if (name.empty()) {
                    continue;
                }
                // The parent goes first, and repeats of the parent inside the flattened list are
                // left out.
                std::vector<uint32_t> ids{g.group.parent_subject_id};
                for (const uint32_t id : g.flattened) {
                    if (id != g.group.parent_subject_id) {
                        ids.push_back(id);
                    }
                }
                psqlManager->ExecChange(tx, "UPDATE vx_face_db SET subject_name = " + NameLiteral(name) +
                                                " WHERE subject_id in (" + joinStr(ids, ", ") + ");");
                renamed.insert(ids.begin(), ids.end());
            }
            if (!renamed.empty()) {
                const std::vector<uint32_t> ids(renamed.begin(), renamed.end());
                // The renamed rows are read back inside the same transaction, so that memory later
                // takes exactly what was committed.
                committed = SelectRows(*psqlManager, tx, "WHERE subject_id IN (" + joinStr(ids, ", ") + ")");
            }
        });
        // A failed store marks every group as failed, and the caches and memory stay as they were.
        if (!stored) {
            for (const auto &g : requests) {
                VX_LOG_ERROR("Failed to process pseudo merge group: parent={}, children={}",
                             g.group.parent_subject_id, joinStr(g.group.child_subject_ids, ", "));
                updatedData[g.key] = FailureResult(g);
            }
        }
    }

    int processed = 0;
    if (stored) {
        for (const auto &g : requests) {
            // The comparison is order-sensitive: flattened [3, 4] against a request of [4, 3]
            // reports "flattened": true.
            const bool flattenedDiffers = g.flattened != g.group.child_subject_ids;
            nlohmann::json result = {{"parent_subject_id", g.group.parent_subject_id},
                                     {"child_subject_ids", g.flattened},
                                     {"original_request", g.group.child_subject_ids},
                                     {"status", "success"},
                                     {"flattened", flattenedDiffers}};
            if (flattenedDiffers) {
                result["note"] = "Hierarchical relationships were flattened";
            }
            updatedData[g.key] = std::move(result);
            VX_LOG_INFO("Successfully processed pseudo merge group: parent={}, final_children={}, original_request={}",
                        g.group.parent_subject_id, joinStr(g.flattened, ", "),
                        joinStr(g.group.child_subject_ids, ", "));
            ++processed;
        }
        // The caches change only after the commit. The guard returned by ChangingMemory is held
        // through the cache swap, the relationship rebuild and the row update, until this block
        // ends.
        const auto memory = ChangingMemory();
        pseudoMergeGroups = std::move(working);
        UpdateMergeRelationships(pseudoMergeGroups, mergeRelationships);
        // When no group found a name, `committed` is empty and no rows are followed.
        FollowCommitted(UidsOf(committed), committed);
        VX_LOG_INFO("Successfully updated memory cache with {} merge operations", processed);
    }

    const int64_t elapsed = ElapsedMs(start);
    response.set("processed_groups", processed);
    // This is the new cache size after a successful store and the unchanged size otherwise.
    response.set("total_cache_size", pseudoMergeGroups.size());
    response.set("updated_data", updatedData);
    response.set("elapsed_time_ms", elapsed);
    response.set("status", processed > 0 ? "success" : "no_data_processed");
    VX_LOG_INFO("PseudoMergeGroups completed: {} groups processed, {} total in cache, elapsed time = {} ms", processed,
                pseudoMergeGroups.size(), elapsed);
    // Refused or unstored requests still answer 200. Their failures show only in updated_data and
    // in the status "no_data_processed".
    return ResponseStatus(&response, 200);
}

}  // namespace vexa
}  // namespace qelt
