// Shared pieces of the routes that change stored faces: the rows they read
// inside their transaction, strict readers of request numbers, and timing.
#pragma once

#include "qelt/psql/face_psql_manager.h"
#include "qelt/vexa/face_op.h"

#include <nlohmann/json.hpp>
#include <pqxx/pqxx>

#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace qelt {
namespace vexa {
namespace changes {

// The columns a changing route reads of a face row.
extern const char *const kRowColumns;

// "SELECT <kRowColumns> FROM vx_face_db <condition>" inside a change.
FaceOp::ObjectList SelectRows(FacePsqlManager &store, pqxx::transaction_base &tx, const std::string &condition);

// "WHERE uid IN (...)" of the ids; "WHERE FALSE" for none.
std::string UidCondition(const std::vector<uint64_t> &uids);
std::vector<uint64_t> UidsOf(const FaceOp::ObjectList &rows);

// A subject id or NULL (a negative id) as an SQL literal.
std::string SubjectLiteral(int64_t subjectId);
// A name as an SQL literal; the empty name is NULL.
std::string NameLiteral(const std::string &name);

// Whole decimal digits in range, nothing else.
std::optional<uint64_t> ParseWhole(const std::string &text, uint64_t maximum);
// A JSON element read as an unsigned number: a whole non-negative number or
// a string of whole decimal digits, within `maximum`.
std::optional<uint64_t> JsonWhole(const nlohmann::json &value, uint64_t maximum);

// UTF-8 characters of a text.
std::size_t Utf8Length(const std::string &text);
constexpr std::size_t kMaxNameChars = 255;

// Of `subjects`, those the store has no rows of any more (inside a change).
std::vector<uint32_t> GoneSubjects(FacePsqlManager &store, pqxx::transaction_base &tx,
                                   const std::set<uint32_t> &subjects);
// Of `subjects`, the lowest id that no row holds and the subject-id sequence
// has not handed out (inside a change): a later save would give it to a
// stranger. None when every id was handed out or is held.
std::optional<uint32_t> FirstNeverHandedOut(FacePsqlManager &store, pqxx::transaction_base &tx,
                                            const std::set<uint32_t> &subjects);
// The verified name of a subject (the first of its distinct names), inside a change.
std::string SubjectNameIn(FacePsqlManager &store, pqxx::transaction_base &tx, uint32_t subjectId);

int64_t ElapsedMs(std::chrono::steady_clock::time_point start);

// 512 finite floats: what every in-memory database holds. Older versions
// stored other embeddings; such a row is never made verified.
bool Holdable(const optiva::ObjectIDs &face);

}  // namespace changes
}  // namespace vexa
}  // namespace qelt
