// The check every changing request of the face service must pass: what the
// service holds in memory equals what a restart would load from the store.
//  - the four searchable databases: their active (not ignored) instances,
//    by uid, with subject id, and for the named ones the subject's name;
//  - by name: a name (one the store holds, a subject id's text, a name
//    memory reports, or one the caller gives) finds in a database only
//    subjects a restart would hold there under that name, and finds one
//    wherever a restart would;
//  - the pseudo-merge groups and the child-to-parent map derived from them;
//  - person embeddings: only under subjects the store still has rows of.
#pragma once

#include "face_test_util.h"

#include "qelt/vexa/face_op.h"

#include <pqxx/pqxx>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <unordered_set>
#include <vector>

namespace face_service_test {

using StoreQuery = std::function<pqxx::result(const std::string &)>;

namespace memory_check_detail {

struct Held {
    int64_t subject = -1;
    std::string name;
};

// The rows of a restart's load: verified rows by the placement rule; "known"
// without bad poses, its names as the load writes them back.
inline std::map<std::string, std::map<uint64_t, std::set<std::string>>> ExpectedNames(
    const StoreQuery &query, std::map<std::string, std::map<uint64_t, int64_t>> &subjects) {
    std::map<std::string, std::map<uint64_t, std::set<std::string>>> names;
    std::map<int64_t, std::set<std::string>> knownNames;  // names a subject's rows carry
    const pqxx::result rows =
        query("SELECT uid, subject_id, subject_name, is_valid_embed, yaw, pitch FROM vx_face_db WHERE is_verified");
    struct Row {
        uint64_t uid;
        int64_t subject;
        std::string name;
        std::string db;
    };
    std::vector<Row> kept;
    for (const auto &r : rows) {
        const bool named = !r[2].is_null();
        const bool valid = !r[3].is_null() && r[3].as<bool>();
        const std::string db = named ? (valid ? "known" : "invalid_known") : (valid ? "unknown" : "invalid_unknown");
        const int64_t subject = r[1].is_null() ? -1 : r[1].as<int64_t>();
        if (db == "known") {
            const float yaw = r[4].is_null() ? 0.0f : r[4].as<float>();
            const float pitch = r[5].is_null() ? 0.0f : r[5].as<float>();
            if (std::fabs(yaw) > 45.0f || std::fabs(pitch) > 40.0f) {
                continue;
            }
        }
        kept.push_back({r[0].as<uint64_t>(), subject, named ? r[2].c_str() : "", db});
        if (named && kept.back().name != std::to_string(subject) && !kept.back().name.empty()) {
            knownNames[subject].insert(kept.back().name);
        }
    }
    for (const auto &row : kept) {
        subjects[row.db][row.uid] = row.subject;
        std::set<std::string> accepted;
        if (row.db == "known") {
            const auto it = knownNames.find(row.subject);
            accepted = it == knownNames.end() ? std::set<std::string>{row.name} : it->second;
        } else if (row.db == "invalid_known") {
            accepted = {row.name};
        }
        names[row.db][row.uid] = accepted;
    }
    return names;
}

// Names a restart gives each subject in each database: any name its rows
// carry in "known" and "invalid_known", its id's text in the other two.
inline std::map<std::string, std::map<int64_t, std::set<std::string>>> ExpectedSubjectNames(
    const std::map<std::string, std::map<uint64_t, std::set<std::string>>> &names,
    const std::map<std::string, std::map<uint64_t, int64_t>> &subjects) {
    std::map<std::string, std::map<int64_t, std::set<std::string>>> out;
    for (const auto &[db, bySubject] : subjects) {
        for (const auto &[uid, subject] : bySubject) {
            auto &accepted = out[db][subject];
            if (db == "unknown" || db == "invalid_unknown") {
                accepted.insert(std::to_string(subject));
            } else {
                const auto &rowNames = names.at(db).at(uid);
                accepted.insert(rowNames.begin(), rowNames.end());
            }
        }
    }
    return out;
}

// Differences by name in one database.
inline void NameDifferences(qelt::optiva::EnrollDBManagerSDK &manager, const std::string &db,
                            const std::set<std::string> &probes,
                            const std::map<int64_t, std::set<std::string>> &expected, std::ostream &out) {
    for (const auto &name : probes) {
        qelt::optiva::EnrollDBManagerSDK::SubjectMap found;
        manager.GetSubjectByName(db, name, found);
        bool foundActive = false;
        for (const auto &[id, info] : found) {
            const bool active = std::any_of(info.instance_list.begin(), info.instance_list.end(),
                                            [](const qelt::optiva::InstanceInfo &i) { return !i.is_ignored; });
            if (!active) {
                continue;  // what searches no longer find
            }
            foundActive = true;
            const auto it = expected.find(id);
            if (it == expected.end()) {
                out << db << ": name '" << name << "' finds subject " << id
                    << ", which a restart would not hold there\n";
            } else if (it->second.count(name) == 0) {
                out << db << ": name '" << name << "' finds subject " << id << ", which a restart names '"
                    << *it->second.begin() << "'\n";
            }
        }
        const bool restartFinds = std::any_of(expected.begin(), expected.end(),
                                              [&name](const auto &entry) { return entry.second.count(name) != 0; });
        if (restartFinds && !foundActive) {
            out << db << ": name '" << name << "' finds no subject, where a restart finds one\n";
        }
    }
}

}  // namespace memory_check_detail

// Empty when memory matches the store; else one line per difference.
// `names`: names to look up besides those the store and memory hold (names
// the store no longer has, such as those of earlier renames).
inline std::string MemoryDifferences(qelt::vexa::FaceOp &face, const StoreQuery &query,
                                     const std::set<std::string> &names = {}) {
    using namespace memory_check_detail;
    using qelt::vexa::FaceOpInspector;
    std::ostringstream out;
    std::map<std::string, std::map<uint64_t, int64_t>> expectedSubjects;
    const auto expectedNames = ExpectedNames(query, expectedSubjects);
    const auto subjectNames = ExpectedSubjectNames(expectedNames, expectedSubjects);
    std::set<std::string> probes = names;
    for (const auto &r : query("SELECT DISTINCT subject_name FROM vx_face_db WHERE subject_name IS NOT NULL")) {
        probes.insert(r[0].c_str());
    }
    for (const auto &r : query("SELECT DISTINCT subject_id FROM vx_face_db WHERE subject_id IS NOT NULL")) {
        probes.insert(r[0].c_str());
    }
    auto &manager = FaceOpInspector::Manager(face);
    for (const std::string db : {"known", "unknown", "invalid_known", "invalid_unknown"}) {
        std::vector<std::shared_ptr<qelt::optiva::ObjectIDs>> faces;
        std::vector<qelt::optiva::InstanceInfo> infos;
        manager.GetAllObjectIDs(db, faces);
        manager.GetAllInstances(db, infos);
        // Both lists go shard by shard, instance by instance: position i of
        // one is position i of the other (a removed uid may come back later
        // as a new instance).
        if (faces.size() != infos.size()) {
            out << db << ": " << faces.size() << " records but " << infos.size() << " instances\n";
            continue;
        }
        std::map<uint64_t, Held> held;
        for (std::size_t i = 0; i < faces.size(); ++i) {
            const auto &f = faces[i];
            if (infos[i].is_ignored) {
                continue;
            }
            if (!held.emplace(f->uid, Held{f->subject_id, f->subject_name}).second) {
                out << db << ": uid " << f->uid << " held twice\n";
            }
        }
        const auto &subjects = expectedSubjects[db];
        const auto namesIt = expectedNames.find(db);
        for (const auto &[uid, h] : held) {
            const auto it = subjects.find(uid);
            if (it == subjects.end()) {
                out << db << ": uid " << uid << " (subject " << h.subject << ", name '" << h.name
                    << "') is held but a restart would not load it there\n";
                continue;
            }
            if (it->second != h.subject) {
                out << db << ": uid " << uid << " held under subject " << h.subject << ", stored under "
                    << it->second << "\n";
            }
            const auto &accepted = namesIt->second.at(uid);
            if (!accepted.empty() && accepted.count(h.name) == 0) {
                out << db << ": uid " << uid << " held with name '" << h.name << "', stored as '"
                    << *accepted.begin() << "'\n";
            }
        }
        for (const auto &[uid, subject] : subjects) {
            if (held.count(uid) == 0) {
                out << db << ": uid " << uid << " (subject " << subject << ") would be loaded but is not held\n";
            }
        }
        std::set<std::string> dbProbes = probes;
        qelt::optiva::EnrollDBManagerSDK::SubjectMap all;
        manager.GetAllSubjects(db, all, false);
        for (const auto &entry : all) {
            dbProbes.insert(entry.second.subject_name);
        }
        const auto expectedIt = subjectNames.find(db);
        NameDifferences(manager, db, dbProbes,
                        expectedIt == subjectNames.end() ? std::map<int64_t, std::set<std::string>>{}
                                                         : expectedIt->second,
                        out);
    }

    qelt::vexa::PseudoMergeCache stored;
    for (const auto &r : query("SELECT parent_subject_id, child_subject_ids FROM vx_pseudo_merge")) {
        if (r[1].is_null()) {
            continue;
        }
        std::vector<uint32_t> children;
        auto array = r[1].as_array();
        for (auto element = array.get_next(); element.first != pqxx::array_parser::juncture::done;
             element = array.get_next()) {
            if (element.first == pqxx::array_parser::juncture::string_value) {
                children.push_back(static_cast<uint32_t>(std::stoul(element.second)));
            }
        }
        stored[r[0].as<uint32_t>()] = children;
    }
    const auto &groups = FaceOpInspector::PseudoMergeGroups(face);
    if (groups != stored) {
        out << "pseudo-merge groups: " << groups.size() << " held, " << stored.size()
            << " stored, or their children differ\n";
    }
    std::unordered_map<uint32_t, uint32_t> derived;
    qelt::vexa::FaceOp::UpdateMergeRelationships(stored, derived);
    if (FaceOpInspector::MergeRelationships(face) != derived) {
        out << "merge relationships differ from the stored groups\n";
    }

    std::set<int64_t> storedSubjects;
    for (const auto &r : query("SELECT DISTINCT subject_id FROM vx_face_db WHERE subject_id IS NOT NULL")) {
        storedSubjects.insert(r[0].as<int64_t>());
    }
    for (const auto &[subject, entries] : FaceOpInspector::PersonEmbeddings(face)) {
        if (storedSubjects.count(subject) == 0 && stored.count(subject) == 0) {
            out << "person embeddings kept for subject " << subject << ", which has no stored rows\n";
        }
    }
    return out.str();
}

}  // namespace face_service_test

// In a FaceServiceTest: memory of `face` against the test's store.
#define EXPECT_MEMORY_MATCHES_STORE() \
    EXPECT_EQ(face_service_test::MemoryDifferences(*face, [this](const std::string &s) { return Admin(s); }), "")
