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
    // PostgreSQL checks ownership before IF NOT EXISTS, so a table that another
    // role owns (a restored store) is only asked for DDL when no index leads
    // with subject_id yet.
    pqxx::result present;
    const bool looked = Transaction(
        "SELECT EXISTS (SELECT 1 FROM pg_index i JOIN pg_attribute a ON a.attrelid = i.indrelid "
        "AND a.attnum = i.indkey[0] WHERE i.indrelid = to_regclass(" +
            Val2QueryStr(faceTableName) + ") AND a.attname = 'subject_id' AND i.indisvalid);",
        false, present);
    if (looked && !present.empty() && present[0][0].as<bool>(false)) {
        return true;
    }
    if (!looked) {
        VX_LOG_WARN("Cannot look for the subject id index of {}; per-subject statements may run without it",
                    faceTableName);
        return false;
    }
    pqxx::result r;
    if (Transaction("CREATE INDEX IF NOT EXISTS " + faceTableName + "_subject_id_idx ON " + faceTableName +
                        " (subject_id);",
                    false, r)) {
        return true;
    }
    // The index only speeds up per-subject statements: serve without it.
    VX_LOG_WARN("The subject id index of {} cannot be made; per-subject statements run without it",
                faceTableName);
    return false;
}

std::vector<uint64_t> FacePsqlManager::WriteBackSubjectNames(pqxx::transaction_base &tx,
                                                             const std::map<int32_t, std::string> &names) {
    std::vector<uint64_t> changed;
    if (names.empty()) {
        return changed;
    }
    std::string values = "(VALUES ";
    bool first = true;
    for (const auto &[id, name] : names) {
        values += (first ? "(" : ", (") + std::to_string(id) + "::bigint, " + Val2QueryStr(name) + "::varchar)";
        first = false;
    }
    values += ") AS v(id, name) WHERE f.subject_id = v.id AND f.subject_name IS DISTINCT FROM v.name";
    // Looked for first: where every row has its name already (as at every
    // start after the first) nothing is written.
    const pqxx::result pending = Exec(tx, "SELECT EXISTS (SELECT 1 FROM " + faceTableName + " AS f, " + values + ");");
    if (pending.empty() || !pending[0][0].as<bool>(false)) {
        return changed;
    }
    const pqxx::result r =
        Exec(tx, "UPDATE " + faceTableName + " AS f SET subject_name = v.name FROM " + values + " RETURNING f.uid;");
    changed.reserve(r.size());
    for (const auto &row : r) {
        changed.push_back(row[0].as<uint64_t>());
    }
    return changed;
}

std::vector<uint32_t> FacePsqlManager::TakeSubjectIds(pqxx::transaction_base &tx, uint32_t count) {
    std::vector<uint32_t> ids;
    if (count == 0) {
        return ids;
    }
    const pqxx::result state = Exec(
        tx, "SELECT CASE WHEN is_called THEN last_value ELSE last_value - 1 END FROM subject_id_sequence;");
    const int64_t handed = state.empty() || state[0][0].is_null() ? 0 : state[0][0].as<int64_t>();
    // Ids a fallback handed out while the sequence was away are not handed out again.
    const int64_t last = std::max<int64_t>(handed, lastSubjectId);
    if (last + static_cast<int64_t>(count) > static_cast<int64_t>(kMaxSubjectId)) {
        throw SubjectIdsExhausted("subject ids are exhausted: " + std::to_string(count) +
                                  " more would pass " + std::to_string(kMaxSubjectId));
    }
    if (last > handed) {
        Exec(tx, "SELECT setval('subject_id_sequence', " + std::to_string(last) + ");");
    }
    const pqxx::result r = Exec(
        tx, "SELECT nextval('subject_id_sequence') FROM generate_series(1, " + std::to_string(count) + ");");
    for (const auto &row : r) {
        const int64_t id = row[0].as<int64_t>();
        if (id <= last || id > static_cast<int64_t>(kMaxSubjectId)) {
            throw SubjectIdsExhausted("subject id sequence gave " + std::to_string(id) + ", outside " +
                                      std::to_string(last + 1) + ".." + std::to_string(kMaxSubjectId));
        }
        ids.push_back(static_cast<uint32_t>(id));
    }
    std::sort(ids.begin(), ids.end());
    if (ids.size() != count) {
        throw pqxx::unexpected_rows("sequence gave " + std::to_string(ids.size()) + " ids for " +
                                    std::to_string(count));
    }
    lastSubjectId = std::max(lastSubjectId, ids.back());
    return ids;
}

bool FacePsqlManager::GetNewSubjectIds(uint32_t count, std::vector<uint32_t> &ids, std::string *error) {
    ids.clear();
    if (count == 0) {
        return true;
    }
    std::vector<uint32_t> got;
    std::string exhausted;
    const bool ok = RunStatements(true, [&](pqxx::transaction_base &tx) {
        got.clear();
        exhausted.clear();
        try {
            got = TakeSubjectIds(tx, count);
        } catch (const SubjectIdsExhausted &e) {
            exhausted = e.what();
        }
    });
    if (ok && exhausted.empty()) {
        ids = std::move(got);
        return true;
    }
    if (!ok) {
        // No sequence to ask: the ids after the highest stored or handed out.
        VX_LOG_ERROR("Get empty results.");
        const uint64_t highest = std::max(GetMaxSubjectId(), lastSubjectId);
        if (highest + count <= kMaxSubjectId) {
            for (uint32_t i = 1; i <= count; ++i) {
                ids.push_back(static_cast<uint32_t>(highest + i));
            }
            lastSubjectId = ids.back();
            return true;
        }
        exhausted = "subject ids are exhausted: " + std::to_string(count) + " more would pass " +
                    std::to_string(kMaxSubjectId);
    }
    VX_LOG_ERROR("{}", exhausted);
    if (error != nullptr) {
        *error = exhausted;
    }
    return false;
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
        // A column default past the bound (a sequence that stood past it
        // before it was bounded) stores nothing.
        for (const auto &key : keys) {
            if (key.second < -1 || key.second > static_cast<int64_t>(kMaxSubjectId)) {
                throw pqxx::data_exception("subject id " + std::to_string(key.second) + " is outside 0.." +
                                           std::to_string(kMaxSubjectId));
            }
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
