// Fixture of the changing routes' tests: the face service over HTTP, store
// failures on demand, and what memory holds.
#pragma once

#include "face_service_fixture.h"
#include "memory_check.h"

#include <set>
#include <string>

namespace face_service_test {

class ChangeTest : public FaceServiceTest {
protected:
    // Every statement of `events` on `table` fails from now on.
    void Break(const std::string &table, const std::string &events = "INSERT OR UPDATE OR DELETE") {
        Admin("CREATE OR REPLACE FUNCTION vx_test_refuse() RETURNS trigger LANGUAGE plpgsql AS "
              "$$ BEGIN RAISE EXCEPTION 'refused by the test'; END $$");
        Admin("CREATE TRIGGER vx_test_refuse_" + table + " BEFORE " + events + " ON " + table +
              " FOR EACH STATEMENT EXECUTE FUNCTION vx_test_refuse()");
    }
    void Mend(const std::string &table) { Admin("DROP TRIGGER vx_test_refuse_" + table + " ON " + table); }

    // Active instances of one in-memory database.
    std::set<uint64_t> Held(const std::string &db) {
        auto &manager = qelt::vexa::FaceOpInspector::Manager(*face);
        std::vector<qelt::optiva::InstanceInfo> infos;
        manager.GetAllInstances(db, infos);
        std::set<uint64_t> uids;
        for (const auto &info : infos) {
            if (!info.is_ignored) {
                uids.insert(info.unique_id);
            }
        }
        return uids;
    }

    // uid of the n-th stored row of a subject, in uid order.
    uint64_t Uid(int64_t subject, int n = 0) {
        return Admin("SELECT uid FROM vx_face_db WHERE subject_id = " + std::to_string(subject) +
                     " ORDER BY uid OFFSET " + std::to_string(n) + " LIMIT 1")[0][0]
            .as<uint64_t>();
    }

    // A snapshot of the face and pseudo-merge tables, to show nothing changed.
    std::string Snapshot() {
        std::string out;
        for (const auto &r : Admin("SELECT uid, subject_id, subject_name, is_verified, is_valid_embed FROM "
                                   "vx_face_db ORDER BY uid")) {
            for (const auto &f : r) {
                out += (f.is_null() ? "NULL" : f.c_str()) + std::string(",");
            }
            out += "\n";
        }
        for (const auto &r : Admin("SELECT parent_subject_id, child_subject_ids FROM vx_pseudo_merge ORDER BY 1")) {
            out += std::string(r[0].c_str()) + ":" + r[1].c_str() + "\n";
        }
        return out;
    }

    net_test::Reply PostText(const std::string &path, const std::string &body,
                             const std::string &type = "application/json") {
        return net_test::Fetch(port, "POST", path, body, type);
    }
};

}  // namespace face_service_test
