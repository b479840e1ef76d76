// Shared pieces of the changing routes, and memory following a commit.
#include "face_changes.h"

#include "qelt/common/logging.h"
#include "qelt/common/service_utils.h"
#include "qelt/psql/psql_text.h"

#include <algorithm>
#include <cmath>
#include <unordered_set>

namespace qelt {
namespace vexa {
namespace changes {

// SelectRows reads these columns by position, from uid at 0 to pitch at 8, so any change of order
// or count here must be matched there.
const char *const kRowColumns = "uid, subject_id, subject_name, is_verified, is_valid_embed, tid, embed, yaw, pitch";

// Appends the condition verbatim after the table name, so it must be a whole clause such as
// UidCondition returns; runs in the caller's transaction. NULL columns fall back to: subject -1,
// empty name, not verified, valid embedding, tid -1, empty embedding, zero pose.
FaceOp::ObjectList SelectRows(FacePsqlManager &store, pqxx::transaction_base &tx, const std::string &condition) {
    const pqxx::result r =
        store.ExecChange(tx, std::string("SELECT ") + kRowColumns + " FROM vx_face_db " + condition + ";");
    FaceOp::ObjectList rows;
    rows.reserve(r.size());
    for (const auto &row : r) {
        auto face = std::make_shared<optiva::ObjectIDs>();
        face->uid = row[0].as<uint64_t>();
        // Subject ids are stored as BIGINT; a row past what a record holds is
        // left alone, as every reader of the store leaves it.
        const int64_t subject = row[1].is_null() ? -1 : row[1].as<int64_t>();
        if (!row[1].is_null() && (subject < 0 || subject > static_cast<int64_t>(kMaxSubjectId))) {
            VX_LOG_WARN("Face row uid {} has subject id {}, outside 0..{}: skipped", face->uid, subject,
                        kMaxSubjectId);
            continue;
        }
        // A NULL subject reaches this line as -1, which SubjectLiteral writes back as NULL.
        face->subject_id = static_cast<int32_t>(subject);
        face->subject_name = row[2].is_null() ? "" : row[2].c_str();
        face->is_verified = !row[3].is_null() && row[3].as<bool>();
        face->is_valid_embed = row[4].is_null() || row[4].as<bool>();
        face->tid = row[5].is_null() ? -1 : static_cast<int32_t>(row[5].as<int64_t>());
        if (!row[6].is_null()) {
            // The embedding is stored as comma-separated text; a NULL leaves it empty, and
            // Holdable then rejects the row.
            FastSplitStringToEmbedding(std::string_view(row[6].c_str(), row[6].size()), ",", face->embed);
        }
        face->yaw = row[7].is_null() ? 0.0f : row[7].as<float>();
        face->pitch = row[8].is_null() ? 0.0f : row[8].as<float>();
        face->instance_name = face->subject_name;
        rows.push_back(std::move(face));
    }
    return rows;
}

std::string UidCondition(const std::vector<uint64_t> &uids) {
    // An IN list may not be empty in PostgreSQL, so no ids select nothing through WHERE FALSE; {3,
    // 7} gives "WHERE uid IN (3, 7)".
    return uids.empty() ? std::string("WHERE FALSE") : "WHERE uid IN (" + joinStr(uids, ", ") + ")";
}

std::vector<uint64_t> UidsOf(const FaceOp::ObjectList &rows) {
    std::vector<uint64_t> uids;
    uids.reserve(rows.size());
    for (const auto &r : rows) {
        uids.push_back(r->uid);
    }
    return uids;
}

std::string SubjectLiteral(int64_t subjectId) { return subjectId < 0 ? "NULL" : std::to_string(subjectId); }

// The store therefore cannot hold an empty name as distinct from NULL.
std::string NameLiteral(const std::string &name) { return name.empty() ? "NULL" : Val2QueryStr(name); }

// Accepts only ASCII digits, leading zeros included, with no sign or spaces. More than 20
// characters is refused up front. The test keeps v * 10 + digit within maximum: for maximum 255,
// "255" passes because 25 is not above (255 - 5) / 10 = 25, while "256" fails because 25 is above
// (255 - 6) / 10 = 24.
std::optional<uint64_t> ParseWhole(const std::string &text, uint64_t maximum) {
    if (text.empty() || text.size() > 20) {
        return std::nullopt;
    }
    uint64_t v = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        const uint64_t digit = static_cast<uint64_t>(c - '0');
        if (v > (maximum - digit) / 10) {
            return std::nullopt;
        }
        v = v * 10 + digit;
    }
    return v;
}

std::optional<uint64_t> JsonWhole(const nlohmann::json &value, uint64_t maximum) {
    if (value.is_number_unsigned()) {
        const uint64_t v = value.get<uint64_t>();
        return v <= maximum ? std::optional<uint64_t>(v) : std::nullopt;
    }
    // nlohmann holds a non-negative integer as unsigned, so an integer that gets this far is
    // negative.
    if (value.is_number_integer()) {
        return std::nullopt;  // negative
    }
    if (value.is_string()) {
        return ParseWhole(value.get<std::string>(), maximum);
    }
    return std::nullopt;  // fractions, 1e20, other types
}

// Counts every byte that is not a continuation byte (10xxxxxx): "é" is the two bytes C3 A9 and
// counts once. Malformed UTF-8 is counted the same way, not rejected.
std::size_t Utf8Length(const std::string &text) {
    std::size_t n = 0;
    for (const unsigned char c : text) {
        n += (c & 0xC0) != 0x80;
    }
    return n;
}

// Runs in the change's transaction, so subjects whose rows it has already deleted count as gone.
// Results come in no set order. An empty set returns without a query.
std::vector<uint32_t> GoneSubjects(FacePsqlManager &store, pqxx::transaction_base &tx,
                                   const std::set<uint32_t> &subjects) {
    std::vector<uint32_t> gone;
    if (subjects.empty()) {
        return gone;
    }
    const std::vector<uint32_t> ids(subjects.begin(), subjects.end());
    const pqxx::result r = store.ExecChange(
        tx, "SELECT s FROM unnest(ARRAY[" + joinStr(ids, ", ") +
                "]::bigint[]) AS s WHERE NOT EXISTS (SELECT 1 FROM vx_face_db WHERE subject_id = s);");
    for (const auto &row : r) {
        gone.push_back(static_cast<uint32_t>(row[0].as<int64_t>()));
    }
    return gone;
}

std::optional<uint32_t> FirstNeverHandedOut(FacePsqlManager &store, pqxx::transaction_base &tx,
                                            const std::set<uint32_t> &subjects) {
    if (subjects.empty()) {
        return std::nullopt;
    }
    const std::vector<uint32_t> ids(subjects.begin(), subjects.end());
    // The last handed-out value is last_value once nextval has been called, and last_value - 1
    // before that. An uncalled sequence at 1 gives 0, so every unheld id counts. After nextval
    // returned 5, only unheld ids above 5 count. ORDER BY with LIMIT keeps the lowest.
    const pqxx::result r = store.ExecChange(
        tx, "SELECT s FROM unnest(ARRAY[" + joinStr(ids, ", ") +
                "]::bigint[]) AS s WHERE NOT EXISTS (SELECT 1 FROM vx_face_db WHERE subject_id = s) AND s > "
                "(SELECT CASE WHEN is_called THEN last_value ELSE last_value - 1 END FROM subject_id_sequence) "
                "ORDER BY s LIMIT 1;");
    if (r.empty()) {
        return std::nullopt;
    }
    return static_cast<uint32_t>(r[0][0].as<int64_t>());
}

std::string SubjectNameIn(FacePsqlManager &store, pqxx::transaction_base &tx, uint32_t subjectId) {
    const pqxx::result r = store.ExecChange(tx, "SELECT DISTINCT subject_name FROM vx_face_db WHERE subject_id = " +
                                                    std::to_string(subjectId) +
                                                    " AND is_verified = TRUE AND subject_name <> '' "
                                                    "ORDER BY subject_name;");
    // With several verified names the alphabetically first is returned; with none the result is
    // the empty string.
    if (r.size() > 1) {
        VX_LOG_WARN("Subject name of {} is not unique!", subjectId);
    }
    return r.empty() ? std::string() : std::string(r[0][0].c_str());
}

int64_t ElapsedMs(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

// NaN and infinities fail as well as a wrong length; the clustering loops index exactly this many
// elements.
bool Holdable(const optiva::ObjectIDs &face) {
    return face.embed.size() == optiva::kEmbeddingSize &&
           std::all_of(face.embed.begin(), face.embed.end(), [](float v) { return std::isfinite(v); });
}

}  // namespace changes

// Removes every touched uid from all four databases and only then inserts the verified committed
// rows. A row whose name or validity changed therefore leaves its old database and ends up in just
// one. Unverified committed rows are only removed.
void FaceOp::FollowCommitted(const std::vector<uint64_t> &touched, const ObjectList &committed) {
    // Regrouping's cache holds ids and names of rows that may have changed.
    nearestGroupsCache.clear();
    ObjectList leaving;
    leaving.reserve(touched.size());
    for (const uint64_t uid : touched) {
        auto face = std::make_shared<optiva::ObjectIDs>();
        face->uid = uid;
        leaving.push_back(std::move(face));
    }
    const std::string names[] = {params::kKnownDBName, params::kUnknownDBName, params::kInvalidKnownDBName,
                                 params::kInvalidUnknownDBName};
    if (!leaving.empty()) {
        for (const auto &name : names) {
            enrollDBManager->RemoveObjectIDs(name, leaving);
        }
    }
    std::map<std::string, ObjectList> entering;
    for (const auto &face : committed) {
        if (!face->is_verified) {
            continue;
        }
        const bool named = !face->subject_name.empty();
        // Only named rows with a valid embedding are filtered by pose; unnamed and invalid rows
        // enter whatever their yaw and pitch.
        if (named && face->is_valid_embed &&
            (std::fabs(face->yaw) > maxYaw || std::fabs(face->pitch) > maxPitch)) {
            continue;  // "known" leaves out bad poses, as a restart does
        }
        // Named and valid goes to known, named and invalid to invalid_known, unnamed and valid to
        // unknown, unnamed and invalid to invalid_unknown.
        const std::string &db = named ? (face->is_valid_embed ? names[0] : names[2])
                                      : (face->is_valid_embed ? names[1] : names[3]);
        face->instance_name = face->subject_name;
        entering[db].push_back(face);
    }
    for (const auto &[db, faces] : entering) {
        // One insert per database; a failure is only logged, so the store then holds rows that
        // memory lacks.
        if (!enrollDBManager->InsertObjectIDs(db, faces)) {
            VX_LOG_ERROR("Failed to insert {} instances into {}", faces.size(), db);
        }
    }
}

}  // namespace vexa
}  // namespace qelt
