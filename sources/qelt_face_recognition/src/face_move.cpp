// Moving instances between subjects: the rows are relabelled, sources left
// without verified rows get pivots, all in one transaction; memory then
// takes every touched row where the placement rule puts it.
#include "face_changes.h"

#include "qelt/common/logging.h"
#include "qelt/common/service_utils.h"
#include "qelt/net/http_message.h"

#include <algorithm>
#include <map>
#include <set>

namespace qelt {
namespace vexa {

using namespace changes;

namespace {

// The name moved rows take: the target's verified name. A target without
// verified rows keeps the name its other rows carry (its id's text is no
// name), so that moving in does not leave it half named and half not.
std::string TargetName(FacePsqlManager &store, pqxx::transaction_base &tx, uint32_t target) {
    // The target id's text is both the SQL value here and the placeholder name that the second
    // query rules out.
    const std::string id = std::to_string(target);
    const pqxx::result verified =
        store.ExecChange(tx, "SELECT 1 FROM vx_face_db WHERE subject_id = " + id + " AND is_verified = TRUE LIMIT 1;");
    // A target with any verified row takes its name through SubjectNameIn, without the fallback
    // below.
    if (!verified.empty()) {
        return SubjectNameIn(store, tx, target);
    }
    const pqxx::result named = store.ExecChange(
        tx, "SELECT DISTINCT subject_name FROM vx_face_db WHERE subject_id = " + id +
                " AND subject_name <> '' AND subject_name <> '" + id + "' ORDER BY subject_name;");
    // With several candidate names, the alphabetically first one is used after a warning. For
    // example, rows of 12 named "12", "" and "B" give "B". With none, the moved rows get an empty
    // name.
    if (named.size() > 1) {
        VX_LOG_WARN("Subject name of {} is not unique!", target);
    }
    return named.empty() ? std::string() : std::string(named[0][0].c_str());
}

}  // namespace

bool FaceOp::ValidateMoveInstanceJson(const nlohmann::json &document, MoveRequest &out, std::string &error) {
    // On a false return, `out` may still hold the keys that were checked before the bad one; the
    // caller uses only the result.
    out.clear();
    // empty() is true for {} and [], so both get the "Empty JSON object" error. A lone number or
    // string is not empty and fails the object check below instead.
    if (document.is_null() || document.empty()) {
        error = "Empty JSON object provided";
        return false;
    }
    if (!document.is_object()) {
        error = "JSON must be an object";
        return false;
    }
    for (const auto &[key, value] : document.items()) {
        // A key above kMaxSubjectId is reported with this same "not a valid number" message.
        if (!ParseWhole(key, kMaxSubjectId)) {
            error = "Subject ID key '" + key + "' is not a valid number";
            return false;
        }
        if (!value.is_array()) {
            error = "Value for subject ID '" + key + "' must be an array";
            return false;
        }
        if (value.empty()) {
            error = "Instance list for subject ID '" + key + "' cannot be empty";
            return false;
        }
        std::vector<uint64_t> ids;
        // Both number and string elements go through JsonWhole, and the two branches differ only
        // in their error text. Checking stops at the first bad element, whose index is named.
        // Repeated uids are kept.
        for (std::size_t i = 0; i < value.size(); ++i) {
            const auto &element = value[i];
            const std::string where = " at index " + std::to_string(i) + " in subject ID '" + key + "'";
            if (element.is_number()) {
                const auto id = JsonWhole(element, UINT64_MAX);
                if (!id) {
                    error = "Invalid numeric value" + where;
                    return false;
                }
                ids.push_back(*id);
            } else if (element.is_string()) {
                const auto id = JsonWhole(element, UINT64_MAX);
                if (!id) {
                    error = "Non-numeric string '" + element.get<std::string>() + "'" + where;
                    return false;
                }
                ids.push_back(*id);
            } else {
                error = "Invalid element type" + where + " (must be number or numeric string)";
                return false;
            }
        }
        // Entries are keyed by the text as sent, so "7" and "07" stay separate here and are joined
        // into one target below.
        out[key] = std::move(ids);
    }
    return true;
}

int FaceOp::MoveInstancePsql(const net::HttpRequest &request, net::HttpResponse &response) {
    const auto start = std::chrono::steady_clock::now();
    VX_LOG_DEBUG("MoveInstancePsql in, time = {}", GetCurrentTimeStamp());
    if (!psqlManager) {
        VX_LOG_ERROR("No psql connected");
        return ResponseStatus(&response, 404, "Cannot connect to psql face db");
    }
    // The content type is checked before the JSON body is set, so this 400 carries no JSON object,
    // unlike the ones below.
    if (!net::IsJsonContentType(request.contentType())) {
        VX_LOG_WARN("Not a json application");
        return ResponseStatus(&response, 400, "not json application");
    }
    response.setJson(nlohmann::json::object());
    const nlohmann::json &body = request.json();
    if (body.is_null()) {
        VX_LOG_WARN("Invalid json format from request");
        return ResponseStatus(&response, 400, "null reqJson");
    }
    MoveRequest targets;
    std::string error;
    if (!ValidateMoveInstanceJson(body, targets, error)) {
        VX_LOG_WARN("JSON validation failed: {}", error);
        return ResponseStatus(&response, 400, error.c_str());
    }
    // Targets in ascending order of their ids, so a request always runs the same way.
    std::map<uint32_t, std::vector<uint64_t>> ordered;
    for (auto &[key, ids] : targets) {
        // The dereference cannot be empty: validation already refused every key that ParseWhole
        // rejects with this same limit. Keys "7" and "07" both land on target 7, and their lists
        // are concatenated.
        auto &list = ordered[static_cast<uint32_t>(*ParseWhole(key, kMaxSubjectId))];
        list.insert(list.end(), ids.begin(), ids.end());
    }

    std::string refusedTarget;
    std::vector<uint32_t> sources;
    std::map<uint32_t, std::vector<uint32_t>> sourcesOfTarget;
    std::vector<uint64_t> touched;
    ObjectList committed;
    // All lookups, moves and pivot changes run in one transaction, so the move is stored as a
    // whole or not at all.
    const bool ok = psqlManager->RunChange([&](pqxx::transaction_base &tx) {
        refusedTarget.clear();
        sources.clear();
        sourcesOfTarget.clear();
        touched.clear();
        committed.clear();
        std::set<uint32_t> targetIds;
        for (const auto &entry : ordered) {
            targetIds.insert(entry.first);
        }
        // An unknown target ends the body before any write, and the handler answers 400 further
        // down.
        if (const auto stranger = FirstNeverHandedOut(*psqlManager, tx, targetIds)) {
            refusedTarget = std::to_string(*stranger);
            return;
        }
        for (const auto &[target, ids] : ordered) {
            // Targets run in ascending order, and each UPDATE is visible to later targets. A uid
            // listed under both 3 and 9 therefore ends in 9 and appears twice in `touched`.
            const std::string name = TargetName(*psqlManager, tx, target);
            const std::string uids = joinStr(ids, ", ");
            const ObjectList rows = SelectRows(*psqlManager, tx, UidCondition(ids));
            // Uids missing from the table simply return no rows. A target whose uids are all
            // missing is skipped with a warning, not refused.
            if (rows.empty()) {
                VX_LOG_WARN("UIds {} not found in the database, skip", uids);
                continue;
            }
            for (const auto &r : rows) {
                const auto s = static_cast<uint32_t>(r->subject_id);
                const std::string sourceText = std::to_string(r->subject_id);
                // A source subject unknown to both enroll databases is only logged; its rows are
                // still moved.
                if (!enrollDBManager->HasSubject(params::kKnownDBName, sourceText) &&
                    !enrollDBManager->HasSubject(params::kUnknownDBName, sourceText)) {
                    VX_LOG_ERROR("Subject id {} not found in any db", r->subject_id);
                }
                // `sources` keeps every distinct non-negative subject in order of first
                // appearance, including the target itself when a row already sat there.
                // `sourcesOfTarget` leaves the target out.
                if (r->subject_id >= 0 && std::find(sources.begin(), sources.end(), s) == sources.end()) {
                    sources.push_back(s);
                }
                auto &mine = sourcesOfTarget[target];
                if (r->subject_id >= 0 && s != target && std::find(mine.begin(), mine.end(), s) == mine.end()) {
                    mine.push_back(s);
                }
                touched.push_back(r->uid);
            }
            VX_LOG_DEBUG("Move instances {} to subject id {} with subject name <{}>", uids, target, name);
            psqlManager->ExecChange(tx, "UPDATE vx_face_db SET subject_id = " + SubjectLiteral(target) +
                                            ", subject_name = " + NameLiteral(name) + " " + UidCondition(ids) + ";");
        }
        // This looks at each source after all moves. A source with no rows left, or with a
        // verified row left, is not changed. Otherwise its holdable rows go to ChoosePivots with
        // simThresGroup, and the chosen rows become verified.
        for (const uint32_t s : sources) {
            const ObjectList rest = SelectRows(*psqlManager, tx, "WHERE subject_id = " + std::to_string(s));
            if (rest.empty()) {
                VX_LOG_INFO("No rest instances found, skip pivot selection");
                continue;
            }
            if (std::any_of(rest.begin(), rest.end(), [](const ObjectIDsPtr &r) { return r->is_verified; })) {
                continue;
            }
            ObjectList holdable;
            std::copy_if(rest.begin(), rest.end(), std::back_inserter(holdable),
                         [](const ObjectIDsPtr &r) { return Holdable(*r); });
            ObjectList pivots;
            ObjectList others;
            ChoosePivots(holdable, pivots, others, simThresGroup);
            const auto pivotIds = UidsOf(pivots);
            psqlManager->ExecChange(tx, "UPDATE vx_face_db SET is_verified = TRUE " + UidCondition(pivotIds) + ";");
            // The pivots join `touched`, so memory reloads their new verified state too.
            touched.insert(touched.end(), pivotIds.begin(), pivotIds.end());
        }
        // This reads the final committed state of every touched row, in the same transaction.
        committed = SelectRows(*psqlManager, tx, UidCondition(touched));
    });
    // A refused target is checked before `ok`: the body returned without writing, so the answer is
    // 400 whatever RunChange returned.
    if (!refusedTarget.empty()) {
        const std::string message = "Target subject id '" + refusedTarget + "' is not a known subject";
        VX_LOG_WARN("{}", message);
        return ResponseStatus(&response, 400, message.c_str());
    }
    if (!ok) {
        VX_LOG_ERROR("MoveInstancePsql: the move was not stored");
        return ResponseStatus(&response, 500, "failed to move the instances");
    }
    // Recent person embeddings follow the instances to their target.
    for (const auto &[target, from] : sourcesOfTarget) {
        for (const uint32_t s : from) {
            const auto it = personEmbeddings.find(s);
            if (it == personEmbeddings.end()) {
                continue;
            }
            auto moved = std::move(it->second);
            personEmbeddings.erase(it);
            auto &into = personEmbeddings[target];
            into.insert(into.end(), std::make_move_iterator(moved.begin()), std::make_move_iterator(moved.end()));
        }
    }
    {
        // The guard is held only around FollowCommitted and is released before the response is
        // built.
        const auto memory = ChangingMemory();
        FollowCommitted(touched, committed);
    }
    const int64_t elapsed = ElapsedMs(start);
    response.set(params::pElapsedTimeMs, elapsed);
    VX_LOG_DEBUG("MoveInstancePsql out, elapsed time = {} ms", elapsed);
    return ResponseStatus(&response, 200);
}

}  // namespace vexa
}  // namespace qelt
