/*
 * Stores face identity records in a PostgreSQL table through libpqxx. Each JSON record's base64
 * feature becomes a JSON array of floats, and rows are keyed by (token, user id). Init must run
 * first: it opens a write connection and a read connection, then creates or migrates the table,
 * its index and its uniqueness constraint. Writes pass each record through ReadRecord and
 * ConvertEmbedding before an upsert that replaces any row with the same token and user, either in
 * transactions the handler commits itself or in a caller's transaction. Subject numbers continue
 * from the largest stored one, read on the read connection under readLock. Timestamps are written
 * as UTC text with microseconds.
 */
#include "qelt/face_data_client/psql_asset_data_handler.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <unordered_map>

#include "qelt/common/logging.h"
#include "qelt/common/service_utils.h"
#include "qelt/psql/psql_manager.h"

using json = nlohmann::json;

// Builds a lookup from each character of the standard Base64 alphabet to its 6-bit value; every
// other byte maps to -1, which decode treats as the end of input.
Base64Decoder::Base64Decoder()
    : alphabet("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/") {
    for (int &entry : table) {
        entry = -1;
    }
    for (std::size_t i = 0; i < alphabet.size(); ++i) {
        table[static_cast<unsigned char>(alphabet[i])] = static_cast<int32_t>(i);
    }
}

// Decodes until the first '=' or any byte outside the alphabet, including whitespace, so later
// text is dropped rather than rejected. Each four characters add 24 bits and yield three bytes; an
// empty string yields an empty vector.
std::vector<uint8_t> Base64Decoder::decode(const std::string &text) const {
    std::vector<uint8_t> out;
    // Upper bound on the output size, so push_back does not reallocate.
    out.reserve(text.size() / 4 * 3 + 2);
    uint32_t group = 0;
    int count = 0;
    for (unsigned char c : text) {
        const int32_t value = table[c];
        if (c == '=' || value < 0) {
            break;
        }
        // Shifts in the next 6 bits; at most 24 bits are held before the group is emptied.
        group = (group << 6) | static_cast<uint32_t>(value);
        if (++count == 4) {
            out.push_back(static_cast<uint8_t>(group >> 16));
            out.push_back(static_cast<uint8_t>(group >> 8));
            out.push_back(static_cast<uint8_t>(group));
            group = 0;
            count = 0;
        }
    }
    // A leftover of two characters holds 12 bits, whose top 8 form one byte (shift by 4). Three
    // characters hold 18 bits and give two bytes (shifts 10 and 2). A single leftover character
    // has only 6 bits and produces nothing.
    if (count == 2) {
        out.push_back(static_cast<uint8_t>(group >> 4));
    } else if (count == 3) {
        out.push_back(static_cast<uint8_t>(group >> 10));
        out.push_back(static_cast<uint8_t>(group >> 2));
    }
    return out;
}

