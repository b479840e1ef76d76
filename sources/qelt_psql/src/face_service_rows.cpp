// Statements of the face service that the generic face-row layer lacks: the
// subject index, the one-statement name write-back, batches of subject ids,
// and the insert that also reports the subject ids given by the column default.
#include "qelt/common/logging.h"
#include "qelt/psql/face_psql_manager.h"
#include "qelt/psql/psql_text.h"

#include <algorithm>
#include <stdexcept>

namespace qelt {
namespace vexa {

using optiva::ObjectIDs;
using ObjectIDsPtr = std::shared_ptr<ObjectIDs>;

bool FacePsqlManager::EnsureSubjectIdIndex() {
    pqxx::result r;
    return Transaction("CREATE INDEX IF NOT EXISTS " + faceTableName + "_subject_id_idx ON " + faceTableName +
                           " (subject_id);",
                       false, r);
}

bool FacePsqlManager::WriteBackSubjectNames(const std::map<int32_t, std::string> &names) {
    if (names.empty()) {
        return true;
    }
    std::string text = "UPDATE " + faceTableName + " AS f SET subject_name = v.name FROM (VALUES ";
    bool first = true;
    for (const auto &[id, name] : names) {
        text += (first ? "(" : ", (") + std::to_string(id) + "::bigint, " + Val2QueryStr(name) + "::varchar)";
        first = false;
    }
    text += ") AS v(id, name) WHERE f.subject_id = v.id AND f.subject_name IS DISTINCT FROM v.name;";
    pqxx::result r;
    return Transaction(text, true, r);
}

bool FacePsqlManager::GetNewSubjectIds(uint32_t count, std::vector<uint32_t> &ids) {
    ids.clear();
    if (count == 0) {
        return true;
    }
    std::vector<uint32_t> got;
    const bool ok = RunStatements(true, [&](pqxx::transaction_base &tx) {
        got.clear();
        const pqxx::result r = tx.exec("SELECT nextval('subject_id_sequence') FROM generate_series(1, " +
                                       std::to_string(count) + ");");
        for (const auto &row : r) {
            got.push_back(row[0].as<uint32_t>());
        }
    });
    if (!ok || got.size() != count) {
        VX_LOG_ERROR("Failed to take {} new subject ids", count);
        return false;
    }
    std::sort(got.begin(), got.end());
    ids = std::move(got);
    return true;
}

bool FacePsqlManager::InsertReturningSubjects(std::vector<ObjectIDsPtr> &records) {
    if (records.empty()) {
        return true;
    }
    const std::vector<std::string> statements = InsertStatements(records, " RETURNING uid, subject_id;");

    std::vector<std::pair<uint64_t, int64_t>> keys;
    const bool ok = RunStatements(true, [&](pqxx::transaction_base &tx) {
        keys.clear();
        keys.reserve(records.size());
        for (const auto &text : statements) {
            const pqxx::result r = tx.exec(text);
            for (const auto &row : r) {
                keys.emplace_back(row[0].as<uint64_t>(), row[1].is_null() ? -1 : row[1].as<int64_t>());
            }
        }
        if (keys.size() != records.size()) {
            throw pqxx::unexpected_rows("insert returned " + std::to_string(keys.size()) + " rows for " +
                                        std::to_string(records.size()) + " records");
        }
    });
    if (!ok) {
        throw std::runtime_error("Failed to insert " + std::to_string(records.size()) + " face records into " +
                                 faceTableName);
    }
    for (std::size_t r = 0; r < records.size(); ++r) {
        records[r]->uid = keys[r].first;
        if (records[r]->subject_id == -1) {
            records[r]->subject_id = static_cast<int32_t>(keys[r].second);
        }
    }
    return true;
}

}  // namespace vexa
}  // namespace qelt
