// Statements the changing routes of the face service run inside their one
// transaction.
#include "qelt/common/service_utils.h"
#include "qelt/psql/face_psql_manager.h"
#include "qelt/psql/psql_text.h"

namespace qelt {
namespace vexa {

void FacePsqlManager::RewritePseudoMergeGroups(pqxx::transaction_base &tx, const PseudoMergeCache &cache) {
    Exec(tx, "DELETE FROM " + pseudoMergeTableName + ";");
    for (const auto &[parent, children] : cache) {
        Exec(tx, "INSERT INTO " + pseudoMergeTableName + " (parent_subject_id, child_subject_ids) VALUES (" +
                     std::to_string(parent) + ", " + Val2QueryStr("{" + joinStr(children, ",") + "}") + ");");
    }
}

}  // namespace vexa
}  // namespace qelt
