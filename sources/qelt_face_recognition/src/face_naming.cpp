// Naming subjects: names written to the face table with up to 41 verified
// pivots per subject, all in one transaction; memory then takes the
// committed rows of every named subject where the placement rule puts them.
#include "face_changes.h"

#include "qelt/common/json_limits.h"
#include "qelt/common/logging.h"
#include "qelt/common/service_utils.h"
#include "qelt/net/http_message.h"
#include "qelt/psql/psql_text.h"

#include <set>

namespace qelt {
namespace vexa {

using namespace changes;

namespace {

// Cap on the uids a naming marks verified per subject; with rows read in uid order, the lowest
// qualifying uids are taken first.
constexpr std::size_t kMaxPivots = 41;
const char *const kParseError = "can not parse input json, should be {string: uint32_t}";

// A subject's rows lose their names when one is named and another not, or
// when a name is the subject's own id text.
bool Inconsistent(const FaceOp::ObjectList &rows, uint32_t subjectId, std::string &firstName) {
    const std::string idText = std::to_string(subjectId);
    // Needs `rows` to be non-empty, because front() is read unchecked; the caller skips subjects
    // without rows before calling. The first row's name is the reference that later rows are
    // compared with.
    std::string m = rows.front()->subject_name;
    bool inconsistent = false;
    for (const auto &r : rows) {
        // If the rows disagree on whether a name is present, the reference is cleared. Every later
        // named row then also mismatches, so with names "ann", "", "ann" the result is
        // inconsistent and firstName is empty.
        if (m.empty() != r->subject_name.empty()) {
            VX_LOG_WARN("Inconsistent subject name found: '{}' vs '{}' for subject_id {}", r->subject_name, m,
                        subjectId);
            m.clear();
            inconsistent = true;
        } else if (m == idText) {
            VX_LOG_WARN("Subject name '{}' is the same as subject_id '{}'", m, subjectId);
            m = r->subject_name;
            inconsistent = true;
        } else if (r->subject_name == idText) {
            VX_LOG_WARN("Subject name '{}' is the same as subject_id '{}'", r->subject_name, subjectId);
            inconsistent = true;
        }
    }
    // When flagged, firstName is empty, so the caller treats the subject as unnamed after clearing
    // its names.
    firstName = inconsistent ? std::string() : m;
    return inconsistent;
}

}  // namespace

std::string FaceOp::QuerySubjectName(const std::string &subjectIdText) {
    VX_LOG_DEBUG("QuerySubjectName in");
    if (!psqlManager) {
        VX_LOG_ERROR("No psql connected");
        return {};
    }
    const std::string condition =
        "WHERE subject_id = " + Val2QueryStr(subjectIdText) + " AND is_verified = TRUE ORDER BY subject_name";
    VX_LOG_DEBUG("queryCommand {} ", condition);
    // The SQL text above is only built and logged; an id that fails the whole-number check returns
    // empty before any select runs.
    if (!ParseWhole(subjectIdText, kMaxSubjectId)) {
        return {};  // no stored subject has such an id
    }
    ObjectList rows;
    if (!psqlManager->Select({"subject_name"}, condition, rows) || rows.empty()) {
        VX_LOG_WARN("Can not found instance with subject_id {}", subjectIdText);
        return {};
    }
    // Only verified rows are selected. std::set sorts the non-empty names and drops duplicates, so
    // with "bo" and "al" present the answer is "al", the smallest. Empty means no name, no rows, a
    // bad id or a failed select.
    std::set<std::string> names;
    for (const auto &r : rows) {
        if (!r->subject_name.empty()) {
            names.insert(r->subject_name);
        }
    }
    if (names.size() > 1) {
        VX_LOG_WARN("Subject name of {} is not unique!", subjectIdText);
    }
    const std::string name = names.empty() ? std::string() : *names.begin();
    VX_LOG_DEBUG("subject {} => {}", subjectIdText, name);
    return name;
}

int FaceOp::SubjectNameAssignToPsql(const net::HttpRequest &request, net::HttpResponse &response) {
    // Start time for the elapsed milliseconds reported at the end.
    const auto start = std::chrono::steady_clock::now();
    VX_LOG_DEBUG("SubjectNameAssignToPsql in, time = {}", GetCurrentTimeStamp());
    if (!psqlManager) {
        VX_LOG_ERROR("No psql connected");
        return ResponseStatus(&response, 404, "Cannot connecto psql face DB");
    }
    if (!net::IsJsonContentType(request.contentType())) {
        VX_LOG_WARN("application type is not json");
        return ResponseStatus(&response, 400, "not json application");
    }
    response.setJson(nlohmann::json::object());
    const nlohmann::json &body = request.json();
    if (body.is_null()) {
        VX_LOG_WARN("bad json format");
        return ResponseStatus(&response, 400, "null json");
    }
    if (!body.is_object()) {
        VX_LOG_ERROR("{}", "the body is not an object");
        VX_LOG_ERROR("SubjectNameAssignToPsql out");
        return ResponseStatus(&response, 400, kParseError);
    }
    // Every entry is checked before the transaction opens, so a single bad key or value refuses
    // the whole request and nothing is written. Entries follow the JSON object's iteration order.
    std::vector<std::pair<std::string, uint32_t>> entries;
    for (const auto &[name, value] : body.items()) {
        // Anything that is not an integer is refused here; the range check on the value follows.
        if (!value.is_number_unsigned() && !value.is_number_integer()) {
            VX_LOG_ERROR("{}", "value of '" + name + "' is not a number");
            VX_LOG_ERROR("SubjectNameAssignToPsql out");
            return ResponseStatus(&response, 400, kParseError);
        }
        const auto id = JsonWhole(value, kMaxSubjectId);
        if (!id) {
            const std::string message = "subject id " + DescribeJsonValue(value) + " of '" + name + "' is out of range";
            VX_LOG_WARN("{}", message);
            return ResponseStatus(&response, 400, message.c_str());
        }
        // A name is refused if it is too long in UTF-8 characters or contains an embedded NUL.
        if (Utf8Length(name) > kMaxNameChars || name.find('\0') != std::string::npos) {
            const std::string message = "subject name of subject " + std::to_string(*id) +
                                        " is longer than 255 characters or holds a NUL character";
            VX_LOG_WARN("{}", message);
            return ResponseStatus(&response, 400, message.c_str());
        }
        entries.emplace_back(name, static_cast<uint32_t>(*id));
    }

    nlohmann::json updated = nlohmann::json::object();
    ObjectList committed;
    std::set<uint32_t> touchedSubjects;
    // Each run of the body first empties its outputs, so nothing from an earlier run reaches the
    // response or memory.
    const bool ok = psqlManager->RunChange([&](pqxx::transaction_base &tx) {
        updated = nlohmann::json::object();
        committed.clear();
        touchedSubjects.clear();
        for (const auto &[name, subjectId] : entries) {
            const std::string idText = std::to_string(subjectId);
            // This select runs inside the transaction, so it sees earlier entries' updates. If two
            // names map to one id, the later entry renames again over the first.
            ObjectList rows = SelectRows(*psqlManager, tx, "WHERE subject_id = " + idText + " ORDER BY uid");
            if (rows.empty()) {
                VX_LOG_WARN("No instances found for subject_id {}", subjectId);
                continue;
            }
            VX_LOG_DEBUG("subject_id {} contain {} instances", subjectId, rows.size());
            std::string current;
            // Names are cleared first, so `current` is empty and any non-empty requested name
            // counts as a change. An empty requested name then skips the rewrite but leaves the
            // names cleared.
            if (Inconsistent(rows, subjectId, current)) {
                psqlManager->ExecChange(tx, "UPDATE vx_face_db SET subject_name = NULL WHERE subject_id = " +
                                                idText + ";");
                VX_LOG_INFO("Cleared all names for inconsistent subject_id {}", subjectId);
            }
            // The subject is recorded even when nothing else changes, so memory still picks up its
            // committed rows, including names cleared just above.
            touchedSubjects.insert(subjectId);
            if (name == current) {
                continue;
            }
            if (!name.empty() && !current.empty()) {
                VX_LOG_DEBUG("Subject name change scheduled: '{}' -> '{}' for subject_id {}", current, name,
                             subjectId);
            }
            // Pivots are the verified rows. Only when none are verified are rows passing Holdable
            // taken instead. Example: unverified uids 3, 7 and 9 where only 7 and 9 pass gives
            // pivots 7 and 9, which are marked verified below.
            std::vector<uint64_t> pivots;
            bool anyVerified = false;
            for (const auto &r : rows) {
                anyVerified = anyVerified || r->is_verified;
            }
            for (const auto &r : rows) {
                if ((r->is_verified || (!anyVerified && Holdable(*r))) && pivots.size() < kMaxPivots) {
                    pivots.push_back(r->uid);
                }
            }
            std::vector<uint32_t> ids;
            // The lookup is keyed by the parent id, so a parent's children get the name too. A
            // child id finds no group and only renames itself.
            const auto group = pseudoMergeGroups.find(subjectId);
            if (group != pseudoMergeGroups.end()) {
                ids = group->second;
            }
            ids.push_back(subjectId);
            const std::string condition = "WHERE subject_id in (" + joinStr(ids, ", ") + ")";
            if (ids.size() > 1) {
                VX_LOG_DEBUG("Update subject name for merge group: {}", condition);
            }
            // The name goes to every row of the group; only the pivots below are also marked
            // verified.
            psqlManager->ExecChange(tx, "UPDATE vx_face_db SET subject_name = " + NameLiteral(name) + " " +
                                            condition + ";");
            psqlManager->ExecChange(tx, "UPDATE vx_face_db SET subject_name = " + NameLiteral(name) +
                                            ", is_verified = TRUE " + UidCondition(pivots) + ";");
            touchedSubjects.insert(ids.begin(), ids.end());
            updated[name] = static_cast<int32_t>(subjectId);
            VX_LOG_DEBUG("Assign name <{}> to subjId {} with {} pivots", name, subjectId, pivots.size());
        }
        // Rows are re-read after all updates in the same transaction, so memory follows exactly
        // what commits.
        if (!touchedSubjects.empty()) {
            const std::vector<uint32_t> ids(touchedSubjects.begin(), touchedSubjects.end());
            committed = SelectRows(*psqlManager, tx, "WHERE subject_id IN (" + joinStr(ids, ", ") + ")");
        }
    });
    // When the store fails, memory is left as it was.
    if (!ok) {
        VX_LOG_ERROR("SubjectNameAssignToPsql: the names were not stored");
        return ResponseStatus(&response, 500, "failed to store the subject names");
    }
    {
        // The guard lives only for this block, around FollowCommitted.
        const auto memory = ChangingMemory();
        FollowCommitted(UidsOf(committed), committed);
    }
    response.set(params::kUpdatedSubject, updated);
    const int64_t elapsed = ElapsedMs(start);
    response.set(params::pElapsedTimeMs, elapsed);
    VX_LOG_DEBUG("SubjectNameAssignToPsql out, elapsed time = {} ms", elapsed);
    return ResponseStatus(&response, 200);
}

}  // namespace vexa
}  // namespace qelt
