// The reset of the whole face store as one transaction, so that a failure
// half-way leaves every table as it was.
#include "qelt/common/logging.h"
#include "qelt/psql/face_psql_manager.h"

namespace qelt {
namespace vexa {

bool FacePsqlManager::ResetFaceStore() {
    const std::string sequence = "subject_id_sequence";
    const std::vector<std::string> statements = {
        "DROP TABLE IF EXISTS " + faceTableName,
        "DROP SEQUENCE IF EXISTS " + sequence,
        "DROP TABLE IF EXISTS " + configTableName,
        "DROP TABLE IF EXISTS " + pseudoMergeTableName,
        GetCreateConfigTableCmd(),
        "INSERT INTO " + configTableName + " (uid) VALUES (1)",
        GetCreateTableCmd(),
        "CREATE SEQUENCE " + sequence + " START WITH 1 MAXVALUE " + std::to_string(kMaxSubjectId),
        "ALTER TABLE " + faceTableName + " ALTER COLUMN subject_id SET DEFAULT NEXTVAL('" + sequence + "')",
        GetCreatePseudoMergeTableCmd(),
    };
    const bool ok = RunStatements(true, [&](pqxx::transaction_base &tx) {
        for (const auto &text : statements) {
            Exec(tx, text + ";");
        }
    });
    if (!ok) {
        VX_LOG_ERROR("Failed to reset the face store");
        return false;
    }
    lastSubjectId = 0;  // the ids start again with the new sequence
    // Outside the reset's transaction: a store that cannot have the index is
    // still reset, and served without it.
    EnsureSubjectIdIndex();
    return true;
}

}  // namespace vexa
}  // namespace qelt
