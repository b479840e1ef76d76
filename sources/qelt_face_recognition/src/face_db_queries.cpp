// Read-only views of the in-memory enrolment databases: names, counters,
// subjects, unique ids and instances.
#include "qelt/common/logging.h"
#include "qelt/vexa/face_op.h"

#include <algorithm>

namespace qelt {
namespace optiva {

// Each to_json overload lets nlohmann::json convert the struct whenever a value of it is assigned
// to a json, as when GetSubjects stores a SubjectInfo in an array slot or GetDB sets the status;
// the keys are written in snake_case exactly as listed.
void to_json(nlohmann::json &j, const EnrollDBStatus &s) {
    j = {{"num_subject", s.num_subject},
         {"num_instance", s.num_instance},
         {"num_ignored_subject", s.num_ignored_subject},
         {"num_ignored_instance", s.num_ignored_instance},
         {"num_embedding", s.num_embedding},
         {"num_empty_subject", s.num_empty_subject},
         {"num_similar_subject", s.num_similar_subject}};
}

void to_json(nlohmann::json &j, const InstanceInfo &i) {
    j = {{"unique_id", i.unique_id},
         {"instance_id", i.instance_id},
         {"instance_name", i.instance_name},
         {"is_verified", i.is_verified},
         {"is_ignored", i.is_ignored}};
}

void to_json(nlohmann::json &j, const SubjectInfo &s) {
    j = {{"subject_id", s.subject_id},
         {"subject_name", s.subject_name},
         {"num_instance", s.num_instance},
         {"is_verified", s.is_verified},
         {"is_ignored", s.is_ignored},
         {"instance_list", s.instance_list}};
}

}  // namespace optiva

namespace vexa {

// With no dbname the reply is a bare JSON array of every database name, returned with 200 straight
// away and without ResponseStatus; with a dbname it is an object carrying that database's
// counters.
int FaceOp::GetDB(const net::HttpRequest &request, net::HttpResponse &response) {
    const std::string dbName = request.getParam("dbname");
    if (dbName.empty()) {
        std::vector<std::string> names;
        enrollDBManager->GetDBNames(names);
        response.setJson(names);
        return 200;
    }
    // The reply becomes an object here so the set() calls below add keys to it; the name-list
    // branch above replaced it with an array instead.
    response.setJson(nlohmann::json::object());
    if (!enrollDBManager->HasDB(dbName)) {
        // "loaded" is the string "false", not a JSON boolean.
        response.set("loaded", "false");
        return ResponseStatus(&response, 404, "DB not found");
    }
    // Value-initialised, so any counter GetDBStatus does not fill reads as 0.
    optiva::EnrollDBStatus status{};
    enrollDBManager->GetDBStatus(dbName, status);
    response.set(params::kDBStatus, status);
    const std::string subjectName = request.getParam("subjectname");
    if (!subjectName.empty()) {
        VX_LOG_DEBUG("querySubjectName {}", subjectName);
    }
    return ResponseStatus(&response, 200);
}

int FaceOp::GetSubjects(const net::HttpRequest &request, net::HttpResponse &response) {
    response.setJson(nlohmann::json::object());
    const std::string dbName = request.getParam("dbname");
    VX_LOG_DEBUG("dbName: {}", dbName);
    const std::string subjectName = request.getParam("subjectname");
    VX_LOG_DEBUG("GetSubjects() querySubjectName : {} {}", subjectName, subjectName.empty());

    // Without subjectname every subject of the database is fetched; with it, only those
    // GetSubjectByName matches. A failed lookup counts as no subjects, giving 200 with a count of
    // 0 and no subject array.
    optiva::EnrollDBManagerSDK::SubjectMap subjects;
    const bool found = subjectName.empty() ? enrollDBManager->GetAllSubjects(dbName, subjects, false)
                                           : enrollDBManager->GetSubjectByName(dbName, subjectName, subjects);
    if (!found) {
        subjects.clear();
    }
    // The reply is an array indexed by subject id, mostly nulls: bound what
    // it costs, its size as the server writes it (two blanks a level).
    uint32_t largest = 0;
    std::size_t bytes = 0;
    // Each subject costs its two-space dump, plus four spaces on every line for the two levels it
    // sits below, plus two bytes for its comma and newline.
    for (const auto &entry : subjects) {
        largest = std::max(largest, entry.first);
        const std::string text = nlohmann::json(entry.second).dump(2);
        bytes += text.size() + 4 * static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n') + 1) + 2;
    }
    // Guarded because with no subjects largest + 1 - size would be 1 and would count a null slot
    // that is never written.
    if (!subjects.empty()) {
        constexpr std::size_t kNullBytes = 10;  // "    null,\n"
        // largest + 1 is the array length and the filled slots are taken away, leaving the nulls:
        // subjects at ids 0 and 5 give 6 slots, 4 of them null, adding 40 bytes.
        bytes += (static_cast<std::size_t>(largest) + 1 - subjects.size()) * kNullBytes;
    }
    // Checked before the array is built, so a lone subject id near the top of the uint32_t range
    // is refused without allocating billions of slots.
    if (bytes > maxSubjectReplyBytes) {
        VX_LOG_ERROR("Subjects of {} up to id {} make a reply of {} bytes, past the limit of {}", dbName, largest,
                     bytes, maxSubjectReplyBytes);
        const std::string message = "the subject array up to subject id " + std::to_string(largest) + " is " +
                                    std::to_string(bytes) + " bytes, past the limit of " +
                                    std::to_string(maxSubjectReplyBytes) + " bytes";
        return ResponseStatus(&response, 500, message.c_str());
    }
    if (!subjects.empty()) {
        nlohmann::json array = nlohmann::json::array();
        // resize fills the new elements with default json values, which are null, so ids without a
        // subject dump as null.
        array.get_ref<nlohmann::json::array_t &>().resize(static_cast<std::size_t>(largest) + 1);
        for (const auto &[id, info] : subjects) {
            array[id] = info;
        }
        response.set(params::kSubject, std::move(array));
    }
    // The count of subjects found, not the array length: ids 0 and 5 give 2 here but an array of
    // 6.
    response.set(params::kNumSubject, subjects.size());
    return ResponseStatus(&response, 200);
}

int FaceOp::Query(const net::HttpRequest &request, net::HttpResponse &response) {
    response.setJson(nlohmann::json::object());
    const std::string dbName = request.getParam("dbname");
    const std::string subject = request.getParam("subject");
    const std::string instance = request.getParam("instance");
    VX_LOG_DEBUG("subject : {}, instance : {}", subject, instance);
    // Only the subject parameter is checked; "found" is the string "true" or "false", not a
    // boolean.
    response.set("found", enrollDBManager->HasSubject(dbName, subject) ? "true" : "false");
    return ResponseStatus(&response, 200);
}

int FaceOp::GetIndex(const net::HttpRequest &request, net::HttpResponse &response) {
    response.setJson(nlohmann::json::object());
    const std::string dbName = request.getParam("dbname");
    VX_LOG_DEBUG("dbName: {}", dbName);
    std::vector<uint64_t> uniqueIds;
    std::vector<uint64_t> unassigned;
    // Both vectors start empty, so whatever the manager leaves in them is sent unchanged.
    enrollDBManager->GetUniqueIds(dbName, uniqueIds);
    enrollDBManager->GetUnassignedInstanceIds(dbName, unassigned);
    response.set(params::kUniqueId, uniqueIds);
    response.set(params::kUnNamedUniqueId, unassigned);
    return ResponseStatus(&response, 200);
}

int FaceOp::GetInstances(const net::HttpRequest &request, net::HttpResponse &response) {
    const std::string dbName = request.getParam("dbname");
    VX_LOG_DEBUG("dbName: {}", dbName);
    std::vector<optiva::InstanceInfo> instances;
    // A JSON body selects instances by id; any other content type returns every instance of the
    // database.
    if (request.contentType().find("application/json") != std::string::npos) {
        VX_LOG_DEBUG("application::json");
        const nlohmann::json &body = request.json();
        std::vector<uint64_t> ids;
        bool wellFormed = body.is_array();
        for (std::size_t i = 0; wellFormed && i < body.size(); ++i) {
            // Accepts integers stored as unsigned, or as signed when they are not negative;
            // floats, strings and negatives fail, and one failure refuses the whole list. An empty
            // array passes and hands GetInstances no ids.
            wellFormed = body[i].is_number_unsigned() || (body[i].is_number_integer() && body[i].get<int64_t>() >= 0);
            if (wellFormed) {
                ids.push_back(body[i].get<uint64_t>());
            }
        }
        if (!wellFormed) {
            VX_LOG_DEBUG("bad format");
            response.setJson(nlohmann::json::object());
            return ResponseStatus(&response, 400);
        }
        enrollDBManager->GetInstances(dbName, ids, instances);
    } else {
        enrollDBManager->GetAllInstances(dbName, instances);
    }
    // Reset after both branches, so the reply object holds only the instance list.
    response.setJson(nlohmann::json::object());
    response.set(params::kInstance, instances);
    return ResponseStatus(&response, 200);
}

}  // namespace vexa
}  // namespace qelt
