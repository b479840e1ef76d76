// Dropping instances or subjects and expiring old anonymous instances. Each
// request is one transaction; memory follows what it committed.
#include "face_changes.h"

#include "qelt/common/json_limits.h"
#include "qelt/common/logging.h"
#include "qelt/common/service_utils.h"
#include "qelt/net/http_message.h"
#include "qelt/psql/psql_text.h"

#include <algorithm>
#include <optional>
#include <set>

namespace qelt {
namespace vexa {

using namespace changes;

namespace {

// Collects the distinct subject ids of the rows and skips negative ones; the set orders and
// deduplicates, so three rows of subject 7 yield one entry.
std::set<uint32_t> SubjectsOf(const FaceOp::ObjectList &rows) {
    std::set<uint32_t> subjects;
    for (const auto &r : rows) {
        if (r->subject_id >= 0) {
            subjects.insert(static_cast<uint32_t>(r->subject_id));
        }
    }
    return subjects;
}

struct Refusal {
    int code;
    // Handed straight to ResponseStatus; both uses point at string literals.
    const char *message;
};

// Why a drop request cannot be served at all: no store to change, or a body
// that is not JSON.
std::optional<Refusal> RefuseDropRequest(bool storeConnected, const net::HttpRequest &request) {
    // Checked in this order, so a missing store gives 404 even when the body is not JSON.
    if (!storeConnected) {
        VX_LOG_ERROR("No psql connected.");
        return Refusal{404, "Cannot connect to psql face db"};
    }
    if (!net::IsJsonContentType(request.contentType())) {
        VX_LOG_WARN("Not a json application");
        return Refusal{400, "not json application"};
    }
    return std::nullopt;
}

// Subjects left without rows lose their kept embeddings, unless they still
// head a pseudo-merge group.
template <typename Embeddings>
void ForgetGoneSubjects(const std::vector<uint32_t> &gone, const PseudoMergeCache &groups, Embeddings &embeddings) {
    // An id that still heads a group in the pseudo-merge cache keeps its embedding; every other
    // gone id loses it.
    for (const uint32_t s : gone) {
        if (groups.count(s) == 0) {
            embeddings.erase(s);
        }
    }
}

}  // namespace

int FaceOp::DropInstancePsql(const net::HttpRequest &request, net::HttpResponse &response) {
    const auto start = std::chrono::steady_clock::now();
    VX_LOG_DEBUG("DropInstancePsql in, time = {}", GetCurrentTimeStamp());
    if (const auto refused = RefuseDropRequest(psqlManager != nullptr, request)) {
        return ResponseStatus(&response, refused->code, refused->message);
    }
    response.setJson(nlohmann::json::object());
    // pDBStatus stays false unless a committed change matched rows.
    response.set(params::pDBStatus, false);
    const nlohmann::json &body = request.json();
    if (body.is_null()) {
        VX_LOG_WARN("Invalid json format from request");
        return ResponseStatus(&response, 400, "null reqJson");
    }
    // Only the exact text "true" turns regrouping on.
    const bool regroup = request.getParam("regroup") == "true";
    std::vector<uint64_t> uids;
    if (!body.is_array()) {
        VX_LOG_ERROR("{}", "the body is not an array of unique ids");
        return ResponseStatus(&response, 400, "parse json object failed");
    }
    for (const auto &element : body) {
        // Every element must be a number that JsonWhole accepts as a whole value up to UINT64_MAX;
        // one bad element refuses the request before any transaction starts.
        const auto uid = element.is_number() ? JsonWhole(element, UINT64_MAX) : std::nullopt;
        if (!uid) {
            VX_LOG_ERROR("{}", "unique id " + DescribeJsonValue(element) + " is not an unsigned number");
            return ResponseStatus(&response, 400, "parse json object failed");
        }
        uids.push_back(*uid);
    }
    // An empty list is answered with 200 and an empty array, without touching the store.
    if (uids.empty()) {
        response.set(params::pDeletedUniqueIds, nlohmann::json::array());
        return ResponseStatus(&response, 200);
    }

    // Declared outside the lambda so its results outlive the transaction and drive the reply and
    // the memory update.
    ObjectList rows;
    ObjectList committed;
    std::vector<uint32_t> gone;
    nlohmann::json groupsReply = nlohmann::json::object();
    bool ok = false;
    try {
        // Each run of the lambda clears its outputs first, so a repeated run never adds to an
        // earlier run's results; rows is reassigned by the select.
        ok = psqlManager->RunChange([&](pqxx::transaction_base &tx) {
            committed.clear();
            gone.clear();
            groupsReply = nlohmann::json::object();
            rows = SelectRows(*psqlManager, tx, UidCondition(uids));
            VX_LOG_DEBUG("From {}, select {} target instances and drop.", joinStr(uids, ", "), rows.size());
            if (rows.empty()) {
                return;
            }
            // Without regroup the matched rows are deleted, and GoneSubjects is asked, inside the
            // same transaction after the delete, about the subjects those rows belonged to.
            if (!regroup) {
                psqlManager->ExecChange(tx, "DELETE FROM vx_face_db " + UidCondition(UidsOf(rows)) + ";");
                gone = GoneSubjects(*psqlManager, tx, SubjectsOf(rows));
                return;
            }
            // With regroup nothing is deleted: ClusterAnonymous splits the rows into groups of
            // indexes into rows, using simThresGroup, and each group moves to a new subject id,
            // verified and with its name cleared.
            std::vector<std::vector<uint32_t>> groups;
            ClusterAnonymous(rows, groups, simThresGroup);
            VX_LOG_DEBUG("Regroup {} instances into {} groups", rows.size(), groups.size());
            if (groups.empty()) {
                return;
            }
            // One new id per group, taken inside the transaction, so ids[g] belongs to groups[g];
            // running out throws SubjectIdsExhausted, which is caught below.
            const std::vector<uint32_t> ids = psqlManager->TakeSubjectIds(tx, static_cast<uint32_t>(groups.size()));
            std::size_t handled = 0;
            for (std::size_t g = 0; g < groups.size(); ++g) {
                const uint32_t newId = ids[g];
                std::vector<uint64_t> members;
                for (const uint32_t index : groups[g]) {
                    const auto &row = rows[index];
                    members.push_back(row->uid);
                    VX_LOG_DEBUG("tracker {} (uid = {}) => new subject id {}", row->tid, row->uid, newId);
                }
                handled += members.size();
                VX_LOG_DEBUG("group #{} (new subject id {}) = {}", handled, newId, joinStr(members, ", "));
                psqlManager->ExecChange(tx, "UPDATE vx_face_db SET subject_id = " + std::to_string(newId) +
                                                ", subject_name = NULL, is_verified = TRUE " + UidCondition(members) +
                                                ";");
                // Maps each new id, as a string key, to its member uids, for example {"42": [101,
                // 102]}.
                groupsReply[std::to_string(newId)] = members;
            }
            // The rows are read again after the updates so memory can take their new subject ids.
            committed = SelectRows(*psqlManager, tx, UidCondition(UidsOf(rows)));
            gone = GoneSubjects(*psqlManager, tx, SubjectsOf(rows));
        });
    } catch (const SubjectIdsExhausted &e) {
        // Nothing was regrouped.
        VX_LOG_ERROR("{}", e.what());
        return ResponseStatus(&response, 500, e.what());
    }
    // A change that was not stored still replies 200, with pDBStatus false and an empty result of
    // the kind the request asked for.
    if (!ok) {
        // Nothing was deleted or regrouped; memory stays as the store is.
        VX_LOG_ERROR("DropInstancePsql: the change was not stored");
        if (regroup) {
            response.set(params::pUpdatedSubjectGroup, nlohmann::json::object());
        } else {
            response.set(params::pDeletedUniqueIds, nlohmann::json::array());
        }
        return ResponseStatus(&response, 200);
    }
    // This also covers a regroup that matched nothing, which therefore replies with
    // pDeletedUniqueIds rather than a group map.
    if (rows.empty()) {
        // Nothing matched: the short reply, without the timing of a drop.
        response.set(params::pDeletedUniqueIds, nlohmann::json::array());
        return ResponseStatus(&response, 200);
    }
    response.set(params::pDBStatus, true);
    if (regroup) {
        response.set(params::pUpdatedSubjectGroup, groupsReply);
    } else {
        response.set(params::pDeletedUniqueIds, UidsOf(rows));
        VX_LOG_DEBUG("delete {} instances", rows.size());
    }
    // The guard is held until the method returns, so the memory updates below happen under it.
    const auto memory = ChangingMemory();
    // Given the touched uids and the rows to keep: empty after a delete, the re-read rows after a
    // regroup.
    FollowCommitted(UidsOf(rows), committed);
    ForgetGoneSubjects(gone, pseudoMergeGroups, personEmbeddings);
    const int64_t elapsed = ElapsedMs(start);
    response.set(params::pElapsedTimeMs, elapsed);
    VX_LOG_DEBUG("DropInstancePsql out, elapsed time = {} ms", elapsed);
    return ResponseStatus(&response, 200);
}

int FaceOp::DropSubjectPsql(const net::HttpRequest &request, net::HttpResponse &response) {
    const auto start = std::chrono::steady_clock::now();
    VX_LOG_DEBUG("DropSubjectPsql in, time = {}", GetCurrentTimeStamp());
    if (const auto refused = RefuseDropRequest(psqlManager != nullptr, request)) {
        return ResponseStatus(&response, refused->code, refused->message);
    }
    response.setJson(nlohmann::json::object());
    response.set(params::pDBStatus, false);
    const nlohmann::json &body = request.json();
    // The body must be an object of the form {"subjectIds": [...]}.
    if (!body.is_object() || !body.contains("subjectIds")) {
        VX_LOG_WARN("Invalid json format from request");
        return ResponseStatus(&response, 400, "Invalid or missing 'subjectIds' field in request");
    }
    const nlohmann::json &list = body["subjectIds"];
    std::vector<uint32_t> ids;
    if (!list.is_array()) {
        VX_LOG_ERROR("{}", "subjectIds is not an array");
        return ResponseStatus(&response, 400, "parse json object failed");
    }
    for (const auto &element : list) {
        const auto id = element.is_number() ? JsonWhole(element, UINT64_MAX) : std::nullopt;
        if (!id) {
            VX_LOG_ERROR("{}", "subject id " + DescribeJsonValue(element) + " is not an unsigned number");
            return ResponseStatus(&response, 400, "parse json object failed");
        }
        // Bounded by kMaxSubjectId before it is narrowed to uint32_t.
        if (*id > kMaxSubjectId) {
            const std::string message = "subject id " + DescribeJsonValue(element) + " is out of range";
            VX_LOG_WARN("{}", message);
            return ResponseStatus(&response, 400, message.c_str());
        }
        ids.push_back(static_cast<uint32_t>(*id));
    }
    if (ids.empty()) {
        // Unlike DropInstancePsql, an empty list here is a 400.
        return ResponseStatus(&response, 400, "No action taken: empty subject IDs list");
    }

    // Groups of dropped parents go with them; dropped children leave their groups.
    PseudoMergeCache working = pseudoMergeGroups;
    const std::size_t requested = ids.size();
    // Only the requested ids are looked up as parents, so appended children are not expanded
    // again. Requesting [5] with group 5 → {8, 9} makes ids [5, 8, 9] and removes group 5.
    for (std::size_t i = 0; i < requested; ++i) {
        const auto it = working.find(ids[i]);
        if (it != working.end()) {
            ids.insert(ids.end(), it->second.begin(), it->second.end());
            working.erase(it);
        }
    }
    // Every remaining group then loses the children being dropped, and a group left empty is
    // erased: 3 → {8, 12} becomes 3 → {12}.
    for (auto it = working.begin(); it != working.end();) {
        auto &children = it->second;
        children.erase(std::remove_if(children.begin(), children.end(),
                                      [&](uint32_t c) { return std::find(ids.begin(), ids.end(), c) != ids.end(); }),
                       children.end());
        it = children.empty() ? working.erase(it) : std::next(it);
    }
    // Built only from validated integers, so it can be pasted into the IN clause.
    const std::string idText = joinStr(ids, ", ");

    ObjectList rows;
    const bool ok = psqlManager->RunChange([&](pqxx::transaction_base &tx) {
        rows = SelectRows(*psqlManager, tx, "WHERE subject_id IN (" + idText + ")");
        VX_LOG_DEBUG("From {}, select {} target instances and drop.", idText, rows.size());
        if (rows.empty()) {
            return;
        }
        // Rows are selected by subject but deleted by the uids found, so the reply lists exactly
        // what was deleted.
        psqlManager->ExecChange(tx, "DELETE FROM vx_face_db " + UidCondition(UidsOf(rows)) + ";");
        // The groups are rewritten only when they changed, and in the same transaction, so the
        // store's groups and rows commit together.
        if (working != pseudoMergeGroups) {
            psqlManager->RewritePseudoMergeGroups(tx, working);
        }
    });
    if (!ok) {
        VX_LOG_ERROR("DropSubjectPsql: nothing was deleted");
        response.set(params::pDeletedUniqueIds, nlohmann::json::array());
        return ResponseStatus(&response, 200);
    }
    if (rows.empty()) {
        response.set(params::pDeletedUniqueIds, nlohmann::json::array());
        return ResponseStatus(&response, 200);
    }
    const auto memory = ChangingMemory();
    // The cache is replaced and the merge relationships rebuilt only after the commit; each parent
    // whose group vanished is logged.
    if (working != pseudoMergeGroups) {
        for (const auto &[parent, children] : pseudoMergeGroups) {
            if (working.count(parent) == 0) {
                VX_LOG_INFO("Deleted pseudo merge group for parent subject id {}", parent);
            }
        }
        pseudoMergeGroups = std::move(working);
        UpdateMergeRelationships(pseudoMergeGroups, mergeRelationships);
    }
    const auto deleted = UidsOf(rows);
    response.set(params::pDeletedUniqueIds, deleted);
    response.set(params::pDBStatus, true);
    VX_LOG_INFO("Deleted {} instances by subject ids {}", deleted.size(), idText);
    // No committed rows are passed, because every selected row was deleted.
    FollowCommitted(deleted, {});
    // Unlike ForgetGoneSubjects, every dropped id loses its embedding, appended children and
    // parents alike.
    for (const uint32_t s : ids) {
        personEmbeddings.erase(s);
    }
    const int64_t elapsed = ElapsedMs(start);
    response.set(params::pElapsedTimeMs, elapsed);
    VX_LOG_DEBUG("DropSubjectPsql out, elapsed time = {} ms", elapsed);
    return ResponseStatus(&response, 200);
}

int FaceOp::ExpireInstancePsql(const net::HttpRequest &request, net::HttpResponse &response) {
    response.setJson(nlohmann::json::object());
    if (!psqlManager) {
        VX_LOG_ERROR("No psql connected");
        return ResponseStatus(&response, 404, "Cannot connecto psql");
    }
    const std::string before = request.getParam("before");
    const std::string cameraId = request.getParam("camera_id");
    // With no before value the reply is 200 with an empty list and nothing is deleted.
    if (before.empty()) {
        VX_LOG_DEBUG("No expired time is assigned, ?before=");
        response.set(params::kUniqueId, nlohmann::json::array());
        return ResponseStatus(&response, 200, "nothing deleted");
    }
    // The last millisecond of 294276 AD, the end of the face store's time.
    constexpr uint64_t kLatestStoreTimeMs = 9224318015999999;
    // Only an all-digit value beyond the bound is a 400; any other form fails the parse below and
    // gets 200 with "nothing deleted".
    const bool digitsOnly = before.find_first_not_of("0123456789") == std::string::npos;
    if (digitsOnly && !ParseWhole(before, kLatestStoreTimeMs)) {
        const std::string message = "before: " + before + " is past the latest time the face store holds";
        VX_LOG_WARN("{}", message);
        return ResponseStatus(&response, 400, message.c_str());
    }
    const std::string when = ParseWhole(before, kLatestStoreTimeMs) ? ConvertUnixTimestampToPsqlFormat(before) : "";
    if (when.empty()) {
        VX_LOG_WARN("unix timestamp parse failed");
        response.set(params::kUniqueId, nlohmann::json::array());
        return ResponseStatus(&response, 200, "nothing deleted");
    }
    const char *const unverified = "(is_verified IS FALSE)";
    const char *const verifiedUnnamed = "(is_verified IS TRUE AND subject_name IS NULL)";
    std::vector<uint64_t> expired;
    std::vector<uint64_t> expiredUnnamed;  // verified unnamed: these were in "unknown"
    std::vector<uint32_t> gone;
    const bool ok = psqlManager->RunChange([&](pqxx::transaction_base &tx) {
        expired.clear();
        expiredUnnamed.clear();
        std::set<uint32_t> subjects;
        // Both kinds run in turn inside one transaction, each with its own select and delete; the
        // time and camera are quoted through Val2QueryStr.
        for (const char *kind : {unverified, verifiedUnnamed}) {
            std::string condition = "WHERE created_at <= " + Val2QueryStr(when) + " AND " + kind;
            if (!cameraId.empty()) {
                condition += " AND camera_id = " + Val2QueryStr(cameraId);
            }
            const ObjectList rows = SelectRows(*psqlManager, tx, condition);
            if (rows.empty()) {
                continue;
            }
            VX_LOG_DEBUG("Received expired time before = {} ({}), select {} instances", before, when, rows.size());
            const auto uids = UidsOf(rows);
            psqlManager->ExecChange(tx, "DELETE FROM vx_face_db " + UidCondition(uids) + ";");
            expired.insert(expired.end(), uids.begin(), uids.end());
            // Matched by pointer against the constant, which identifies the second kind.
            if (kind == verifiedUnnamed) {
                expiredUnnamed = uids;
            }
            const auto s = SubjectsOf(rows);
            subjects.insert(s.begin(), s.end());
            VX_LOG_DEBUG("Done expiration {} instances created_at before {} ({})", rows.size(), before, when);
        }
        // One GoneSubjects call covers the subjects of both kinds.
        gone = GoneSubjects(*psqlManager, tx, subjects);
    });
    if (!ok) {
        VX_LOG_ERROR("ExpireInstancePsql: nothing was deleted");
        // Unlike the drop handlers, a change that was not stored is a 500 here.
        return ResponseStatus(&response, 500, "failed to expire instances");
    }
    const auto memory = ChangingMemory();
    // Every expired uid is removed from memory and no committed rows replace them.
    FollowCommitted(expired, {});
    if (!expiredUnnamed.empty()) {
        ObjectList left;
        enrollDBManager->QueryObjectIDs(params::kUnknownDBName, expiredUnnamed, left);
        VX_LOG_DEBUG("Found {} new instances", left.size());
    }
    ForgetGoneSubjects(gone, pseudoMergeGroups, personEmbeddings);
    // Lists the uids of both kinds, the unverified ones first.
    response.set(params::kUniqueId, expired);
    return ResponseStatus(&response, 200);
}

}  // namespace vexa
}  // namespace qelt
