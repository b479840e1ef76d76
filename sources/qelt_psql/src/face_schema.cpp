/*
 * Sets up and keeps up the PostgreSQL schema for face records: a face table, a one-row config
 * table and a pseudo-merge table, each described by a column list filled in by the constructor.
 * Init connects with timed retries, then creates or checks the tables. CreateFaceTable makes the
 * config table first, then either verifies and migrates an existing face table or creates it with
 * a bounded sequence that supplies subject_id defaults. VerifyFaceTable rebuilds a missing
 * sequence from the highest stored id and points the column default at it, while BoundSequence
 * caps older sequences. Migration adds any listed column that the live table lacks, and most
 * lookups throw when their query fails rather than reading the failure as absence.
 */
#include "qelt/common/logging.h"
#include "qelt/common/service_utils.h"
#include "qelt/psql/face_psql_manager.h"

#include <algorithm>
#include <chrono>
#include <set>
#include <stdexcept>
#include <thread>

namespace qelt {
namespace vexa {

namespace {

// Number of tries for both re-creating the sequence and re-pointing the subject_id default in
// VerifyFaceTable; after the last failed try that step throws.
constexpr int kSchemaAttempts = 3;
// Supplies subject_id defaults for the face table; it is created with MAXVALUE kMaxSubjectId and
// dropped together with the face table in DropFaceTable.
constexpr const char *kSequenceName = "subject_id_sequence";

// Each column becomes "name type", plus " constraint" when the constraint is non-empty, and the
// parts are joined by ", "; for example {"uid","BIGSERIAL","PRIMARY KEY"} gives "uid BIGSERIAL
// PRIMARY KEY". Table and column names are inserted as they stand, without quoting.
std::string CreateTableText(const std::string &table, const std::vector<FacePsqlManager::FaceTableColumn> &columns) {
    std::vector<std::string> defs;
    defs.reserve(columns.size());
    for (const auto &c : columns) {
        defs.push_back(c.constraint.empty() ? c.name + " " + c.type : c.name + " " + c.type + " " + c.constraint);
    }
    return "CREATE TABLE " + table + "(" + joinStr(defs, ", ") + ")";
}

// Keeps the order of the column list, so the names line up with the CREATE TABLE text built from
// the same list.
std::vector<std::string> NamesOf(const std::vector<FacePsqlManager::FaceTableColumn> &columns) {
    std::vector<std::string> names;
    names.reserve(columns.size());
    for (const auto &c : columns) {
        names.push_back(c.name);
    }
    return names;
}

// An empty result, a NULL first field and false all give false, so a query that returned nothing
// reads as "not there".
bool FirstFieldTrue(const pqxx::result &r) {
    return !r.empty() && !r[0][0].is_null() && r[0][0].as<bool>();
}

}  // namespace

// These lists feed both the CREATE TABLE text and AddMissingColumns, so a column added here also
// reaches tables that already exist through FaceTableMigration. subject_id has no default in the
// list; CreateFaceTable and VerifyFaceTable attach the sequence to it.
FacePsqlManager::FacePsqlManager()
    : faceTableName("vx_face_db"),
      configTableName("vx_face_config"),
      pseudoMergeTableName("vx_pseudo_merge"),
      identityTableName("vx_face_identity_data"),
      configColumns({{"uid", "BIGSERIAL", "PRIMARY KEY"},
                     {"accuracy_config", "VARCHAR(32)", "NOT NULL DEFAULT 'auto'"},
                     {"updated_at", "TIMESTAMPTZ", "NOT NULL DEFAULT NOW()"}}),
      pseudoMergeColumns({{"uid", "BIGSERIAL", "PRIMARY KEY"},
                          {"parent_subject_id", "BIGINT", "NOT NULL"},
                          {"child_subject_ids", "INTEGER[]", "NOT NULL"},
                          {"created_at", "TIMESTAMPTZ", "NOT NULL DEFAULT NOW()"},
                          {"updated_at", "TIMESTAMPTZ", "NOT NULL DEFAULT NOW()"}}),
      faceColumns({{"uid", "BIGSERIAL", "PRIMARY KEY"},
                   {"tid", "BIGINT", "DEFAULT NULL"},
                   {"subject_id", "BIGINT", ""},
                   {"camera_id", "VARCHAR(32)", ""},
                   {"subject_name", "VARCHAR(255)", ""},
                   {"is_verified", "BOOLEAN", "DEFAULT FALSE"},
                   {"is_valid_embed", "BOOLEAN", "DEFAULT TRUE"},
                   {"created_at", "TIMESTAMPTZ", "NOT NULL DEFAULT NOW()"},
                   {"updated_at", "TIMESTAMPTZ", "NOT NULL DEFAULT NOW()"},
                   {"embed", "JSON", "NOT NULL"},
                   {"status", "VARCHAR(16)", ""},
                   {"blurness", "REAL", ""},
                   {"instance_name", "VARCHAR(255)", ""},
                   {"verifier_score", "JSON", ""},
                   {"mask", "JSON", ""},
                   {"landmarks", "JSON", ""},
                   {"roll", "REAL", ""},
                   {"pitch", "REAL", ""},
                   {"yaw", "REAL", ""},
                   {"topk", "JSON", ""}}) {}

std::string FacePsqlManager::GetCreateTableCmd() const { return CreateTableText(faceTableName, faceColumns); }

std::string FacePsqlManager::GetCreateConfigTableCmd() const {
    return CreateTableText(configTableName, configColumns);
}

std::string FacePsqlManager::GetCreatePseudoMergeTableCmd() const {
    return CreateTableText(pseudoMergeTableName, pseudoMergeColumns);
}

std::vector<std::string> FacePsqlManager::GetColumnNames() const { return NamesOf(faceColumns); }

std::vector<std::string> FacePsqlManager::GetConfigColumnNames() const { return NamesOf(configColumns); }

std::vector<std::string> FacePsqlManager::GetPseudoMergeColumnNames() const { return NamesOf(pseudoMergeColumns); }

bool FacePsqlManager::Init(const std::string &user, const std::string &databaseName, const std::string &host,
                           const std::string &port) {
    constexpr std::chrono::seconds kRetryInterval(5);
    const auto start = std::chrono::steady_clock::now();
    try {
        // With no startupWaitLimit set, this loop retries every 5 s until the base connection
        // succeeds or the error is reported as permanent.
        while (!PsqlManager::Init(user, databaseName, host, port)) {
            if (LastInitErrorPermanent()) {
                VX_LOG_ERROR("PostgreSQL start-up failed, not retrying: {}", LastInitError());
                return false;
            }
            auto pause = std::chrono::duration_cast<std::chrono::steady_clock::duration>(kRetryInterval);
            if (startupWaitLimit) {
                // Time left in the wait budget. Example: with a 12 s limit and failures at about 0
                // s and 5 s, a failure near 10 s leaves about 2 s, so the pause shrinks to 2 s;
                // the next failure finds nothing left and returns false.
                const auto left = start + *startupWaitLimit - std::chrono::steady_clock::now();
                if (left <= std::chrono::steady_clock::duration::zero()) {
                    VX_LOG_ERROR("PostgreSQL did not come up within {} s: {}", startupWaitLimit->count(),
                                 LastInitError());
                    return false;
                }
                pause = std::min(pause, left);
            }
            std::this_thread::sleep_for(pause);
        }
    } catch (const std::exception &e) {
        VX_LOG_ERROR("{}", e.what());
        return false;
    }
    try {
        // Both schema steps run even when the first returns false, and the result is true only if
        // both succeed; any exception thrown by a lookup becomes false.
        const bool faceReady = CreateFaceTable();
        const bool mergeReady = CreatePseudoMergeTable();
        return faceReady && mergeReady;
    } catch (const std::exception &e) {
        VX_LOG_ERROR("{}", e.what());
        VX_LOG_ERROR("Create face table or pseudo merge table failed");
        return false;
    }
}

// A look that fails is no answer: the store is changed only where it was
// seen to lack something.
bool FacePsqlManager::TableExists(const std::string &table) {
    pqxx::result r;
    // Matches the table name in any schema, whereas ExistsCheckPasses looks only in 'public'.
    if (!Transaction("SELECT tablename FROM pg_tables WHERE tablename = " + Val2QueryStr(table), false, r)) {
        throw std::runtime_error("Cannot look for the table " + table + " in the face store");
    }
    return !r.empty();
}

bool FacePsqlManager::ExistsCheckPasses(const std::string &table) {
    pqxx::result r;
    // Transaction's success flag is not checked here; an empty result makes FirstFieldTrue report
    // false, which turns into a creation-verification exception in its callers.
    Transaction("SELECT EXISTS (SELECT FROM pg_tables WHERE schemaname = 'public' AND tablename = " +
                    Val2QueryStr(table) + ")",
                false, r);
    return FirstFieldTrue(r);
}

bool FacePsqlManager::IsFaceTableExist() { return TableExists(faceTableName); }

bool FacePsqlManager::IsConfigTableExist() { return TableExists(configTableName); }

bool FacePsqlManager::IsPseudoMergeTableExist() { return TableExists(pseudoMergeTableName); }

bool FacePsqlManager::SequenceExists() {
    pqxx::result r;
    if (!Transaction(std::string("SELECT EXISTS (SELECT FROM pg_sequences WHERE sequencename = '") + kSequenceName +
                         "')",
                     false, r)) {
        throw std::runtime_error(std::string("Cannot look for the sequence ") + kSequenceName + " in the face store");
    }
    return FirstFieldTrue(r);
}

// The config table is handled before the face table and is seeded with one row, uid 1, whose other
// columns take their defaults ('auto' and NOW()).
bool FacePsqlManager::CreateFaceTable() {
    const bool faceExists = IsFaceTableExist();
    const bool configExists = IsConfigTableExist();

    if (!configExists) {
        pqxx::result r;
        // Whether this succeeded is judged by the EXISTS check that follows, not by Transaction's
        // return value.
        Transaction(GetCreateConfigTableCmd(), true, r);
        if (!ExistsCheckPasses(configTableName)) {
            throw std::runtime_error("Table creation verification failed for: " + configTableName);
        }
        pqxx::result inserted;
        if (!PsqlManager::Insert(configTableName, {"uid"}, {{"1"}}, {"uid"}, inserted)) {
            VX_LOG_ERROR("Failed to insert config table");
            return false;
        }
    }

    // For an existing face table, the sequence is checked or rebuilt and then missing columns are
    // added; the migration result does not change the return value.
    if (faceExists) {
        if (!VerifyFaceTable()) {
            VX_LOG_ERROR("Failed to verify the table {}", faceTableName);
            return false;
        }
        VX_LOG_DEBUG("Load the table {}", faceTableName);
        FaceTableMigration();
        return true;
    }

    pqxx::result r;
    // Create table, then sequence, then column default. IF NOT EXISTS keeps a leftover sequence at
    // whatever value it already holds.
    Transaction(GetCreateTableCmd(), true, r);
    Transaction(std::string("CREATE SEQUENCE IF NOT EXISTS ") + kSequenceName + " START WITH 1 MAXVALUE " +
                    std::to_string(kMaxSubjectId) + ";",
                true, r);
    Transaction("ALTER TABLE " + faceTableName + " ALTER COLUMN subject_id SET DEFAULT NEXTVAL('" + kSequenceName +
                    "')",
                true, r);
    if (!ExistsCheckPasses(faceTableName)) {
        throw std::runtime_error("Table creation verification failed for: " + faceTableName);
    }
    // On this path the sequence was just created, so verification only caps its maximum and
    // returns true.
    if (!VerifyFaceTable()) {
        VX_LOG_ERROR("Failed to verify the table {}", faceTableName);
        return false;
    }
    VX_LOG_DEBUG("Load the table {}", faceTableName);
    VX_LOG_DEBUG("Create a new table {}", faceTableName);
    FaceTableMigration();
    return true;
}

bool FacePsqlManager::VerifyFaceTable() {
    // When the sequence exists, only its maximum is capped. The rebuild below runs only when the
    // sequence is missing.
    if (SequenceExists()) {
        BoundSequence();
        return true;
    }
    VX_LOG_INFO("Sequence does not exist, re-creating sequence and altering table to use it");

    bool created = false;
    for (int attempt = 1; attempt <= kSchemaAttempts && !created; ++attempt) {
        try {
            pqxx::result r;
            // The sequence continues after the highest stored id; at the
            // bound it is created used up.
            const uint32_t highest = GetMaxSubjectId();
            Transaction(std::string("CREATE SEQUENCE IF NOT EXISTS ") + kSequenceName + " START WITH 1 MAXVALUE " +
                            std::to_string(kMaxSubjectId) + ";",
                        true, r);
            // setval(seq, highest) makes the next nextval return highest + 1, so stored id 41
            // leads to new subject 42. When highest is 0 (empty table or failed read), setval is
            // skipped and numbering starts at 1.
            if (highest > 0) {
                Transaction(std::string("SELECT setval('") + kSequenceName + "', " + std::to_string(highest) + ");",
                            true, r);
            }
            // Success is judged by a fresh lookup; an exception from any step, including this
            // lookup, counts as one failed attempt and the loop tries again.
            created = SequenceExists();
        } catch (const std::exception &e) {
            VX_LOG_ERROR("Failed to create sequence, attempt {} of {}: {}", attempt, kSchemaAttempts, e.what());
        }
    }
    if (!created) {
        throw std::runtime_error("Failed to create sequence after " + std::to_string(kSchemaAttempts) + " attempts");
    }

    pqxx::result deleted;
    // Runs only on the rebuild path, after the sequence exists and before the default is
    // re-pointed.
    Transaction("DELETE FROM " + faceTableName + " WHERE subject_id = 0", true, deleted);
    VX_LOG_INFO("Deleted invalid data with subject_id = 0");

    for (int attempt = 1; attempt <= kSchemaAttempts; ++attempt) {
        try {
            pqxx::result r;
            Transaction("ALTER TABLE " + faceTableName + " ALTER COLUMN subject_id SET DEFAULT NEXTVAL('" +
                            kSequenceName + "')",
                        true, r);
            pqxx::result def;
            // Reads the stored default expression for subject_id back from the catalog; the step
            // counts as done only if that expression contains "nextval", otherwise the ALTER is
            // tried again.
            Transaction("SELECT pg_get_expr(adbin, adrelid) FROM pg_attrdef WHERE adrelid = '" + faceTableName +
                            "'::regclass AND adnum = (SELECT attnum FROM pg_attribute WHERE attrelid = '" +
                            faceTableName + "'::regclass AND attname = 'subject_id')",
                        false, def);
            if (!def.empty() && !def[0][0].is_null() &&
                std::string(def[0][0].c_str()).find("nextval") != std::string::npos) {
                return true;
            }
        } catch (const std::exception &e) {
            VX_LOG_ERROR("Failed to alter table, attempt {} of {}: {}", attempt, kSchemaAttempts, e.what());
        }
    }
    throw std::runtime_error("Failed to alter table after " + std::to_string(kSchemaAttempts) + " attempts");
}

void FacePsqlManager::BoundSequence() {
    // Sequences made before subject ids were bounded go up to 2^63 - 1.
    pqxx::result r;
    // Nothing changes if the query fails, there is no row, max_value is NULL, or the sequence is
    // already capped at kMaxSubjectId or below.
    if (!Transaction(std::string("SELECT max_value, last_value FROM pg_sequences WHERE sequencename = '") +
                         kSequenceName + "'",
                     false, r) ||
        r.empty() || r[0][0].is_null() || r[0][0].as<int64_t>() <= static_cast<int64_t>(kMaxSubjectId)) {
        return;
    }
    // When last_value is already past the bound, the maximum is left as it is and only a warning
    // is logged.
    if (!r[0][1].is_null() && r[0][1].as<int64_t>() > static_cast<int64_t>(kMaxSubjectId)) {
        VX_LOG_WARN("{} stands at {}, past {}: no new subject id can be handed out", kSequenceName,
                    r[0][1].c_str(), kMaxSubjectId);
        return;
    }
    pqxx::result altered;
    Transaction(std::string("ALTER SEQUENCE ") + kSequenceName + " MAXVALUE " + std::to_string(kMaxSubjectId) + ";",
                true, altered);
}

bool FacePsqlManager::CreatePseudoMergeTable() {
    // Created once and never migrated, since FaceTableMigration covers only the face and config
    // tables.
    if (IsPseudoMergeTableExist()) {
        VX_LOG_DEBUG("Pseudo merge table {} already exists", pseudoMergeTableName);
        return true;
    }
    pqxx::result r;
    Transaction(GetCreatePseudoMergeTableCmd(), true, r);
    if (ExistsCheckPasses(pseudoMergeTableName)) {
        VX_LOG_DEBUG("Created pseudo merge table {}", pseudoMergeTableName);
        return true;
    }
    throw std::runtime_error("Table creation verification failed for: " + pseudoMergeTableName);
}

bool FacePsqlManager::FaceTableMigration() {
    // Both migrations run regardless of each other; the callers in this file ignore the combined
    // result.
    const bool faceOk = AddColumnIfNotExists(faceTableName);
    const bool configOk = AddConfigColumnIfNotExists();
    return faceOk && configOk;
}

bool FacePsqlManager::AddColumnIfNotExists(const std::string &table) { return AddMissingColumns(table, faceColumns); }

bool FacePsqlManager::AddConfigColumnIfNotExists() { return AddMissingColumns(configTableName, configColumns); }

bool FacePsqlManager::AddMissingColumns(const std::string &table, const std::vector<FaceTableColumn> &columns) {
    std::vector<std::string> quoted;
    quoted.reserve(columns.size());
    for (const auto &c : columns) {
        // Names are quoted as values for the IN list, so one query returns only those listed
        // columns that the public table already has.
        quoted.push_back(Val2QueryStr(c.name));
    }
    pqxx::result present;
    if (!Transaction("SELECT column_name FROM information_schema.columns WHERE table_schema = 'public' AND "
                     "table_name = " +
                         Val2QueryStr(table) + " AND column_name IN (" + joinStr(quoted, ", ") + ")",
                     false, present)) {
        // As with the other looks: a failed look is no answer, and a store
        // started without its columns would fail every save.
        throw std::runtime_error("Cannot read the columns of " + table + " in the face store");
    }
    std::set<std::string> existing;
    for (const auto &row : present) {
        existing.insert(row[0].c_str());
    }

    bool allAdded = true;
    for (const auto &c : columns) {
        if (existing.count(c.name)) {
            VX_LOG_DEBUG("Column {} already exists in table {}", c.name, table);
            continue;
        }
        try {
            pqxx::result r;
            // In PostgreSQL a DEFAULT fills existing rows, but a NOT NULL column without a
            // default, such as embed, can be added only while the table is empty.
            std::string text = "ALTER TABLE " + table + " ADD COLUMN " + c.name + " " + c.type;
            if (!c.constraint.empty()) {
                text += " " + c.constraint;
            }
            // A failed column does not stop the loop: every missing column is tried, and the
            // result is false if any one of them failed.
            if (Transaction(text, true, r)) {
                VX_LOG_DEBUG("Added new column {} to table {}", c.name, table);
            } else {
                allAdded = false;
            }
        } catch (const std::exception &e) {
            VX_LOG_ERROR("Failed to add column {}: {}", c.name, e.what());
            allAdded = false;
        }
    }
    return allAdded;
}

// Returns 0 for an empty table, for no ids within the bound, for NULL and for any exception, so
// callers cannot tell these cases apart.
uint32_t FacePsqlManager::GetMaxSubjectId() {
    try {
        pqxx::result r;
        // Rows past the bound are left out, as every reader leaves them out.
        Transaction("SELECT COALESCE(MAX(subject_id), 0) FROM " + faceTableName + " WHERE subject_id <= " +
                        std::to_string(kMaxSubjectId) + ";",
                    false, r);
        if (r.empty() || r[0][0].is_null()) {
            return 0;
        }
        return r[0][0].as<uint32_t>();
    } catch (const std::exception &e) {
        VX_LOG_ERROR("Database error: {}", e.what());
        return 0;
    }
}

// The sequence is dropped only together with the face table, and the pseudo-merge table is left in
// place. The result is always true, though the existence lookups can throw.
bool FacePsqlManager::DropFaceTable() {
    const bool faceExists = IsFaceTableExist();
    const bool configExists = IsConfigTableExist();
    pqxx::result r;
    if (faceExists) {
        Transaction("DROP TABLE IF EXISTS " + faceTableName + ";", true, r);
        Transaction(std::string("DROP SEQUENCE IF EXISTS ") + kSequenceName + ";", true, r);
        VX_LOG_DEBUG("Dropped the table and sequence {}", faceTableName);
    } else {
        VX_LOG_WARN("Table {} does not exist, no action taken", faceTableName);
    }
    if (configExists) {
        Transaction("DROP TABLE IF EXISTS " + configTableName + ";", true, r);
        VX_LOG_DEBUG("Dropped the config table {}", configTableName);
    } else {
        VX_LOG_WARN("Config table {} does not exist, no action taken", configTableName);
    }
    return true;
}

bool FacePsqlManager::DropDB() {
    const bool dropped = DropFaceTable();
    // Recreation seeds a new config row with uid 1 and a new sequence starting at 1, so the cached
    // id is reset to match.
    lastSubjectId = 0;  // the ids start again with the new sequence
    const bool created = CreateFaceTable();
    return dropped && created;
}

}  // namespace vexa
}  // namespace qelt
