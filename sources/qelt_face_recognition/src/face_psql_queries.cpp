// Direct views of the face store (counts, uids, a subject's instances, new
// subject ids, names) and its reset.
#include "qelt/common/logging.h"
#include "qelt/vexa/face_op.h"

#include "face_numbers.h"

#include <map>
#include <set>

namespace qelt {
namespace vexa {

namespace {

// A subject id parameter: digits only, within the face table's ids.
bool ReadSubjectId(const std::string &text, uint64_t &id, std::string &message) {
    // ParseDecimal accepts only decimal digits up to kMaxSubjectId. On success id holds the value
    // and message is left untouched; on failure message is set to a text that names the rejected
    // input.
    if (ParseDecimal(text, kMaxSubjectId, id)) {
        return true;
    }
    message = "'" + text + "' is not a subject id (decimal digits, 0 to 2147483647)";
    return false;
}

}  // namespace

// Counts come from three reads of the same table: all rows, rows with a subject name (known) and
// rows without one (unknown). If any Select fails the reply is 500 and no counts are set.
int FaceOp::GetPsqlDB(const net::HttpRequest &, net::HttpResponse &response) {
    if (!psqlManager) {
        VX_LOG_ERROR("Connect connect to psql");
        return ResponseStatus(&response, 404, "Cannot connecto psql face DB");
    }
    const std::vector<std::string> columns = {"uid", "subject_id", "is_verified"};
    ObjectList all;
    ObjectList known;
    ObjectList unknown;
    if (!psqlManager->Select(columns, "", all) || !psqlManager->Select(columns, "WHERE subject_name IS NOT NULL", known) ||
        !psqlManager->Select(columns, "WHERE subject_name IS NULL", unknown)) {
        return ResponseStatus(&response, 500, "Failed to read instances from psql");
    }
    // Counts the distinct subject ids in rows and, through verified, the rows flagged verified,
    // since is_verified is added as 0 or 1. Example: rows (7, true), (7, false), (9, true) give 2
    // subjects and verified 2.
    const auto count = [](const ObjectList &rows, std::size_t &verified) {
        std::set<uint32_t> subjects;
        verified = 0;
        for (const auto &row : rows) {
            subjects.insert(static_cast<uint32_t>(row->subject_id));
            verified += row->is_verified;
        }
        return subjects.size();
    };
    std::size_t knownVerified = 0;
    std::size_t unknownVerified = 0;
    const std::size_t knownSubjects = count(known, knownVerified);
    const std::size_t unknownSubjects = count(unknown, unknownVerified);
    response.setJson(nlohmann::json::object());
    // The subject total is the known distinct count plus the unknown distinct count, each taken
    // over its own set of rows.
    response.set(params::kNumSubject, knownSubjects + unknownSubjects);
    response.set(params::kNumInstance, all.size());
    response.set(params::kNumKnownInstance, known.size());
    response.set(params::kNumUnknownInstance, unknown.size());
    response.set(params::kNumKnownSubject, knownSubjects);
    response.set(params::kNumUnknownSubject, unknownSubjects);
    // Only verified instances are reported as searchable.
    response.set(params::kNumSearchableKnownInstance, knownVerified);
    response.set(params::kNumSearchableUnknownInstance, unknownVerified);
    VX_LOG_DEBUG("psql contains {} subjects (known: {}, unknown: {}); {} instances(known: {} ({}), unknown: {} ({}))",
                 knownSubjects + unknownSubjects, knownSubjects, unknownSubjects, all.size(), known.size(),
                 knownVerified, unknown.size(), unknownVerified);
    return ResponseStatus(&response, 200);
}

// Returns two uid lists, both in the order Select gives: the uid of every row, and the uids of
// rows that have no subject id.
int FaceOp::GetIndexFromPsql(const net::HttpRequest &, net::HttpResponse &response) {
    if (!psqlManager) {
        VX_LOG_ERROR("No psql connected");
        return ResponseStatus(&response, 404, "Cannot connecto psql face DB");
    }
    ObjectList all;
    ObjectList unassigned;
    if (!psqlManager->Select({"uid"}, "", all) || !psqlManager->Select({"uid"}, "WHERE subject_id IS NULL", unassigned)) {
        return ResponseStatus(&response, 500, "Failed to read instances from psql");
    }
    const auto uidsOf = [](const ObjectList &rows) {
        std::vector<uint64_t> uids;
        uids.reserve(rows.size());
        for (const auto &row : rows) {
            uids.push_back(row->uid);
        }
        return uids;
    };
    response.setJson(nlohmann::json::object());
    response.set(params::kUniqueId, uidsOf(all));
    response.set(params::kUnNamedUniqueId, uidsOf(unassigned));
    return ResponseStatus(&response, 200);
}

// Groups instance uids by subject id. With no subject_id parameter the condition stays empty, so
// every row of the table is grouped.
int FaceOp::GetSubjectFromPsql(const net::HttpRequest &request, net::HttpResponse &response) {
    if (!psqlManager) {
        VX_LOG_ERROR("No psql connected");
        return ResponseStatus(&response, 404, "Cannot connect to psql face db");
    }
    const std::string text = request.getParam("subject_id");
    std::string condition;
    // A missing parameter means all subjects, while one that is present but malformed gives 400
    // instead of being ignored.
    if (!text.empty()) {
        uint64_t id = 0;
        std::string message;
        if (!ReadSubjectId(text, id, message)) {
            VX_LOG_WARN("subject_id: {}", message);
            message = "subject_id: " + message;
            return ResponseStatus(&response, 400, message.c_str());
        }
        // The id is rendered again from the parsed number, so only digits reach the WHERE clause.
        condition = "WHERE subject_id = " + std::to_string(id);
    }
    ObjectList rows;
    if (!psqlManager->Select({"uid", "subject_id", "subject_name", "is_verified"}, condition, rows)) {
        return ResponseStatus(&response, 500, "Failed to read instances from psql");
    }
    // std::map keeps subject ids ascending, so the JSON keys come out in numeric order and
    // kNumSubject counts distinct ids.
    std::map<uint32_t, std::vector<uint64_t>> groups;
    for (const auto &row : rows) {
        groups[static_cast<uint32_t>(row->subject_id)].push_back(row->uid);
    }
    nlohmann::json subjects = nlohmann::json::object();
    for (const auto &[id, uids] : groups) {
        subjects[std::to_string(id)] = uids;
    }
    response.setJson(nlohmann::json::object());
    response.set(params::kSubject, std::move(subjects));
    response.set(params::kNumSubject, groups.size());
    return ResponseStatus(&response, 200);
}

// Reserves exactly one new subject id from the store and returns it.
int FaceOp::GetSubjectIdFromPsql(const net::HttpRequest &, net::HttpResponse &response) {
    if (!psqlManager) {
        VX_LOG_ERROR("No psql connected");
        return ResponseStatus(&response, 404, "Cannot connect to psql face db");
    }
    std::vector<uint32_t> ids;
    std::string error;
    try {
        // A false return is turned into an exception, so it and any exception thrown by
        // GetNewSubjectIds share one handler, which answers 400 with the error text.
        if (!psqlManager->GetNewSubjectIds(1, ids, &error)) {
            throw std::runtime_error(error);
        }
    } catch (const std::exception &e) {
        VX_LOG_ERROR("{}", e.what());
        VX_LOG_ERROR("GetSubjectIdFromPsql out");
        const std::string message = "Can not get new subject_id: " + std::string(e.what());
        return ResponseStatus(&response, 400, message.c_str());
    }
    response.setJson(nlohmann::json::object());
    response.set(params::kSubjectId, ids.front());
    VX_LOG_DEBUG("Create a new subject id {} by bastio request", ids.front());
    return ResponseStatus(&response, 200);
}

int FaceOp::GetSubjectNameFromPsql(const net::HttpRequest &request, net::HttpResponse &response) {
    if (!psqlManager) {
        VX_LOG_ERROR("No psql connected");
        return ResponseStatus(&response, 404, "Cannot connect to psql");
    }
    const std::string text = request.getParam("id");
    // Unlike GetSubjectFromPsql, an id is required here.
    if (text.empty()) {
        VX_LOG_WARN("Can not query empty id");
        return ResponseStatus(&response, 400, "invalid query id");
    }
    uint64_t id = 0;
    std::string message;
    if (!ReadSubjectId(text, id, message)) {
        VX_LOG_WARN("id: {}", message);
        message = "id: " + message;
        return ResponseStatus(&response, 400, message.c_str());
    }
    ObjectList rows;
    // Only verified rows of the subject count towards its name.
    if (!psqlManager->Select({"subject_name"},
                             "WHERE subject_id = " + std::to_string(id) + " AND is_verified = TRUE", rows)) {
        VX_LOG_ERROR("GetSubjectNameFromPsql out");
        return ResponseStatus(&response, 500, "Can not get subject_name");
    }
    // Empty names are skipped and duplicates collapse, so several rows with the same name give one
    // entry.
    std::set<std::string> names;
    for (const auto &row : rows) {
        if (!row->subject_name.empty()) {
            names.insert(row->subject_name);
        }
    }
    if (rows.empty()) {
        VX_LOG_WARN("Can not found instance with subject_id {}", id);
    } else if (names.size() > 1) {
        VX_LOG_WARN("Subject name of {} is not unique!", id);
    }
    // With several different names the smallest in string order wins, e.g. {"Bo", "Al"} gives
    // "Al". An unknown subject, or one with no named verified row, still answers 200 with an empty
    // name.
    const std::string name = names.empty() ? std::string() : *names.begin();
    VX_LOG_DEBUG("subject {} => {}", id, name);
    response.setJson(nlohmann::json::object());
    response.set(params::kSubjectName, name);
    return ResponseStatus(&response, 200);
}

// The face store is emptied first and the in-memory state only afterwards, so a failed reset
// leaves memory matching the store it still holds.
int FaceOp::DeletePsqlDB(const net::HttpRequest &, net::HttpResponse &response) {
    if (!psqlManager) {
        VX_LOG_ERROR("No psql connected");
        return ResponseStatus(&response, 404, "Cannot connecto psql");
    }
    // Rows, sequence, level and merge groups go together, so that no new
    // subject inherits the merge group of a stranger with the same id.
    if (!psqlManager->ResetFaceStore()) {
        VX_LOG_ERROR("Re-connect to psql failed!");
        return ResponseStatus(&response, 500, "Fail to re-init psql manager");
    }
    {
        // The value ChangingMemory returns lives only until the closing brace, so it spans
        // ForgetAllFaces alone.
        const auto memory = ChangingMemory();
        ForgetAllFaces();
    }
    return ResponseStatus(&response, 200);
}

void FaceOp::ForgetAllFaces() {
    for (const std::string &name : {params::kUnknownDBName, params::kKnownDBName, params::kInvalidUnknownDBName,
                                    params::kInvalidKnownDBName}) {
        // Each of the four databases (valid and invalid, known and unknown) is rebuilt empty.
        BuildLoaded(name, false, {});
    }
    // SelectFromPsql reuses nearestGroupsCache within regroupSelectIntervalMs of the last regroup.
    // Clearing it here makes such a run see no groups instead of faces that are gone.
    nearestGroupsCache.clear();
    pseudoMergeGroups.clear();
    mergeRelationships.clear();
    personEmbeddings.clear();
    // The accuracy level is reset to "auto" together with the data.
    ApplyAccuracyLevel("auto");
}

}  // namespace vexa
}  // namespace qelt