namespace qelt::vexa {

namespace {

// Bytes of decoded feature needed for one embedding; shorter features are rejected by
// ConvertEmbedding.
constexpr std::size_t kEmbeddingBytes = PsqlAssetDataHandler::kEmbeddingSize * sizeof(float);
// Parameters bound per upserted row, one per column listed in kUpsertHead and in that order.
constexpr std::size_t kParamsPerRow = 7;

constexpr const char *kUpsertHead =
    "INSERT INTO vx_face_identity_data (subject_id, subject_id_str, subject_name, unique_id, user_id, embed, "
    "last_update_time) VALUES ";
// EXCLUDED refers to the row proposed for insertion, so each row of a multi-row statement updates
// its conflicting row with its own values. The conflict target needs a unique constraint on
// (subject_name, user_id), which CreateTableIfNotExists creates or migrates to.
constexpr const char *kUpsertTail =
    " ON CONFLICT (subject_name, user_id) DO UPDATE SET subject_id = EXCLUDED.subject_id, subject_id_str = "
    "EXCLUDED.subject_id_str, unique_id = EXCLUDED.unique_id, embed = EXCLUDED.embed, last_update_time = "
    "EXCLUDED.last_update_time";

// A JSON string member, or the empty text when the key is absent. A present
// value of another type throws, which fails the statement it belongs to.
std::string StringMember(const json &object, const char *key) {
    auto it = object.find(key);
    return it == object.end() ? std::string() : it->get<std::string>();
}

// Placeholders for one VALUES row numbered from zero: row 0 gives ($1,...,$7) and row 1 gives
// ($8,$9,$10,$11,$12,$13,$14), matching seven consecutive params entries per row.
std::string ValuesRow(std::size_t row) {
    std::string text = "(";
    for (std::size_t i = 1; i <= kParamsPerRow; ++i) {
        if (i > 1) {
            text += ",";
        }
        text += "$" + std::to_string(kParamsPerRow * row + i);
    }
    return text + ")";
}

}  // namespace

// Reads four bytes at offset as a little-endian float, assembling the bits by shifts so the result
// does not depend on host byte order. Returns 0.0f when fewer than four bytes remain; the first
// test keeps size minus offset from wrapping when offset is past the end.
float bytesToFloat(const std::vector<uint8_t> &bytes, std::size_t offset) {
    if (offset > bytes.size() || bytes.size() - offset < sizeof(float)) {
        return 0.0f;
    }
    const uint32_t bits = static_cast<uint32_t>(bytes[offset]) | (static_cast<uint32_t>(bytes[offset + 1]) << 8) |
                          (static_cast<uint32_t>(bytes[offset + 2]) << 16) |
                          (static_cast<uint32_t>(bytes[offset + 3]) << 24);
    float value;
    // memcpy reinterprets the bits without the aliasing problems of a pointer cast.
    std::memcpy(&value, &bits, sizeof(value));
    return value;
}

// Joins the four connection options with spaces into one libpq connection string.
std::string BuildPsqlConnectionText(const std::string &user, const std::string &dbName, const std::string &host,
                                    const std::string &port) {
    return ConnectionOption("user", user) + " " + ConnectionOption("dbname", dbName) + " " +
           ConnectionOption("host", host) + " " + ConnectionOption("port", port);
}

// Table name used in log lines and in the DELETE and SELECT statements; the CREATE and INSERT
// statements spell the name out themselves.
PsqlAssetDataHandler::PsqlAssetDataHandler() : tableName("vx_face_identity_data") {}

PsqlAssetDataHandler::~PsqlAssetDataHandler() {
    readConnection.reset();
    writeConnection.reset();
}

bool PsqlAssetDataHandler::Init(const std::string &user, const std::string &dbName, const std::string &host,
                                const std::string &port) {
    try {
        // No password here: libpq still honours PGPASSWORD and ~/.pgpass.
        const std::string connText = BuildPsqlConnectionText(user, dbName, host, port);
        // Two connections from the same options: writes hold transactions on one while reads such
        // as GetMaxSubjectId run on the other, since a connection carries only one transaction at
        // a time.
        writeConnection = std::make_shared<pqxx::connection>(connText);
        readConnection = std::make_shared<pqxx::connection>(connText);
        if (writeConnection->is_open() && readConnection->is_open()) {
            VX_LOG_INFO("Connected to PostgreSQL database: {}", dbName);
            // A connection that opened still fails Init if the schema cannot be set up.
            return CreateTableIfNotExists();
        }
        VX_LOG_ERROR("Failed to open database connection");
        return false;
    } catch (const std::exception &e) {
        // Drops any connection opened before the failure, so the handler is not left with one open
        // and one missing.
        readConnection.reset();
        writeConnection.reset();
        VX_LOG_ERROR("Database initialization failed: {}", e.what());
        return false;
    }
}

// Brings the schema to the expected shape in one transaction, so a failure partway leaves nothing
// changed; any database error returns false.
bool PsqlAssetDataHandler::CreateTableIfNotExists() {
    try {
        pqxx::work transaction(*writeConnection);
        // Looked for first, and only what is missing is made: a start against
        // a store set up before changes nothing (so it also starts where
        // PostgreSQL can only read).
        const pqxx::result present = transaction.exec(
            "SELECT to_regclass('vx_face_identity_data') IS NOT NULL, "
            "to_regclass('idx_face_identity_data_last_update') IS NOT NULL, "
            "EXISTS (SELECT 1 FROM pg_constraint WHERE conrelid = to_regclass('vx_face_identity_data') "
            "AND conname = 'unique_user_id'), "
            "EXISTS (SELECT 1 FROM pg_constraint WHERE conrelid = to_regclass('vx_face_identity_data') "
            "AND conname = 'unique_user_token')");
        // Reads one boolean of the single result row: column 0 is the table, 1 the index, 2 the
        // old constraint, 3 the current one. to_regclass gives NULL for a missing name, so each
        // test is false when absent.
        const auto flag = [&present](int column) { return present[0][column].as<bool>(); };
        const bool tableThere = flag(0);
        // A new table gets unique_user_token inline, so the migration step below is skipped for
        // it.
        if (!tableThere) {
            transaction.exec(
                "CREATE TABLE IF NOT EXISTS vx_face_identity_data ("
                "uid bigserial PRIMARY KEY, "
                "subject_id BIGINT, "
                "subject_id_str VARCHAR(255), "
                "subject_name VARCHAR(255), "
                "unique_id VARCHAR(255), "
                "user_id VARCHAR(255), "
                "embed json NOT NULL, "
                "last_update_time timestamptz NOT NULL DEFAULT now(), "
                "created_at timestamptz NOT NULL DEFAULT now(), "
                "updated_at timestamptz NOT NULL DEFAULT now(), "
                "CONSTRAINT unique_user_token UNIQUE (subject_name, user_id))");
        }
        if (!tableThere || !flag(1)) {
            transaction.exec(
                "CREATE INDEX IF NOT EXISTS idx_face_identity_data_last_update "
                "ON vx_face_identity_data(last_update_time)");
        }
        // Tables of the earlier schema were unique on a constraint named
        // unique_user_id; both end up with the same uniqueness.
        if (tableThere && (flag(2) || !flag(3))) {
            // Runs only for a table that already existed and either still has unique_user_id or
            // lacks unique_user_token. Flags (true, true, true, false) drop the old constraint and
            // add the new one; (true, true, false, true) skip this step.
            transaction.exec(
                "DO $$ BEGIN "
                "ALTER TABLE vx_face_identity_data DROP CONSTRAINT IF EXISTS unique_user_id; "
                "IF NOT EXISTS (SELECT 1 FROM pg_constraint WHERE conrelid = 'vx_face_identity_data'::regclass "
                "AND conname = 'unique_user_token') THEN "
                "ALTER TABLE vx_face_identity_data ADD CONSTRAINT unique_user_token UNIQUE (subject_name, user_id); "
                "END IF; "
                "END $$;");
        }
        // Nothing is written unless commit runs; leaving the scope without it rolls back.
        transaction.commit();
        VX_LOG_INFO("Table '{}' and indexes created successfully", tableName);
        return true;
    } catch (const std::exception &e) {
        VX_LOG_ERROR("Failed to create table '{}': {}", tableName, e.what());
        return false;
    }
}

// Turns a base64 feature into the JSON array text stored in embed, writing embed only on success.
// A decode that stopped early at a bad character shows up here as too few bytes.
bool PsqlAssetDataHandler::ConvertEmbedding(const std::string &feature, std::string &embed) const {
    const std::vector<uint8_t> bytes = base64Decoder.decode(feature);
    // The first 512 values make the embedding; bytes beyond them are ignored.
    // Fewer cannot be read without inventing values.
    if (bytes.size() < kEmbeddingBytes) {
        VX_LOG_WARN("Skipping face record: feature decodes to {} bytes, expected {}", bytes.size(), kEmbeddingBytes);
        return false;
    }
    std::vector<float> values(kEmbeddingSize);
    for (std::size_t i = 0; i < kEmbeddingSize; ++i) {
        values[i] = bytesToFloat(bytes, i * sizeof(float));
        // JSON has no literal for NaN or infinity, so such a value would make the embed text
        // unusable as json.
        if (!std::isfinite(values[i])) {
            VX_LOG_WARN("Skipping face record: feature value {} is not a finite number", i);
            return false;
        }
    }
    embed = "[" + joinStr(values, ", ") + "]";
    return true;
}

// Fills row from one record; false means the record is skipped and counted nowhere. The checks run
// in order so the const operator[] below is used only on keys known to exist.
bool PsqlAssetDataHandler::ReadRecord(const json &record, Row &row) const {
    if (!record.is_object() || !record.contains("metadata") || !record["metadata"].is_object() ||
        !record["metadata"].contains("feature_in_house")) {
        VX_LOG_WARN("Skipping face record without metadata.feature_in_house");
        return false;
    }
    const json &metadata = record["metadata"];
    // A missing token or user id is stored as empty text.
    row.subjectIdStr = StringMember(record, "subject_id");
    // The token goes into subject_name, the column that the conflict target and both delete
    // methods match on.
    row.token = StringMember(metadata, "token");
    row.uniqueId = StringMember(record, "unique_id");
    row.userId = StringMember(record, "user_id");
    // A feature_in_house that is not a string throws here; the callers' try blocks turn that into
    // a failed call or chunk.
    return ConvertEmbedding(metadata["feature_in_house"].get<std::string>(), row.embed);
}

// Sends one multi-row upsert with every value bound as a parameter. affected_rows counts inserted
// and updated rows alike, so a row that replaced an existing one still counts as one.
std::size_t PsqlAssetDataHandler::ExecuteUpsert(pqxx::transaction_base &transaction, const std::string &values,
                                                const std::vector<std::string> &params) {
    const pqxx::result result =
        transaction.exec_params(kUpsertHead + values + kUpsertTail, pqxx::prepare::make_dynamic_params(params));
    return result.affected_rows();
}

// Upserts items inside the caller's transaction, which the caller commits or aborts. Returns true
// when no statement failed, including when every record was skipped; on false *accepted stays 0.
bool PsqlAssetDataHandler::BatchInsertFaceDataInTransaction(const json &items, TimePoint storeTime,
                                                            pqxx::transaction_base &transaction,
                                                            std::size_t chunkSize, std::size_t *accepted) {
    if (accepted) {
        *accepted = 0;
    }
    if (!items.is_array() || items.empty()) {
        VX_LOG_WARN("No data to insert in batch");
        return true;
    }
    // A zero chunk size would never match the flush test below, so it becomes one row per
    // statement.
    if (chunkSize == 0) {
        chunkSize = 1;
    }
    try {
        // Read on the read connection, so numbers used in this uncommitted transaction are not
        // seen; BatchInsertFaceDataChunked commits each slice before its next call, so that call
        // sees them.
        uint32_t next = GetMaxSubjectId();
        const std::string timeText = FormatTimestamp(storeTime);
        std::size_t total = 0;
        std::size_t valid = 0;

        // Pending rows of the next statement, seven parameters each. A face
        // seen twice in one statement would make PostgreSQL refuse it, so a
        // later record of the same (token, user) replaces the pending row.
        std::vector<std::string> params;
        std::unordered_map<std::string, std::size_t> pendingRows;
        // Flushes pending rows as one statement: one placeholder group per pending row, then it
        // adds the affected count and empties both containers, so slots start again at zero.
        auto execute = [&](const char *line) {
            std::string values;
            for (std::size_t row = 0; row < pendingRows.size(); ++row) {
                if (row > 0) {
                    values += ",";
                }
                values += ValuesRow(row);
            }
            const std::size_t count = ExecuteUpsert(transaction, values, params);
            total += count;
            VX_LOG_DEBUG(fmt::runtime(line), count);
            params.clear();
            pendingRows.clear();
        };

        for (const json &record : items) {
            Row row;
            if (!ReadRecord(record, row)) {
                continue;
            }
            ++next;
            ++valid;
            // The key joins token and user id with a NUL byte, so ("ab","c") and ("a","bc") stay
            // distinct.
            std::string key = row.token;
            key.push_back('\0');
            key += row.userId;
            const auto found = pendingRows.find(key);
            std::size_t slot;
            if (found != pendingRows.end()) {
                // A repeat overwrites the seven parameters of the earlier row in place, keeping
                // its position. It still took a new number and counts as valid: records A, B, A
                // from max id 10 leave two rows, A numbered 13 and B numbered 12, with valid 3.
                slot = found->second * kParamsPerRow;
            } else {
                // The new row's index is the map size before insertion, and its slot, seven times
                // that index, equals the current params size.
                slot = params.size();
                pendingRows.emplace(std::move(key), pendingRows.size());
                params.resize(params.size() + kParamsPerRow);
            }
            params[slot] = std::to_string(next);
            params[slot + 1] = std::move(row.subjectIdStr);
            params[slot + 2] = std::move(row.token);
            params[slot + 3] = std::move(row.uniqueId);
            params[slot + 4] = std::move(row.userId);
            params[slot + 5] = std::move(row.embed);
            params[slot + 6] = timeText;
            // Counts distinct pending rows, so a statement never holds more than chunkSize rows.
            if (pendingRows.size() == chunkSize) {
                execute("Inserted chunk of {} records");
            }
        }
        if (!pendingRows.empty()) {
            execute("Inserted final chunk of {} records");
        }
        if (total == 0) {
            VX_LOG_INFO("No valid face data to insert");
        } else {
            VX_LOG_DEBUG("Batch inserted {} total face data records in transaction", total);
        }
        // Reports records that passed ReadRecord, which can exceed total when duplicates were
        // merged; it is set only when the whole call succeeded.
        if (accepted) {
            *accepted = valid;
        }
        return true;
    } catch (const std::exception &e) {
        // Any failure, from a bad record member or a refused statement, ends the call; PostgreSQL
        // then refuses further statements in this transaction until it is aborted.
        VX_LOG_ERROR("Failed to batch insert face data in transaction: {}", e.what());
        return false;
    }
}

// Removes the rows of one (user, token) pair inside the caller's transaction; matching no row
// still returns true.
bool PsqlAssetDataHandler::DeleteFaceDataInTransaction(const std::string &userId, const std::string &token,
                                                       pqxx::transaction_base &transaction) {
    try {
        transaction.exec_params("DELETE FROM " + tableName + " WHERE user_id = $1 AND subject_name = $2", userId,
                                token);
        return true;
    } catch (const std::exception &e) {
        VX_LOG_ERROR("Failed to delete face data in transaction: {}", e.what());
        return false;
    }
}

// Deletes every row without committing; the caller decides whether the deletion takes effect.
bool PsqlAssetDataHandler::ClearExistingDataInTransaction(pqxx::transaction_base &transaction) {
    try {
        transaction.exec("DELETE FROM " + tableName);
        VX_LOG_INFO("Cleared existing data from table '{}' in transaction", tableName);
        return true;
    } catch (const std::exception &e) {
        VX_LOG_ERROR("Failed to clear existing data from table '{}' in transaction: {}", tableName, e.what());
        return false;
    }
}

// The same deletion in its own committed transaction on the write connection.
bool PsqlAssetDataHandler::DeleteFaceData(const std::string &userId, const std::string &token) {
    try {
        pqxx::work transaction(*writeConnection);
        transaction.exec_params("DELETE FROM " + tableName + " WHERE user_id = $1 AND subject_name = $2", userId,
                                token);
        transaction.commit();
        return true;
    } catch (const std::exception &e) {
        VX_LOG_ERROR("Failed to delete face data: {}", e.what());
        return false;
    }
}

bool PsqlAssetDataHandler::ClearExistingData() {
    try {
        pqxx::work transaction(*writeConnection);
        transaction.exec("DELETE FROM " + tableName);
        transaction.commit();
        VX_LOG_INFO("Cleared existing data from table '{}'", tableName);
        return true;
    } catch (const std::exception &e) {
        VX_LOG_ERROR("Failed to clear existing data from table '{}': {}", tableName, e.what());
        return false;
    }
}

// Upserts one object or an array of objects row by row in one transaction, so any failing row
// rolls back all of them. Any other JSON type commits an empty transaction and returns true with
// *stored 0.
bool PsqlAssetDataHandler::InsertOrUpdateFaceData(const json &items, TimePoint storeTime, std::size_t *stored) {
    // Built once. The update reuses insert parameters $1, $2, $4, $6 and $7 where the batch
    // statement uses EXCLUDED, giving the same values.
    static const std::string statement =
        "INSERT INTO vx_face_identity_data (subject_id, subject_id_str, subject_name, unique_id, user_id, embed, "
        "last_update_time) VALUES ($1, $2, $3, $4, $5, $6, $7) ON CONFLICT (subject_name, user_id) DO UPDATE SET "
        "subject_id = $1, subject_id_str = $2, unique_id = $4, embed = $6, last_update_time = $7";
    if (stored) {
        *stored = 0;
    }
    try {
        pqxx::work transaction(*writeConnection);
        const std::string timeText = FormatTimestamp(storeTime);
        // Numbers continue within the call: rows of this transaction are not
        // yet visible to the read connection.
        uint32_t next = GetMaxSubjectId();
        std::size_t written = 0;
        auto upsert = [&](const json &record, bool single) {
            Row row;
            if (!ReadRecord(record, row)) {
                return;
            }
            if (single) {
                VX_LOG_DEBUG("Token: {}, Embed bytes: {}", row.token, kEmbeddingBytes);
                VX_LOG_DEBUG("Embed json: {}", row.embed);
            }
            // Pre-increment gives the first written record max + 1; skipped records take no
            // number.
            transaction.exec_params(statement, std::to_string(++next), row.subjectIdStr, row.token, row.uniqueId,
                                    row.userId, row.embed, timeText);
            ++written;
        };
        if (items.is_array()) {
            for (const json &record : items) {
                upsert(record, false);
            }
        } else if (items.is_object()) {
            upsert(items, true);
        }
        transaction.commit();
        // Set only after commit, so it never reports rows that were rolled back.
        if (stored) {
            *stored = written;
        }
        VX_LOG_INFO("Face data stored successfully in table '{}'", tableName);
        return true;
    } catch (const std::exception &e) {
        VX_LOG_ERROR("Failed to store face data: {}", e.what());
        return false;
    }
}

// Uses the default chunk size.
bool PsqlAssetDataHandler::BatchInsertFaceData(const json &items, TimePoint storeTime, std::size_t *stored) {
    return BatchInsertFaceDataChunked(items, storeTime, kDefaultChunkSize, stored);
}

// Splits items into slices of chunkSize, each upserted and committed in its own transaction, so a
// failure affects only the slice being handled. For 250 items and chunk size 100 there are 3
// slices: 0 to 99, 100 to 199 and 200 to 249. Returns true even when records failed; *stored
// counts what was committed.
bool PsqlAssetDataHandler::BatchInsertFaceDataChunked(const json &items, TimePoint storeTime, std::size_t chunkSize,
                                                      std::size_t *stored) {
    if (stored) {
        *stored = 0;
    }
    if (!items.is_array() || items.empty()) {
        VX_LOG_WARN("No data to insert in batch");
        return true;
    }
    if (chunkSize == 0) {
        chunkSize = 1;
    }
    try {
        VX_LOG_INFO("Starting chunked batch insert: {} items with chunk size {}", items.size(), chunkSize);
        // Ceiling division, used only in the log line.
        const std::size_t chunks = (items.size() + chunkSize - 1) / chunkSize;
        std::size_t processed = 0;
        for (std::size_t start = 0; start < items.size(); start += chunkSize) {
            const std::size_t end = std::min(items.size(), start + chunkSize);
            const json chunk(items.begin() + static_cast<std::ptrdiff_t>(start),
                             items.begin() + static_cast<std::ptrdiff_t>(end));
            pqxx::work transaction(*writeConnection);
            std::size_t accepted = 0;
            if (BatchInsertFaceDataInTransaction(chunk, storeTime, transaction, chunkSize, &accepted)) {
                transaction.commit();
                // processed counts every item of a committed slice, skipped records included,
                // while *stored adds only accepted ones.
                processed += chunk.size();
                if (stored) {
                    *stored += accepted;
                }
                VX_LOG_DEBUG("Committed chunk {}/{}: {} records", start / chunkSize + 1, chunks, chunk.size());
                continue;
            }
            VX_LOG_ERROR("Failed to insert chunk starting at index {}", start);
            // The failed statement left the transaction unusable, so it is dropped before the
            // retry.
            transaction.abort();
            VX_LOG_WARN("Falling back to individual inserts for failed chunk");
            // Retries each record alone in a fresh transaction, so one bad record no longer blocks
            // the others; each call re-reads the largest subject id, including rows committed just
            // before.
            for (const json &record : chunk) {
                try {
                    pqxx::work single(*writeConnection);
                    std::size_t accepted = 0;
                    if (BatchInsertFaceDataInTransaction(json::array({record}), storeTime, single, 1, &accepted)) {
                        single.commit();
                        ++processed;
                        if (stored) {
                            *stored += accepted;
                        }
                    } else {
                        single.abort();
                    }
                } catch (const std::exception &e) {
                    // Errors from opening or committing a single transaction are logged, and the
                    // loop moves on to the next record.
                    VX_LOG_ERROR("Failed to insert individual item: {}", e.what());
                }
            }
        }
        VX_LOG_INFO("Chunked batch insert completed: {} total records processed", processed);
        return true;
    } catch (const std::exception &e) {
        VX_LOG_ERROR("Failed chunked batch insert: {}", e.what());
        return false;
    }
}

// Returns the newest last_update_time as whole Unix seconds. An empty table gives NULL from MAX
// and so 0, the same value returned on a database error.
int64_t PsqlAssetDataHandler::GetLastUpdateTime() {
    // readLock serializes use of the shared read connection, which holds one transaction at a
    // time.
    std::lock_guard<std::mutex> lock(readLock);
    try {
        pqxx::work transaction(*readConnection);
        const pqxx::result result =
            transaction.exec("SELECT EXTRACT(EPOCH FROM MAX(last_update_time)) FROM " + tableName);
        transaction.commit();
        if (result.empty() || result[0][0].is_null()) {
            return 0;
        }
        // EXTRACT yields fractional seconds; the cast drops the fraction, so 100.9 becomes 100.
        return static_cast<int64_t>(result[0][0].as<double>());
    } catch (const std::exception &e) {
        VX_LOG_ERROR("Failed to get last update time: {}", e.what());
        return 0;
    }
}

// Largest stored subject_id, the base both insert paths number from. COALESCE makes an empty table
// give 0, and errors also give 0.
uint32_t PsqlAssetDataHandler::GetMaxSubjectId() {
    std::lock_guard<std::mutex> lock(readLock);
    try {
        pqxx::work transaction(*readConnection);
        const pqxx::result result = transaction.exec("SELECT COALESCE(MAX(subject_id), 0) FROM " + tableName + ";");
        transaction.commit();
        if (result.empty() || result[0][0].is_null()) {
            return 0;
        }
        return result[0][0].as<uint32_t>();
    } catch (const std::exception &e) {
        VX_LOG_ERROR("Database error: {}", e.what());
        return 0;
    }
}

// Formats a time point as UTC text with microseconds and a +00 offset, which PostgreSQL reads into
// timestamptz without shifting. For 1,500,000 microseconds after the epoch, seconds is 1 and
// fraction 500000, so the text ends in :01.500000+00.
std::string PsqlAssetDataHandler::FormatTimestamp(TimePoint timePoint) {
    using namespace std::chrono;
    const int64_t micros = duration_cast<microseconds>(timePoint.time_since_epoch()).count();
    int64_t seconds = micros / 1000000;
    int64_t fraction = micros % 1000000;
    // Division truncates toward zero, so a negative remainder is brought into range by borrowing a
    // second: -1 microsecond gives seconds -1 and fraction 999999, not seconds 0 and fraction -1.
    if (fraction < 0) {
        fraction += 1000000;
        --seconds;
    }
    const std::time_t secs = static_cast<std::time_t>(seconds);
    std::tm utc{};
    // gmtime_r fills the local struct rather than shared static storage.
    gmtime_r(&secs, &utc);
    char date[32];
    std::strftime(date, sizeof(date), "%Y-%m-%d %H:%M:%S", &utc);
    char text[48];
    std::snprintf(text, sizeof(text), "%s.%06lld+00", date, static_cast<long long>(fraction));
    VX_LOG_DEBUG("Formatted timestamp (UTC+0): {}", text);
    return text;
}

}  // namespace qelt::vexa
