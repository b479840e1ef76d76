// Both managers through CreateFaceDatabaseManager: lifecycle and
// directories, the operations the face service calls, the single manager's
// analysis operations and the sharded manager's placement and fan-out.
#include <gtest/gtest.h>

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <fstream>
#include <filesystem>
#include <functional>
#include <map>
#include <iterator>
#include <random>
#include <sstream>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

#include "face_test_util.h"
#include "search_expect.h"
#include "qelt/optiva/enroll_db_managers.h"
#include "vexa_test/file_size_limit.h"
#include "vexa_test/logger_swap.h"
#include "vexa_test/test_env.h"

using namespace qelt::optiva;
using face_test::Axis;
using face_test::Face;
using face_test::Query;
using face_test::Towards;
using ObjectList = EnrollDBManagerSDK::ObjectList;
using SubjectMap = EnrollDBManagerSDK::SubjectMap;

namespace {

std::string ReadFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFile(const std::string &path, const std::string &content) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

bool Exists(const std::string &path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
}

// Captures what the managers log to "CV" (the console logger is left out).
class LogCapture {
public:
    LogCapture() {
        auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(stream_);
        auto logger = std::make_shared<spdlog::logger>("CV", sink);
        logger->set_level(spdlog::level::debug);
        swap_.Replace(logger);
    }
    std::string Text() const { return stream_.str(); }

private:
    std::ostringstream stream_;
    vexa_test::LoggerSwap swap_;  // after the stream its logger writes to
};

std::unique_ptr<EnrollDBManagerSDK> Manager(const std::string &type, const std::string &root) {
    auto manager = CreateFaceDatabaseManager(type);
    EXPECT_TRUE(manager->SetRootDir(root));
    return manager;
}

// `count` records of distinct new subjects starting at `firstSubject`.
ObjectList Records(std::mt19937 &rng, int32_t firstSubject, int count, uint64_t firstUid) {
    ObjectList records;
    for (int i = 0; i < count; ++i) {
        records.push_back(Face(firstUid + i, firstSubject + i, "", face_test::RandomUnit(rng)));
    }
    return records;
}

TEST(EnrollDBManagerFactory, TypesAreExact) {
    EXPECT_NE(dynamic_cast<EnrollDBManager *>(CreateFaceDatabaseManager("default").get()), nullptr);
    EXPECT_NE(dynamic_cast<EnrollDBManagerSingle *>(CreateFaceDatabaseManager("single").get()), nullptr);
    try {
        CreateFaceDatabaseManager("Default");
        FAIL() << "no exception";
    } catch (const std::invalid_argument &e) {
        EXPECT_STREQ(e.what(), "Unknown DB Manager Type: Default");
    }
}

// What the face service does with both kinds: create, fill, search, list,
// count, write and delete.
class BothManagers : public ::testing::TestWithParam<std::string> {
protected:
    vexa_test::TempDir root;
};

TEST_P(BothManagers, ServiceRoundTrip) {
    auto manager = Manager(GetParam(), root.path());
    const bool sharded = GetParam() == "default";
    const std::string held = sharded ? "known1" : "known";
    EXPECT_FALSE(manager->HasDB("known"));
    ASSERT_TRUE(manager->CreateDB("known"));
    EXPECT_TRUE(manager->HasDB("known"));
    EXPECT_TRUE(Exists(root.file(held + "/vxface.db")));
    EXPECT_TRUE(Exists(root.file(held + "/vxface.json")));
    std::vector<std::string> names;
    ASSERT_TRUE(manager->GetDBNames(names));
    EXPECT_EQ(names, std::vector<std::string>{held});

    ObjectList faces{Face(11, 1, "ann", Axis(0), true), Face(12, 1, "ann", Towards(0, 1, 0.9f), true),
                     Face(13, 2, "", Axis(2)), Face(14, -1, "<unr>", Axis(3))};
    ASSERT_TRUE(manager->InsertObjectIDs("known", faces));
    EnrollDBStatus status;
    ASSERT_TRUE(manager->GetDBStatus("known", status));
    EXPECT_EQ(status.num_instance, 4u);
    EXPECT_EQ(status.num_subject, 3u);

    std::vector<RetrievedSubjectInfo> hits;
    ASSERT_TRUE(manager->SearchBySubject("known", Query(Axis(0)), 3, hits, 1.35f));
    ASSERT_FALSE(hits.empty());
    EXPECT_EQ(hits[0].subject_id, 1u);
    EXPECT_EQ(hits[0].subject_name, "ann");
    EXPECT_EQ(hits[0].num_retrieved_instances, 2u);
    EXPECT_FALSE(manager->SearchBySubject("known", Query({}), 3, hits, 1.35f));
    EXPECT_FALSE(manager->SearchBySubject("known", Query(std::vector<float>(100, 0.1f)), 3, hits, 1.35f));
    EXPECT_FALSE(manager->SearchBySubject("other", Query(Axis(0)), 3, hits, 1.35f));

    // A best hit of similarity 0 or less leaves the caller's list alone.
    std::vector<float> away(kEmbeddingSize, 0.0f);
    for (uint32_t z = 0; z < 4; ++z) {
        away[z] = -5.0f;  // every similarity is -4 or less
    }
    ASSERT_TRUE(manager->SearchBySubject("known", Query(away), 3, hits, -10.0f));
    EXPECT_EQ(hits[0].subject_name, "ann");

    std::vector<SubjectInfo> similar;
    ASSERT_TRUE(manager->SearchBySimilarity("known", Query(Axis(0)), similar, 5));
    ASSERT_EQ(similar.size(), 1u);
    EXPECT_EQ(similar[0].subject_name, "ann");

    SubjectMap subjects;
    ASSERT_TRUE(manager->GetAllSubjects("known", subjects, false));
    EXPECT_EQ(subjects.size(), 3u);
    EXPECT_EQ(subjects.at(2).subject_name, "2");
    EXPECT_TRUE(subjects.at(1).instance_list.empty());
    subjects.clear();
    ASSERT_TRUE(manager->GetSubjectByName("known", "ann", subjects));
    EXPECT_EQ(subjects.at(1).instance_list.size(), 2u);
    // An unknown subject: the single manager says false, the sharded one
    // true (its answer is the map); neither touches the map.
    EXPECT_EQ(manager->GetSubjectByName("known", "nobody", subjects), sharded);
    EXPECT_EQ(manager->GetSubjectById("known", 99, subjects), sharded);
    EXPECT_EQ(subjects.size(), 1u);
    EXPECT_TRUE(manager->HasSubject("known", "ann"));
    EXPECT_TRUE(manager->HasSubject("known", "2"));
    EXPECT_TRUE(manager->HasSubjectId("known", 2));
    EXPECT_EQ(manager->GetSubjectName("known", 1), "ann");
    EXPECT_EQ(manager->GetSubjectName("known", 99), "");
    EXPECT_EQ(manager->GetSubjectId("known", "ann"), 1);
    EXPECT_EQ(manager->GetSubjectId("known", "nobody"), 0);

    ObjectList records;
    ASSERT_TRUE(manager->QueryObjectIDs("known", {12, 99, 11}, records));
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0]->uid, 12u);
    EXPECT_EQ(records[0]->subject_id, 1);
    EXPECT_EQ(records[0]->subject_name, "ann");
    EXPECT_EQ(records[0]->instance_id, 1);
    EXPECT_TRUE(records[0]->is_verified);
    EXPECT_EQ(records[0]->embed, Towards(0, 1, 0.9f));
    ASSERT_TRUE(manager->GetAllObjectIDs("known", records));
    EXPECT_EQ(records.size(), 4u);
    std::vector<InstanceInfo> instances;
    ASSERT_TRUE(manager->GetAllInstances("known", instances));
    EXPECT_EQ(instances.size(), 4u);
    ASSERT_TRUE(manager->GetInstances("known", {14, 11, 99}, instances));
    ASSERT_EQ(instances.size(), 2u);
    EXPECT_EQ(instances[0].unique_id, 14u);
    std::vector<uint64_t> ids;
    ASSERT_TRUE(manager->GetUniqueIds("known", ids));
    EXPECT_EQ(ids, (std::vector<uint64_t>{11, 12, 13, 14}));

    EXPECT_FLOAT_EQ(manager->GetSimilarity("known", 11, 13), 1.0f);
    EXPECT_NEAR(manager->GetSimilarity("known", 11, 12), 1.9f, 1e-6f);
    EXPECT_FLOAT_EQ(manager->GetSimilarity("known", 11, 11), 2.0f);
    EXPECT_FLOAT_EQ(manager->GetSimilarity("known", 11, 999), -1.0f);
    EXPECT_FLOAT_EQ(manager->GetSimilarity("nothing", 11, 12), -1.0f);

    SubjectMap renamed;
    ASSERT_TRUE(manager->AssignSubjectNames("known", {{"ann", "anna"}, {"ghost", "x"}}, renamed));
    ASSERT_EQ(renamed.size(), 1u);
    EXPECT_EQ(renamed.at(1).subject_name, "anna");

    // Removal, then the files are written and read back.
    ASSERT_TRUE(manager->RemoveObjectIDs("known", {Face(13, 2, "", {}), Face(77, 2, "", {})}));
    ASSERT_TRUE(manager->GetDBStatus("known", status));
    EXPECT_EQ(status.num_ignored_instance, 1u);
    EXPECT_EQ(status.num_ignored_subject, 1u);
    ASSERT_TRUE(manager->UpdateDB("known"));
    ASSERT_TRUE(manager->ReleaseDB("known"));
    ASSERT_TRUE(manager->GetDBStatus("known", status));
    EXPECT_EQ(status.num_instance, 0u);
    EXPECT_TRUE(manager->HasDB("known"));
    ASSERT_TRUE(manager->ReloadDB("known"));
    ASSERT_TRUE(manager->GetDBStatus("known", status));
    EXPECT_EQ(status.num_instance, 4u);
    EXPECT_EQ(manager->GetSubjectId("known", "anna"), 1);

    // Unknown names: documented not-held values, nothing created. The
    // sharded manager counts a name without shards as a database of none:
    // its status is all zeros, deleting it succeeds, and once looked up it
    // is known.
    EXPECT_FALSE(manager->HasDB("none"));
    EXPECT_FALSE(manager->InsertObjectIDs("none", faces));
    EXPECT_FALSE(manager->GetAllSubjects("none", subjects, false));
    EXPECT_FALSE(manager->GetSubjectById("none", 1, subjects));
    EXPECT_FALSE(manager->GetSubjectByName("none", "ann", subjects));
    EXPECT_FALSE(manager->GetUniqueIds("none", ids));
    EXPECT_FALSE(manager->UpdateDB("none"));
    EXPECT_FALSE(manager->ReloadDB("none"));
    EXPECT_TRUE(manager->ReleaseDB("none"));
    status.num_instance = 9;
    EXPECT_EQ(manager->GetDBStatus("none", status), sharded);
    EXPECT_EQ(status.num_instance, 0u);
    EXPECT_EQ(manager->HasDB("none"), sharded);
    EXPECT_EQ(manager->DeleteDB("none"), sharded);
    EXPECT_FALSE(manager->HasDB("none"));
    EXPECT_EQ(manager->DeleteDB("never"), sharded);
    EXPECT_FALSE(manager->HasDB("never"));

    ASSERT_TRUE(manager->DeleteDB("known"));
    EXPECT_FALSE(manager->HasDB("known"));
    EXPECT_FALSE(Exists(root.file(held)));
    EXPECT_EQ(manager->DeleteDB("known"), sharded);
}

// Naming a subject with a name another subject holds is allowed (two
// clusters of one person): the name then finds the renamed subject, and the
// other keeps it as its own. The sharded manager renames in every shard
// that holds the old name.
TEST_P(BothManagers, RenameOntoANameAnotherSubjectHolds) {
    auto manager = Manager(GetParam(), root.path());
    ASSERT_TRUE(manager->CreateDB("known"));
    ASSERT_TRUE(manager->InsertObjectIDs(
        "known", {Face(1, 10, "pia", Axis(0)), Face(2, 11, "cluster-2", Axis(1)), Face(3, 12, "cluster-3", Axis(2))}));
    SubjectMap renamed;
    ASSERT_TRUE(manager->AssignSubjectNames("known", {{"cluster-2", "pia"}}, renamed));
    ASSERT_EQ(renamed.size(), 1u);
    EXPECT_EQ(renamed.at(11).subject_name, "pia");
    EXPECT_EQ(manager->GetSubjectId("known", "pia"), 11);
    EXPECT_EQ(manager->GetSubjectName("known", 10), "pia");
    EXPECT_EQ(manager->GetSubjectName("known", 11), "pia");
    // And the next cluster of the same person.
    ASSERT_TRUE(manager->AssignSubjectNames("known", {{"cluster-3", "pia"}}, renamed));
    EXPECT_EQ(manager->GetSubjectId("known", "pia"), 12);
    SubjectMap subjects;
    ASSERT_TRUE(manager->GetAllSubjects("known", subjects, false));
    ASSERT_EQ(subjects.size(), 3u);
    for (const auto &entry : subjects) {
        EXPECT_EQ(entry.second.subject_name, "pia") << entry.first;
    }
    // Searches report each subject under its own id.
    std::vector<RetrievedSubjectInfo> hits;
    ASSERT_TRUE(manager->SearchBySubject("known", Query(Axis(0)), 1, hits, 1.35f));
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].subject_id, 10u);
    EXPECT_EQ(hits[0].subject_name, "pia");
    // Removing the subject the name finds leaves the others named.
    SubjectMap removed;
    const std::string held = GetParam() == "default" ? "known1" : "known";
    ASSERT_TRUE(manager->RemoveSubjects(held, {"pia"}, removed));
    EXPECT_EQ(removed.count(12), 1u);
    EXPECT_EQ(manager->GetSubjectName("known", 10), "pia");
    EXPECT_EQ(manager->GetSubjectName("known", 11), "pia");
}

TEST_P(BothManagers, DatabaseNamesStayInsideTheRoot) {
    vexa_test::TempDir outside;
    auto manager = Manager(GetParam(), root.path() + "/enrol");
    const std::string escape = "../" + outside.path().substr(outside.path().rfind('/') + 1);
    for (const std::string &name : {std::string(""), std::string("."), std::string(".."), std::string("a/b"),
                                   escape, std::string("x\0y", 3), std::string("/etc")}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(manager->CreateDB(name));
        EXPECT_FALSE(manager->HasDB(name));
        // Nothing to delete: the sharded manager reports a database of no shards deleted.
        EXPECT_EQ(manager->DeleteDB(name), GetParam() == "default");
    }
    EXPECT_FALSE(Exists(root.file("enrol")));
    EXPECT_TRUE(Exists(outside.path()));

    // A database registered by hand under an unsafe name is deleted from
    // memory only.
    ASSERT_TRUE(manager->RegisterDB("../victim", outside.path() + "/db"));
    manager->DeleteAllDB();
    EXPECT_TRUE(Exists(outside.path() + "/db/vxface.db"));

    // Without a root nothing is created at "/" + name.
    auto rootless = CreateFaceDatabaseManager(GetParam());
    EXPECT_FALSE(rootless->CreateDB("tmp"));
}

TEST_P(BothManagers, RegisterTwiceStartsEmpty) {
    auto manager = Manager(GetParam(), root.path());
    const std::string dir = root.file("reg");
    ASSERT_TRUE(manager->RegisterDB("reg", dir));
    EXPECT_TRUE(manager->HasEnrollDB("reg"));
    SubjectMap created;
    ASSERT_TRUE(manager->CreateSubjects("reg", {"a"}, created));
    ASSERT_TRUE(manager->RegisterDB("reg", dir));  // the old database is dropped
    ASSERT_TRUE(manager->CreateSubjects("reg", {"a"}, created));
    std::ifstream json(dir + "/vxface.json");
    const std::string text((std::istreambuf_iterator<char>(json)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text.find("\"a\""), std::string::npos);
}

// A database a directory holds from an earlier run is taken up, not written
// over; files that do not load are left as they are and nothing is held.
TEST_P(BothManagers, LoadOrCreateKeepsWhatTheDirectoryHolds) {
    const bool sharded = GetParam() == "default";
    const auto held = [&](const std::string &name) { return sharded ? name + "1" : name; };
    {
        EnrollDB earlier;  // written by an earlier run
        ASSERT_TRUE(earlier.InsertIDs(*Face(11, 1, "ann", Axis(0)), "ann", "ann.jpg"));
        ASSERT_TRUE(earlier.ExportDB(root.file(held("kept"))));
    }
    auto manager = Manager(GetParam(), root.path());
    std::string reason;
    ASSERT_TRUE(manager->LoadOrCreateDB("kept", reason)) << reason;
    EXPECT_TRUE(manager->HasEnrollDB(held("kept")));
    EXPECT_TRUE(manager->HasSubject("kept", "ann"));
    EXPECT_FALSE(manager->LoadOrCreateDB("kept", reason));
    EXPECT_EQ(reason, "the database is held already");
    EXPECT_TRUE(manager->HasSubject("kept", "ann"));

    // A directory without database files gets an empty database, as CreateDB.
    ASSERT_TRUE(manager->LoadOrCreateDB("fresh", reason)) << reason;
    EnrollDBStatus status;
    ASSERT_TRUE(manager->GetDBStatus("fresh", status));
    EXPECT_EQ(status.num_instance, 0u);
    EXPECT_TRUE(Exists(root.file(held("fresh") + "/vxface.db")));

    const struct {
        const char *name;
        std::vector<std::pair<std::string, std::string>> files;
    } damaged[] = {
        {"both", {{"vxface.db", "not an index"}, {"vxface.json", "{"}}},
        {"nometa", {{"vxface.db", "not an index"}}},
        {"noindex", {{"vxface.json", "{}"}}},
    };
    for (const auto &c : damaged) {
        SCOPED_TRACE(c.name);
        const std::string dir = root.file(held(c.name));
        ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
        for (const auto &[file, content] : c.files) {
            std::ofstream(dir + "/" + file) << content;
        }
        EXPECT_FALSE(manager->LoadOrCreateDB(c.name, reason));
        EXPECT_EQ(reason, "the database in " + dir + " does not load");
        EXPECT_FALSE(manager->HasEnrollDB(held(c.name)));
        EXPECT_FALSE(manager->HasDB(c.name));
        for (const auto &[file, content] : c.files) {
            std::ifstream in(dir + "/" + file);
            EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()), content);
        }
        EXPECT_EQ(Exists(dir + "/vxface.db"), c.files.front().first == "vxface.db");
    }
    EXPECT_FALSE(manager->LoadOrCreateDB("../out", reason));
    EXPECT_EQ(reason, "the name cannot be a database directory");

    // Empty files that cannot be written leave nothing held: once the way is
    // clear, the same name is created.
    const std::string blocked = root.file(held("blocked"));
    std::ofstream(blocked) << "a file where the directory goes";
    EXPECT_FALSE(manager->LoadOrCreateDB("blocked", reason));
    EXPECT_EQ(reason.rfind("an empty database could not be written to " + blocked + " (" + blocked +
                               ": cannot create the directory: ",
                           0),
              0u)
        << reason;
    EXPECT_FALSE(manager->HasEnrollDB(held("blocked")));
    EXPECT_FALSE(manager->HasDB("blocked"));
    ASSERT_EQ(std::remove(blocked.c_str()), 0);
    EXPECT_TRUE(manager->LoadOrCreateDB("blocked", reason)) << reason;
    EXPECT_TRUE(manager->HasEnrollDB(held("blocked")));
}

// Files that cannot be written (a full disk): CreateDB still holds the
// database in memory, answers false and says why, and leaves no file of
// its directory behind, not even an older pair; LoadOrCreateDB refuses
// whole, leaving no name, database or directory.
TEST_P(BothManagers, FilesThatCannotBeWrittenLeaveNoneBehind) {
    const bool sharded = GetParam() == "default";
    const auto held = [&](const std::string &name) { return sharded ? name + "1" : name; };
    auto manager = Manager(GetParam(), root.path());
    const std::string older = root.file(held("full"));
    ASSERT_EQ(mkdir(older.c_str(), 0755), 0);
    WriteFile(older + "/vxface.db", "an older index");
    WriteFile(older + "/vxface.json", "{}");
    std::string reason;
    {
        vexa_test::FileSizeLimit full(4096);
        EXPECT_FALSE(manager->CreateDB("full"));
        EXPECT_FALSE(manager->LoadOrCreateDB("refused", reason));
    }
    EXPECT_TRUE(manager->HasEnrollDB(held("full")));
    const std::string why = manager->WriteError("full");
    EXPECT_EQ(why.rfind(older + "/vxface.db: ", 0), 0u) << why;
    EXPECT_NE(why.find("File too large"), std::string::npos) << why;
    EXPECT_FALSE(Exists(older + "/vxface.db"));
    EXPECT_FALSE(Exists(older + "/vxface.json"));
    ASSERT_TRUE(manager->InsertObjectIDs("full", {Face(1, 5, "ann", Axis(0))}));
    EXPECT_TRUE(manager->HasSubject("full", "ann"));

    const std::string refused = root.file(held("refused"));
    EXPECT_EQ(reason.rfind("an empty database could not be written to " + refused + " (" + refused + "/vxface.db: ",
                           0),
              0u)
        << reason;
    EXPECT_NE(reason.find("File too large"), std::string::npos) << reason;
    EXPECT_FALSE(manager->HasDB("refused"));
    EXPECT_FALSE(manager->HasEnrollDB(held("refused")));
    EXPECT_FALSE(Exists(refused));
    EXPECT_EQ(manager->WriteError("refused"), "");

    // With room again both work, and the files are written.
    ASSERT_TRUE(manager->LoadOrCreateDB("refused", reason)) << reason;
    EXPECT_TRUE(Exists(refused + "/vxface.db"));
    EXPECT_EQ(manager->WriteError("refused"), "");
    EXPECT_TRUE(manager->CreateDB("other"));
    EXPECT_EQ(manager->WriteError("other"), "");

    // Let go of, a database keeps its files.
    EXPECT_TRUE(manager->ForgetDB("refused"));
    EXPECT_FALSE(manager->HasDB("refused"));
    EXPECT_FALSE(manager->HasEnrollDB(held("refused")));
    EXPECT_TRUE(Exists(refused + "/vxface.db"));
    EXPECT_FALSE(manager->ForgetDB("refused"));
}

TEST_P(BothManagers, HeldDatabaseOperations) {
    auto manager = Manager(GetParam(), root.path());
    ASSERT_TRUE(manager->CreateDB("work"));
    const std::string held = GetParam() == "default" ? "work1" : "work";
    std::mt19937 rng(3);
    const auto centre = face_test::RandomUnit(rng);
    ObjectList faces;
    for (int i = 0; i < 4; ++i) {
        faces.push_back(Face(100 + i, -1, "<unr>", face_test::Near(centre, 0.2f, rng)));
    }
    faces.push_back(Face(200, -1, "<unr>", Axis(7)));
    ASSERT_TRUE(manager->InsertObjectIDs("work", faces));

    EXPECT_TRUE(manager->ClusterUnregistered(held));
    SubjectMap subjects;
    ASSERT_TRUE(manager->GetAllSubjects("work", subjects, true));
    ASSERT_EQ(subjects.size(), 2u);  // "<unr>" keeps the outlier, one new "C:" subject
    bool clustered = false;
    for (const auto &entry : subjects) {
        if (entry.second.subject_name.rfind("C:", 0) == 0) {
            EXPECT_EQ(entry.second.num_instance, 4u);
            clustered = true;
        }
    }
    EXPECT_TRUE(clustered);

    SubjectMap created, updated;
    ASSERT_TRUE(manager->MoveInstancesToSubjects(held, {{"zoe", {100, 101, 999}}}, created, updated));
    ASSERT_EQ(created.size(), 1u);
    EXPECT_EQ(created.begin()->second.num_instance, 2u);
    EXPECT_FALSE(manager->MoveInstancesToSubjects(held, {{"zoe", {101, 100}}}, created, updated));
    EXPECT_TRUE(created.empty());
    ASSERT_TRUE(manager->MoveInstancesToSubjects(held, {{"zoe", {102}}}, created, updated));
    EXPECT_EQ(updated.begin()->second.num_instance, 3u);

    ASSERT_TRUE(manager->CreateSubjects(held, {"zoe", "yan"}, created));
    ASSERT_EQ(created.size(), 1u);
    EXPECT_EQ(created.begin()->second.subject_name, "yan");
    EXPECT_FALSE(manager->CreateSubjects(held, {"zoe", "yan"}, created));

    SubjectMap removed;
    ASSERT_TRUE(manager->RemoveSubjects(held, {"zoe", "nobody"}, removed));
    ASSERT_EQ(removed.size(), 1u);
    EXPECT_EQ(removed.begin()->second.instance_list.size(), 3u);
    std::vector<std::vector<uint64_t>> clusters;
    ASSERT_TRUE(manager->Cluster(held, clusters));
    ASSERT_EQ(clusters.size(), 1u);  // zoe's three, now unassigned
    EXPECT_EQ(clusters[0].size(), 3u);

    EXPECT_TRUE(manager->SetConsolidated(held, false));
    EXPECT_TRUE(manager->SetConsolidated(held, true));
    EXPECT_FALSE(manager->SetConsolidated("nothing", true));

    ASSERT_TRUE(manager->RegisterDB("extra", root.file("extra")));
    EXPECT_TRUE(manager->MergeDB("extra", held));
    EXPECT_FALSE(manager->MergeDB(held, "missing"));
    ASSERT_TRUE(manager->SetConsolidated("extra", false));
    EXPECT_FALSE(manager->MergeDB(held, "extra"));  // the source must be consolidated
}

INSTANTIATE_TEST_SUITE_P(Managers, BothManagers, ::testing::Values("default", "single"));

// ------------------------------------------------------------ single only

class SingleManager : public ::testing::Test {
protected:
    void SetUp() override {
        manager = Manager("single", root.path());
        ASSERT_TRUE(manager->CreateDB("db"));
    }
    vexa_test::TempDir root;
    std::unique_ptr<EnrollDBManagerSDK> manager;
};

TEST_F(SingleManager, UnassignedInstanceIdsAreInstanceIndices) {
    ASSERT_TRUE(manager->InsertObjectIDs("db", {Face(50, 1, "a", Axis(0)), Face(51, 2, "b", Axis(1))}));
    SubjectMap removed;
    ASSERT_TRUE(manager->RemoveSubjects("db", {"b"}, removed));
    std::vector<uint64_t> ids;
    ASSERT_TRUE(manager->GetUnassignedInstanceIds("db", ids));
    EXPECT_EQ(ids, std::vector<uint64_t>{1});
    EXPECT_FALSE(manager->GetUnassignedInstanceIds("none", ids));
}

TEST_F(SingleManager, CoverageOfSubjects) {
    // Every pair between subject 1 and subject 2 has similarity 1.5.
    ASSERT_TRUE(manager->InsertObjectIDs("db", {Face(1, 1, "a", Axis(0)), Face(2, 1, "a", Axis(1)),
                                                Face(3, 2, "b", Towards(0, 1, 0.5f)),
                                                Face(4, 2, "b", Towards(0, 1, 0.5f))}));
    std::vector<float> axis1 = Axis(1);
    // Make instance 2's pairs 1.5 as well: replace subject 1 by two copies of Axis(0)
    // would be simpler, but a mixed subject shows the share computation.
    std::vector<float> coverage{9.0f};
    ASSERT_TRUE(manager->GetCoverage("db", 1, {2, 77}, {1.0f, 1.35f, 2.0f}, coverage));
    ASSERT_EQ(coverage.size(), 3u);
    // Pairs: Axis(0)·b = 0.5 (1.5) twice; Axis(1)·b = 0.866 (1.866) twice.
    EXPECT_FLOAT_EQ(coverage[0], 1.0f);
    EXPECT_FLOAT_EQ(coverage[1], 1.0f);
    EXPECT_FLOAT_EQ(coverage[2], 0.0f);
    ASSERT_TRUE(manager->GetCoverage("db", 1, {2}, {1.6f}, coverage));
    EXPECT_FLOAT_EQ(coverage[0], 0.5f);

    coverage = {4.0f, 5.0f};
    EXPECT_FALSE(manager->GetCoverage("db", 1, {2}, {}, coverage));
    EXPECT_EQ(coverage, (std::vector<float>{4.0f, 5.0f}));  // untouched
    EXPECT_FALSE(manager->GetCoverage("db", 42, {2}, {1.0f, 1.5f}, coverage));
    EXPECT_EQ(coverage, (std::vector<float>{0.0f, 0.0f}));

    // No pair to measure (an empty subject, or no other instance): every
    // share is 0/0, which passes no threshold test.
    SubjectMap created;
    ASSERT_TRUE(manager->CreateSubjects("db", {"empty"}, created));
    const int empty = static_cast<int>(created.begin()->first);
    for (const auto &[subject, others] : {std::pair<int, std::vector<int>>{empty, {2}}, {1, {empty, 77}}}) {
        coverage = {7.0f};
        ASSERT_TRUE(manager->GetCoverage("db", subject, others, {1.0f, 1.5f}, coverage));
        ASSERT_EQ(coverage.size(), 2u);
        EXPECT_TRUE(std::isnan(coverage[0]) && std::isnan(coverage[1]));
    }

    ASSERT_TRUE(manager->GetCoverage("db", Axis(0), {2}, {1.4f, 1.6f}, coverage));
    EXPECT_EQ(coverage, (std::vector<float>{1.0f, 0.0f}));
    EXPECT_FALSE(manager->GetCoverage("db", std::vector<float>{}, {2}, {1.0f}, coverage));
    EXPECT_FALSE(manager->GetCoverage("db", std::vector<float>(3, 1.0f), {2}, {1.0f}, coverage));
    EXPECT_FALSE(manager->GetCoverage("db", Axis(0), {empty}, {1.0f}, coverage));
    EXPECT_FALSE(manager->GetCoverage("none", Axis(0), {2}, {1.0f}, coverage));
}

TEST_F(SingleManager, MostSimilarSubjectCentresAndVariance) {
    ASSERT_TRUE(manager->InsertObjectIDs("db", {Face(1, 1, "a", Axis(0)), Face(2, 2, "b", Towards(0, 1, 0.8f)),
                                                Face(3, 3, "c", Towards(0, 2, 0.6f)),
                                                Face(4, 3, "c", Towards(0, 2, 0.6f))}));
    EXPECT_EQ(manager->FindMostSimilarSubject("db", 1, 0.0f), 2);
    EXPECT_EQ(manager->FindMostSimilarSubject("db", 1, -4.0f), 2);
    EXPECT_EQ(manager->FindMostSimilarSubject("db", 1, 3.0f), 1);
    EXPECT_EQ(manager->FindMostSimilarSubject("db", 42, 0.0f), 42);
    EXPECT_EQ(manager->FindMostSimilarSubject("none", 1, 0.0f), 0);

    std::vector<std::vector<float>> centres;
    std::vector<float> variances;
    ASSERT_TRUE(manager->GetCenterEmbeddings("db", {1, 42, 3}, centres, variances));
    ASSERT_EQ(centres.size(), 3u);
    EXPECT_EQ(centres[0], Axis(0));
    EXPECT_FLOAT_EQ(variances[0], 2.0f);
    EXPECT_EQ(centres[1], std::vector<float>(kEmbeddingSize, 0.0f));
    EXPECT_FLOAT_EQ(variances[1], 0.0f);
    EXPECT_NEAR(variances[2], 2.0f, 1e-5f);

    auto *single = dynamic_cast<EnrollDBManagerSingle *>(manager.get());
    ASSERT_NE(single, nullptr);
    EXPECT_FLOAT_EQ(single->GetVariance({}, Axis(0)), 1.0f);
    EXPECT_FLOAT_EQ(single->GetVariance({Axis(0), Axis(0)}, Axis(0)), 2.0f);
}

TEST_F(SingleManager, DestructionRemovesTheDirectories) {
    ASSERT_TRUE(manager->CreateDB("second"));
    EXPECT_TRUE(Exists(root.file("db")));
    manager.reset();
    EXPECT_FALSE(Exists(root.file("db")));
    EXPECT_FALSE(Exists(root.file("second")));
}

TEST(RemoveDirectoryTree, RemovesLinksNotTheirTargets) {
    vexa_test::TempDir dir;
    const std::string tree = dir.file("tree");
    const std::string target = dir.file("target");
    ASSERT_EQ(::mkdir(tree.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((tree + "/sub").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(target.c_str(), 0755), 0);
    std::ofstream(target + "/keep.txt") << "keep";
    std::ofstream(tree + "/sub/file") << "x";
    ASSERT_EQ(::symlink(target.c_str(), (tree + "/sub/link").c_str()), 0);
    EXPECT_EQ(RemoveDirectoryTree(tree), 0);
    EXPECT_FALSE(Exists(tree));
    EXPECT_TRUE(Exists(target + "/keep.txt"));
    EXPECT_EQ(RemoveDirectoryTree(tree), -1);

    // A link given as the tree itself is not followed.
    ASSERT_EQ(::symlink(target.c_str(), tree.c_str()), 0);
    EXPECT_EQ(RemoveDirectoryTree(tree), -1);
    EXPECT_TRUE(Exists(target + "/keep.txt"));
}

// ----------------------------------------------------------- sharded only

// Instances of one shard as stored in its directory.
uint32_t StoredCount(EnrollDBManagerSDK &manager, const std::string &root, const std::string &logical,
                     const std::string &shard) {
    EXPECT_TRUE(manager.UpdateDB(logical));
    EnrollDB db;
    return db.LoadDB(root + "/" + shard) ? db.GetInstanceCount() : 0xFFFFFFFFu;
}

TEST(ShardedPlacement, FillingTheLastShard) {
    vexa_test::TempDir root;
    auto manager = Manager("default", root.path());
    std::mt19937 rng(5);
    struct Case {
        const char *name;
        int batch;            // records of new subjects
        bool lastOfNewSubject;  // the last record belongs to a subject none of the others has
        uint32_t first, second;  // instances of shard 1 and shard 2 afterwards (0: no shard 2)
        bool insertedLogged;
    };
    const Case cases[] = {
        {"a", 19, false, 2999, 0, false},
        {"b", 20, false, 3000, 0, true},
        {"c", 21, true, 3000, 1, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(manager->CreateDB(c.name));
        ASSERT_TRUE(manager->InsertObjectIDs(c.name, Records(rng, 0, 2980, 1)));
        LogCapture log;
        ASSERT_TRUE(manager->InsertObjectIDs(c.name, Records(rng, 5000, c.batch, 10000)));
        EXPECT_EQ(StoredCount(*manager, root.path(), c.name, std::string(c.name) + "1"), c.first);
        EXPECT_EQ(manager->HasEnrollDB(std::string(c.name) + "2"), c.second > 0);
        if (c.second > 0) {
            EXPECT_EQ(StoredCount(*manager, root.path(), c.name, std::string(c.name) + "2"), c.second);
            EXPECT_NE(log.Text().find("Expanding shards - " + std::string(c.name) + "2"), std::string::npos);
        }
        EXPECT_EQ(log.Text().find("Inserted ") != std::string::npos, c.insertedLogged);
    }
}

// Two shards: 2,990 one-instance subjects (ids 0 ... 2989, uids 1 ...), then
// 60 records of subject 77777 "twin", all with one embedding: 10 fill shard
// 1, 39 more follow their subject there, the last 11 open shard 2.
class ShardedManager : public ::testing::Test {
protected:
    void SetUp() override {
        manager = Manager("default", root.path());
        ASSERT_TRUE(manager->CreateDB("known"));
        ASSERT_TRUE(manager->InsertObjectIDs("known", Records(rng, 0, 2990, 1)));
        ObjectList twins;
        for (int i = 0; i < 60; ++i) {
            twins.push_back(Face(90000 + i, 77777, "twin", twin));
        }
        LogCapture log;
        ASSERT_TRUE(manager->InsertObjectIDs("known", twins));
        logText = log.Text();
    }
    vexa_test::TempDir root;
    std::unique_ptr<EnrollDBManagerSDK> manager;
    std::mt19937 rng{11};
    std::vector<float> twin = Axis(300);
    std::string logText;
    EnrollDBManager *sharded() { return dynamic_cast<EnrollDBManager *>(manager.get()); }
};

TEST_F(ShardedManager, BoundarySubjectFollowsItsShard) {
    EXPECT_NE(logText.find("Current shard known1 -> 2990 instances"), std::string::npos);
    EXPECT_NE(logText.find("Inserted 49 instances to known1"), std::string::npos);
    EXPECT_NE(logText.find("Expanding shards - known2"), std::string::npos);
    EXPECT_EQ(StoredCount(*manager, root.path(), "known", "known1"), 3039u);
    EXPECT_EQ(StoredCount(*manager, root.path(), "known", "known2"), 11u);

    // A record of a subject shard 1 holds goes there, full as it is.
    ASSERT_TRUE(manager->InsertObjectIDs("known", {Face(5, 4, "", Axis(4))}));
    EXPECT_EQ(StoredCount(*manager, root.path(), "known", "known1"), 3040u);
    EXPECT_EQ(sharded()->GetShardCount("known"), 2u);
}

TEST_F(ShardedManager, FanOutMergesTheShards) {
    EnrollDBStatus status;
    ASSERT_TRUE(manager->GetDBStatus("known", status));
    EXPECT_EQ(status.num_instance, 3050u);
    EXPECT_EQ(status.num_embedding, 3050u);
    EXPECT_EQ(status.num_subject, 2992u);  // twin is counted in both shards

    std::vector<uint64_t> ids;
    ASSERT_TRUE(manager->GetUniqueIds("known", ids));
    ASSERT_EQ(ids.size(), 3050u);
    EXPECT_EQ(ids.front(), 1u);
    EXPECT_EQ(ids[3039], 90049u);  // shard 2 follows shard 1

    ObjectList records;
    ASSERT_TRUE(manager->QueryObjectIDs("known", {90059, 7, 123456}, records));
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0]->uid, 7u);  // shard 1 first, then shard 2
    EXPECT_EQ(records[1]->uid, 90059u);
    EXPECT_EQ(records[1]->instance_id, 10);

    SubjectMap subjects;
    ASSERT_TRUE(manager->GetSubjectById("known", 77777, subjects));
    EXPECT_EQ(subjects.at(77777).num_instance, 11u);  // the later shard's record
    EXPECT_TRUE(manager->GetSubjectById("known", 123456, subjects));  // found or not
    EXPECT_EQ(subjects.size(), 1u);

    // Equal best hits in both shards: shard 1's list is kept.
    std::vector<RetrievedSubjectInfo> hits;
    ASSERT_TRUE(manager->SearchBySubject("known", Query(twin), 1, hits, 1.35f));
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].subject_id, 77777u);
    EXPECT_EQ(hits[0].num_enrolled_instances, 49u);

    // Similarity of instances held by different shards.
    ASSERT_TRUE(manager->QueryObjectIDs("known", {3}, records));
    const auto &third = records[0]->embed;
    EXPECT_NEAR(manager->GetSimilarity("known", 3, 90059),
                1.0f + ComputeDotProduct(third.data(), twin.data(), kEmbeddingSize), 1e-6f);

    std::vector<std::vector<float>> centres;
    std::vector<float> variances;
    ASSERT_TRUE(manager->GetCenterEmbeddings("known", {77777, 123456}, centres, variances));
    for (uint32_t z = 0; z < kEmbeddingSize; ++z) {
        ASSERT_NEAR(centres[0][z], twin[z], 1e-6f);
    }
    EXPECT_NEAR(variances[0], 2.0f, 1e-5f);
    EXPECT_EQ(centres[1], std::vector<float>(kEmbeddingSize, 0.0f));
    EXPECT_FLOAT_EQ(variances[1], 0.0f);
    EXPECT_FLOAT_EQ(sharded()->GetVariance({twin}, twin), 0.0f);

    std::vector<float> coverage{3.0f};
    EXPECT_EQ(manager->FindMostSimilarSubject("known1", 5, 0.0f), 5);
    EXPECT_FALSE(manager->GetCoverage("known1", 5, {6}, {1.0f}, coverage));
    EXPECT_FALSE(manager->GetCoverage("known1", twin, {6}, {1.0f}, coverage));
    EXPECT_EQ(coverage, std::vector<float>{3.0f});
}

TEST_F(ShardedManager, RenamesReachEveryShard) {
    SubjectMap renamed;
    ASSERT_TRUE(manager->AssignSubjectNames("known", {{"twin", "pair"}}, renamed));
    EXPECT_EQ(renamed.at(77777).subject_name, "pair");
    EXPECT_FALSE(manager->HasSubject("known", "twin"));
    ASSERT_TRUE(manager->UpdateDB("known"));
    for (const char *shard : {"known1", "known2"}) {
        EnrollDB db;
        ASSERT_TRUE(db.LoadDB(root.file(shard)));
        EXPECT_EQ(db.GetSubjectName(77777), "pair") << shard;
    }
}

TEST_F(ShardedManager, RemovalPurgesAfterThirtyIgnored) {
    ObjectList doomed;
    for (uint64_t uid = 1; uid <= 30; ++uid) {
        doomed.push_back(Face(uid, -1, "", {}));
    }
    ASSERT_TRUE(manager->RemoveObjectIDs("known", doomed));
    EnrollDBStatus status;
    manager->GetDBStatus("known", status);
    EXPECT_EQ(status.num_instance, 3050u);
    EXPECT_EQ(status.num_ignored_instance, 30u);
    ASSERT_TRUE(manager->RemoveObjectIDs("known", {Face(31, -1, "", {})}));
    manager->GetDBStatus("known", status);
    EXPECT_EQ(status.num_instance, 3019u);
    EXPECT_EQ(status.num_ignored_instance, 0u);
    ObjectList records;
    ASSERT_TRUE(manager->QueryObjectIDs("known", {32, 31}, records));
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]->instance_id, 0);
}

TEST_F(ShardedManager, ReloadReplacesEveryShardOrNone) {
    ASSERT_TRUE(manager->UpdateDB("known"));
    const std::string index = root.file("known2/vxface.db");
    const std::string meta = root.file("known2/vxface.json");
    const std::string goodIndex = ReadFile(index);
    const std::string goodMeta = ReadFile(meta);
    ASSERT_TRUE(manager->InsertObjectIDs("known", {Face(700000, 4, "", Axis(5))}));  // shard 1, memory only

    struct Case {
        const char *what;
        std::function<void()> damage;
    };
    const Case cases[] = {
        {"broken metadata", [&] { WriteFile(meta, "{"); }},
        {"no index file", [&] { ::unlink(index.c_str()); }},
    };
    EnrollDBStatus status;
    ObjectList records;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        c.damage();
        LogCapture log;
        EXPECT_FALSE(manager->ReloadDB("known"));
        EXPECT_NE(log.Text().find("Reload of known failed at known2; no shard was replaced"), std::string::npos);
        ASSERT_TRUE(manager->GetDBStatus("known", status));
        EXPECT_EQ(status.num_instance, 3051u);
        ASSERT_TRUE(manager->QueryObjectIDs("known", {700000}, records));
        EXPECT_EQ(records.size(), 1u);
        WriteFile(index, goodIndex);
        WriteFile(meta, goodMeta);
    }

    // With sound files every shard is replaced.
    ASSERT_TRUE(manager->ReloadDB("known"));
    ASSERT_TRUE(manager->GetDBStatus("known", status));
    EXPECT_EQ(status.num_instance, 3050u);
    ASSERT_TRUE(manager->QueryObjectIDs("known", {700000}, records));
    EXPECT_TRUE(records.empty());
}

TEST_F(ShardedManager, LifecycleOfShards) {
    ASSERT_TRUE(manager->UpdateDB("known"));
    ASSERT_TRUE(manager->ReleaseDB("known"));
    EnrollDBStatus status;
    ASSERT_TRUE(manager->GetDBStatus("known", status));
    EXPECT_EQ(status.num_instance, 0u);
    ASSERT_TRUE(manager->ReloadDB("known"));  // every shard loaded
    ASSERT_TRUE(manager->GetDBStatus("known", status));
    EXPECT_EQ(status.num_instance, 3050u);

    // Creating an existing database adds an empty third shard; the first
    // two keep their content in memory and on disk.
    const std::string firstMeta = ReadFile(root.file("known1/vxface.json"));
    const std::string secondIndex = ReadFile(root.file("known2/vxface.db"));
    ASSERT_TRUE(manager->CreateDB("known"));
    std::vector<std::string> names;
    manager->GetDBNames(names);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"known1", "known2", "known3"}));
    EXPECT_EQ(sharded()->GetShardCount("known"), 3u);
    ASSERT_TRUE(manager->GetDBStatus("known", status));
    EXPECT_EQ(status.num_instance, 3050u);
    EXPECT_EQ(ReadFile(root.file("known1/vxface.json")), firstMeta);
    EXPECT_EQ(ReadFile(root.file("known2/vxface.db")), secondIndex);
    EnrollDB third;
    ASSERT_TRUE(third.LoadDB(root.file("known3")));
    EXPECT_EQ(third.GetInstanceCount(), 0u);
    // New subjects go to the new last shard.
    ASSERT_TRUE(manager->InsertObjectIDs("known", {Face(800000, 88888, "new", Axis(9))}));
    EXPECT_EQ(StoredCount(*manager, root.path(), "known", "known3"), 1u);
    EXPECT_EQ(StoredCount(*manager, root.path(), "known", "known1"), 3039u);

    // The face service's reload: release, create, insert what was read.
    ASSERT_TRUE(manager->ReleaseDB("known"));
    ASSERT_TRUE(manager->CreateDB("known"));
    ASSERT_TRUE(manager->InsertObjectIDs("known", {Face(1, 0, "", Axis(1)), Face(800000, 88888, "new", Axis(9))}));
    ASSERT_TRUE(manager->GetDBStatus("known", status));
    EXPECT_EQ(status.num_instance, 2u);
    EXPECT_EQ(status.num_subject, 2u);
    std::vector<RetrievedSubjectInfo> hits;
    ASSERT_TRUE(manager->SearchBySubject("known", Query(Axis(9)), 1, hits, 1.35f));
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].subject_name, "new");
    std::vector<uint64_t> uniqueIds;
    ASSERT_TRUE(manager->GetUniqueIds("known", uniqueIds));
    EXPECT_EQ(uniqueIds, (std::vector<uint64_t>{1, 800000}));

    // Forgetting everything keeps the directories; deleting removes them.
    ASSERT_TRUE(manager->CreateDB("other"));
    ASSERT_TRUE(manager->DeleteDB("other"));
    EXPECT_FALSE(Exists(root.file("other1")));
    EXPECT_TRUE(manager->DeleteDB("other"));  // no shard left to miss
    ASSERT_TRUE(manager->DeleteAllDB());
    EXPECT_FALSE(manager->HasDB("known"));
    EXPECT_TRUE(Exists(root.file("known1/vxface.db")));
    manager.reset();
    EXPECT_TRUE(Exists(root.file("known1/vxface.db")));
}

// Four shards of 3-instance subjects, with one embedding held by subjects in
// shards 1, 2 and 4 so that their best hits tie. The shards are searched on
// pools of several sizes and must give what searching the stored shards one
// after another gives: the first shard with the highest top similarity.
TEST(ShardedSearch, ParallelShardsEqualTheSerialOrder) {
    vexa_test::TempDir root;
    auto manager = Manager("default", root.path());
    ASSERT_TRUE(manager->CreateDB("known"));
    std::mt19937 rng(23);
    const std::vector<float> tie = Axis(7);
    ObjectList records;
    std::vector<std::vector<float>> centres;
    for (int s = 0; s < 3100; ++s) {
        centres.push_back(face_test::RandomUnit(rng));
        const std::string name = s % 2 ? "" : "person-" + std::to_string(s);
        for (int i = 0; i < 3; ++i) {
            records.push_back(Face(records.size() + 1, s, name, face_test::Near(centres.back(), 0.6f, rng)));
        }
        if (s == 5 || s == 1400 || s == 3090) {
            records.push_back(Face(records.size() + 1, 900000 + s, "tie-" + std::to_string(s), tie));
        }
    }
    ASSERT_TRUE(manager->InsertObjectIDs("known", records));
    auto *sharded = dynamic_cast<EnrollDBManager *>(manager.get());
    ASSERT_EQ(sharded->GetShardCount("known"), 4u);

    // The serial reference, from the shards as stored.
    ASSERT_TRUE(manager->UpdateDB("known"));
    std::vector<std::unique_ptr<EnrollDB>> stored;
    for (int i = 1; i <= 4; ++i) {
        stored.push_back(std::make_unique<EnrollDB>());
        ASSERT_TRUE(stored.back()->LoadDB(root.file("known" + std::to_string(i))));
    }
    const auto serial = [&](const std::shared_ptr<ObjectIDs> &query, uint32_t k, float threshold,
                            std::vector<RetrievedSubjectInfo> &hits) {
        float best = 0.0f;
        for (const auto &db : stored) {
            std::vector<RetrievedSubjectInfo> found;
            if (!db->SearchSubjects(query, k, found, threshold)) {
                return false;
            }
            if (!found.empty() && found.front().top_similarity > best) {
                best = found.front().top_similarity;
                hits = std::move(found);
            }
        }
        return true;
    };

    struct Case {
        const char *name;
        std::vector<float> embed;
        int k;
        float threshold;
        uint32_t firstSubject;  // 0: not checked
    };
    const Case cases[] = {
        {"tie in shards 1, 2 and 4: shard 1 wins", tie, 3, 1.35f, 900005},
        {"tie, one subject asked", tie, 1, 1.35f, 900005},
        {"subject of shard 3", records[6500]->embed, 3, 1.35f, static_cast<uint32_t>(records[6500]->subject_id)},
        {"centre of a subject in shard 4", centres[3050], 10, 1.35f, 3050},
        {"random, everything above", face_test::RandomUnit(rng), 5, -10.0f, 0},
        {"random, nothing above", face_test::RandomUnit(rng), 3, 1.35f, 0},
        {"no subject asked", centres[1], 0, 1.35f, 0},
    };
    SearchPool none(0), three(3);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const auto query = Query(c.embed);
        // A list already filled stays as it is when no shard finds anything.
        std::vector<RetrievedSubjectInfo> expected(1, RetrievedSubjectInfo(424242, "before", 1, 1));
        ASSERT_TRUE(serial(query, static_cast<uint32_t>(std::max(c.k, 0)), c.threshold, expected));
        if (c.firstSubject != 0) {
            ASSERT_FALSE(expected.empty());
            EXPECT_EQ(expected.front().subject_id, c.firstSubject);
        }
        for (SearchPool *pool : {&none, &three, &SearchPool::Shared()}) {
            SCOPED_TRACE(pool->Workers());
            sharded->SetSearchPool(*pool);
            std::vector<RetrievedSubjectInfo> hits(1, RetrievedSubjectInfo(424242, "before", 1, 1));
            ASSERT_TRUE(manager->SearchBySubject("known", query, c.k, hits, c.threshold));
            face_test::ExpectSameHits(hits, expected);
        }
    }
    sharded->SetSearchPool(SearchPool::Shared());
}

}  // namespace

// Shard indexes built side by side on a pool are those of builds one after
// another: the same files byte for byte and the same answers, at the first
// fill and after a batch that appends to every shard.
TEST(ShardedBuild, ParallelBuildsEqualSerialBuilds) {
    SearchPool serialPool(0);
    SearchPool parallelPool(3);
    vexa_test::TempDir serialRoot;
    vexa_test::TempDir parallelRoot;
    EnrollDBManager serial;
    EnrollDBManager parallel;
    serial.SetSearchPool(serialPool);
    parallel.SetSearchPool(parallelPool);
    std::mt19937 rng(31);
    std::vector<std::vector<float>> centres;
    const auto batch = [&](int firstSubject, int subjects, uint64_t firstUid) {
        ObjectList records;
        for (int s = firstSubject; s < firstSubject + subjects; ++s) {
            while (centres.size() <= static_cast<std::size_t>(s)) {
                centres.push_back(face_test::RandomUnit(rng));
            }
            for (int i = 0; i < 2; ++i) {
                records.push_back(Face(firstUid + records.size(), s, "", face_test::Near(centres[s], 0.7f, rng)));
            }
        }
        return records;
    };
    const ObjectList first = batch(0, 3300, 1);
    // Subjects of shards 1, 2 and 3 and new ones.
    const ObjectList second = [&] {
        ObjectList records = batch(10, 5, 100000);
        for (const auto &more : {batch(1600, 5, 200000), batch(3200, 5, 300000), batch(3300, 40, 400000)}) {
            records.insert(records.end(), more.begin(), more.end());
        }
        return records;
    }();

    for (auto *manager : {&serial, &parallel}) {
        const std::string root = manager == &serial ? serialRoot.path() : parallelRoot.path();
        ASSERT_TRUE(manager->SetRootDir(root));
        ASSERT_TRUE(manager->CreateDB("known"));
    }
    for (const ObjectList *records : {&first, &second}) {
        ASSERT_TRUE(serial.InsertObjectIDs("known", *records));
        ASSERT_TRUE(parallel.InsertObjectIDs("known", *records));
        ASSERT_EQ(serial.GetShardCount("known"), 3u);
        ASSERT_EQ(parallel.GetShardCount("known"), 3u);
        ASSERT_TRUE(serial.UpdateDB("known"));
        ASSERT_TRUE(parallel.UpdateDB("known"));
        for (const char *shard : {"known1", "known2", "known3"}) {
            SCOPED_TRACE(shard);
            const std::string built = ReadFile(parallelRoot.file(shard) + "/vxface.db");
            EXPECT_GT(built.size(), 0u);
            EXPECT_TRUE(built == ReadFile(serialRoot.file(shard) + "/vxface.db"));
        }
        for (int q = 0; q < 20; ++q) {
            const auto query = Query(face_test::Near(centres[(q * 173) % centres.size()], 0.7f, rng));
            std::vector<RetrievedSubjectInfo> expected, hits;
            ASSERT_TRUE(serial.SearchBySubject("known", query, 3, expected, 1.35f));
            ASSERT_TRUE(parallel.SearchBySubject("known", query, 3, hits, 1.35f));
            ASSERT_EQ(hits.size(), expected.size());
            for (std::size_t i = 0; i < hits.size(); ++i) {
                EXPECT_EQ(hits[i].subject_id, expected[i].subject_id);
                EXPECT_EQ(hits[i].top_similarity, expected[i].top_similarity);
                EXPECT_EQ(hits[i].similarities, expected[i].similarities);
            }
        }
    }
}

namespace {

// `subjects` new subjects of one to three records each, and `returning`
// records of subjects already held, shuffled in.
ObjectList MixedBatch(std::mt19937 &rng, int32_t &nextSubject, uint64_t &nextUid, int subjects, int returning) {
    ObjectList records;
    const int32_t firstNew = nextSubject;
    for (int s = 0; s < subjects; ++s, ++nextSubject) {
        const int copies = 1 + static_cast<int>(rng() % 3);
        const auto centre = face_test::RandomUnit(rng);
        for (int i = 0; i < copies; ++i) {
            // Some verified, so that the verified ids are compared too.
            records.push_back(Face(nextUid++, nextSubject, "", face_test::Near(centre, 0.5f, rng), i == 1));
        }
    }
    for (int i = 0; i < returning && firstNew > 0; ++i) {
        const auto subject = static_cast<int32_t>(rng() % static_cast<uint32_t>(firstNew));
        records.push_back(Face(nextUid++, subject, "", face_test::RandomUnit(rng)));
    }
    std::shuffle(records.begin(), records.end(), rng);
    return records;
}

std::vector<uint64_t> UniqueIds(EnrollDBManagerSDK &manager) {
    std::vector<uint64_t> ids;
    EXPECT_TRUE(manager.GetUniqueIds("known", ids));
    return ids;
}

std::vector<std::pair<uint32_t, float>> TopHits(EnrollDBManagerSDK &manager, const std::shared_ptr<ObjectIDs> &query) {
    std::vector<RetrievedSubjectInfo> hits;
    EXPECT_TRUE(manager.SearchBySubject("known", query, 3, hits, 1.2f));
    std::vector<std::pair<uint32_t, float>> top;
    for (const auto &hit : hits) {
        top.emplace_back(hit.subject_id, hit.top_similarity);
    }
    return top;
}

// "known" of `other` is what it is in `expected`: the same records in the
// same shards, the same answers, and once both are written, the same files
// byte for byte.
void ExpectSameKnown(EnrollDBManagerSDK &expected, const std::string &expectedRoot, EnrollDBManagerSDK &other,
                     const std::string &otherRoot, const std::shared_ptr<ObjectIDs> &query) {
    EXPECT_EQ(UniqueIds(other), UniqueIds(expected));
    EXPECT_EQ(TopHits(other, query), TopHits(expected, query));
    ASSERT_TRUE(expected.UpdateDB("known"));
    ASSERT_TRUE(other.UpdateDB("known"));
    std::vector<std::string> held;
    ASSERT_TRUE(expected.GetDBNames(held));
    std::vector<std::string> otherHeld;
    ASSERT_TRUE(other.GetDBNames(otherHeld));
    std::sort(held.begin(), held.end());
    std::sort(otherHeld.begin(), otherHeld.end());
    ASSERT_EQ(otherHeld, held);
    for (const auto &name : held) {
        SCOPED_TRACE(name);
        for (const char *file : {"/vxface.db", "/vxface.json"}) {
            const std::string bytes = ReadFile(expectedRoot + "/" + name + file);
            EXPECT_GT(bytes.size(), 0u);
            EXPECT_TRUE(ReadFile(otherRoot + "/" + name + file) == bytes) << file;
        }
    }
}

}  // namespace

// An insert prepared aside and then committed leaves exactly what
// InsertObjectIDs leaves on a twin: the same records in the same shards, the
// same files byte for byte, the same answers; until the commit, searches
// (run beside the prepare) see the state before the batch. With the unique
// ids taken at the commit, the records carry none until after the prepare.
class ShardedTwoPhaseInsert : public testing::TestWithParam<bool> {};

INSTANTIATE_TEST_SUITE_P(UniqueIds, ShardedTwoPhaseInsert, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool> &info) {
                             return info.param ? std::string("AtCommit") : std::string("AtPrepare");
                         });

TEST_P(ShardedTwoPhaseInsert, EqualsInsertObjectIDs) {
    const bool idsAtCommit = GetParam();
    vexa_test::TempDir directRoot;
    vexa_test::TempDir twoPhaseRoot;
    EnrollDBManager direct;
    EnrollDBManager twoPhase;
    for (auto *manager : {&direct, &twoPhase}) {
        ASSERT_TRUE(manager->SetRootDir(manager == &direct ? directRoot.path() : twoPhaseRoot.path()));
        ASSERT_TRUE(manager->CreateDB("known"));
    }
    std::mt19937 rng(47);
    int32_t nextSubject = 0;
    uint64_t nextUid = 1;
    struct Step {
        int subjects;
        int returning;
        uint32_t shards;  // afterwards
    };
    // Into shard 1; past 3,000 (shard 2 opens); returning records only;
    // past two capacities at once; nothing.
    const Step steps[] = {{700, 0, 1}, {900, 60, 2}, {0, 25, 2}, {3500, 40, 4}, {0, 0, 4}};
    for (const auto &step : steps) {
        SCOPED_TRACE(testing::Message() << step.subjects << " subjects, " << step.returning << " returning");
        const ObjectList batch = MixedBatch(rng, nextSubject, nextUid, step.subjects, step.returning);
        const auto query = Query(batch.empty() ? face_test::RandomUnit(rng) : batch.front()->embed);
        const auto idsBefore = UniqueIds(twoPhase);
        const auto hitsBefore = TopHits(twoPhase, query);
        const uint32_t shardsBefore = twoPhase.GetShardCount("known");

        ASSERT_TRUE(direct.InsertObjectIDs("known", batch));

        std::atomic<bool> prepared{false};
        std::atomic<int> searches{0};
        std::thread reader([&] {
            // At least one search, however fast the prepare is.
            do {
                EXPECT_EQ(TopHits(twoPhase, query), hitsBefore);
                ++searches;
            } while (!prepared.load());
        });
        std::vector<uint64_t> uids;
        for (const auto &face : batch) {
            uids.push_back(face->uid);
            if (idsAtCommit) {
                face->uid = 0;  // any id read now would show in the files
            }
        }
        auto insert = twoPhase.PrepareInsertObjectIDs("known", batch, idsAtCommit);
        prepared = true;
        reader.join();
        for (std::size_t i = 0; i < batch.size(); ++i) {
            batch[i]->uid = uids[i];
        }
        EXPECT_GT(searches.load(), 0);
        EXPECT_EQ(UniqueIds(twoPhase), idsBefore);
        EXPECT_EQ(twoPhase.GetShardCount("known"), shardsBefore);
        ASSERT_TRUE(twoPhase.CommitInsertObjectIDs(*insert));
        EXPECT_FALSE(twoPhase.CommitInsertObjectIDs(*insert)) << "a batch is applied once";
        insert.reset();

        ASSERT_EQ(direct.GetShardCount("known"), step.shards);
        ASSERT_EQ(twoPhase.GetShardCount("known"), step.shards);
        EXPECT_EQ(UniqueIds(twoPhase), UniqueIds(direct));
        EXPECT_EQ(TopHits(twoPhase, query), TopHits(direct, query));
        ASSERT_TRUE(direct.UpdateDB("known"));
        ASSERT_TRUE(twoPhase.UpdateDB("known"));
        for (uint32_t shard = 1; shard <= step.shards; ++shard) {
            const std::string name = "known" + std::to_string(shard);
            SCOPED_TRACE(name);
            for (const char *file : {"/vxface.db", "/vxface.json"}) {
                const std::string expected = ReadFile(directRoot.file(name) + file);
                EXPECT_GT(expected.size(), 0u);
                EXPECT_TRUE(ReadFile(twoPhaseRoot.file(name) + file) == expected) << file;
            }
        }
    }
}

// Indexes built ahead of a prepare are taken where their rows are exactly
// the prepared shard's: guesses right and wrong leave the same shards, files
// and answers as a twin that builds every index in its prepares.
TEST(ShardedBuildAhead, TakenForExactRowsOnly) {
    vexa_test::TempDir directRoot;
    vexa_test::TempDir aheadRoot;
    EnrollDBManager direct;
    EnrollDBManager ahead;
    for (auto *manager : {&direct, &ahead}) {
        ASSERT_TRUE(manager->SetRootDir(manager == &direct ? directRoot.path() : aheadRoot.path()));
        ASSERT_TRUE(manager->CreateDB("known"));
    }
    std::mt19937 rng(53);
    int32_t nextSubject = 0;
    uint64_t nextUid = 1;
    const ObjectList stored = MixedBatch(rng, nextSubject, nextUid, 2000, 0);  // two shards
    ASSERT_TRUE(direct.InsertObjectIDs("known", stored));
    ASSERT_TRUE(ahead.InsertObjectIDs("known", stored));
    ASSERT_EQ(ahead.GetShardCount("known"), 2u);
    // B follows A; some of its records return to A's new subjects.
    const ObjectList a = MixedBatch(rng, nextSubject, nextUid, 8, 6);
    const ObjectList b = MixedBatch(rng, nextSubject, nextUid, 8, 12);

    // Guesses built first are tried first: one misses A's rows, one has a
    // single value of one row wrong.
    ObjectList altered;
    for (const auto &face : b) altered.push_back(std::make_shared<ObjectIDs>(*face));
    altered.front()->embed[7] = std::nextafter(altered.front()->embed[7], 2.0f);
    const auto missesA = ahead.PlanBuildAhead("known", {}, b);
    const auto oneValueOff = ahead.PlanBuildAhead("known", {a}, altered);
    const auto right = ahead.PlanBuildAhead("known", {a}, b);
    ASSERT_TRUE(right && missesA && oneValueOff);
    ahead.BuildAhead(*missesA);
    ahead.BuildAhead(*oneValueOff);
    ahead.BuildAhead(*right);
    const std::size_t kept = ahead.KeptBuiltAhead();
    EXPECT_GE(kept, 3u);

    for (const ObjectList *batch : {&a, &b}) {
        ASSERT_TRUE(direct.InsertObjectIDs("known", *batch));
        auto insert = ahead.PrepareInsertObjectIDs("known", *batch);
        ASSERT_TRUE(ahead.CommitInsertObjectIDs(*insert));
    }
    EXPECT_LT(ahead.KeptBuiltAhead(), kept) << "no index built ahead was taken";
    const auto query = Query(b.front()->embed);
    EXPECT_EQ(UniqueIds(ahead), UniqueIds(direct));
    EXPECT_EQ(TopHits(ahead, query), TopHits(direct, query));
    ASSERT_TRUE(direct.UpdateDB("known"));
    ASSERT_TRUE(ahead.UpdateDB("known"));
    for (const char *name : {"known1", "known2"}) {
        for (const char *file : {"/vxface.db", "/vxface.json"}) {
            const std::string expected = ReadFile(directRoot.file(name) + file);
            EXPECT_GT(expected.size(), 0u);
            EXPECT_TRUE(ReadFile(aheadRoot.file(name) + file) == expected) << name << file;
        }
    }
}

// Without a two-phase insert of its own a manager keeps the batch at the
// prepare and inserts it at the commit; a manager commits only its own.
TEST(TwoPhaseInsert, SingleManagerInsertsAtTheCommit) {
    vexa_test::TempDir root;
    auto single = Manager("single", root.file("single"));
    auto sharded = Manager("default", root.file("sharded"));
    ASSERT_TRUE(single->CreateDB("known"));
    ASSERT_TRUE(sharded->CreateDB("known"));
    const ObjectList batch = {Face(7, 1, "", Axis(1)), Face(8, 2, "", Axis(2))};
    auto insert = single->PrepareInsertObjectIDs("known", batch);
    EXPECT_TRUE(UniqueIds(*single).empty());
    EXPECT_FALSE(sharded->CommitInsertObjectIDs(*insert));
    ASSERT_TRUE(single->CommitInsertObjectIDs(*insert));
    EXPECT_EQ(UniqueIds(*single), (std::vector<uint64_t>{7, 8}));

    auto unknown = sharded->PrepareInsertObjectIDs("absent", batch);
    EXPECT_FALSE(sharded->CommitInsertObjectIDs(*unknown)) << "as InsertObjectIDs of a name without shards";
}

// A file's content as a short text: its size and a hash of its bytes.
std::string Digest(const std::string &content) {
    return std::to_string(content.size()) + " bytes, hash " + std::to_string(std::hash<std::string>{}(content));
}

// Every file and directory under `root`, the files by their digest.
std::map<std::string, std::string> Tree(const std::string &root) {
    std::map<std::string, std::string> tree;
    for (const auto &entry : std::filesystem::recursive_directory_iterator(root)) {
        const std::string path = entry.path().string().substr(root.size());
        tree[path] = entry.is_directory() ? std::string("<directory>") : Digest(ReadFile(entry.path().string()));
    }
    return tree;
}

// A batch prepared and never applied (dropped after its store failed, or
// refused because the shards changed) leaves the root as it found it: the
// shards it would have added are not on disk, and a leftover directory under
// such a name keeps exactly what it held. Memory is as before too.
TEST(TwoPhaseInsert, ABatchNeverAppliedLeavesTheDiskAsItWas) {
    struct Case {
        const char *name;
        std::vector<std::pair<std::string, std::string>> leftovers;  // path under the root, content
        bool shardsChange;
    };
    const Case cases[] = {
        {"nothing there", {}, false},
        {"shards of an earlier run",
         {{"known2/vxface.db", "old index"}, {"known2/vxface.json", "{}"}, {"known3/vxface.json", "[]"}},
         false},
        {"an empty directory", {{"known3/", ""}}, false},
        {"refused at the commit", {{"known3/vxface.db", "old index"}}, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        vexa_test::TempDir root;
        EnrollDBManager manager;
        ASSERT_TRUE(manager.SetRootDir(root.path()));
        ASSERT_TRUE(manager.CreateDB("known"));
        std::mt19937 rng(59);
        ASSERT_TRUE(manager.InsertObjectIDs("known", Records(rng, 0, 3000, 1)));
        for (const auto &[path, content] : c.leftovers) {
            std::filesystem::create_directories(root.file(path.substr(0, path.find('/'))));
            if (path.back() != '/') {
                WriteFile(root.file(path), content);
            }
        }
        const auto treeBefore = Tree(root.path());
        const auto idsBefore = UniqueIds(manager);

        // Shards 2 and 3 would be added.
        auto insert = manager.PrepareInsertObjectIDs("known", Records(rng, 3000, 3010, 3001), true);
        EXPECT_TRUE(Exists(root.file("known3/vxface.db")));
        auto treeAfter = treeBefore;
        if (c.shardsChange) {
            ASSERT_TRUE(manager.CreateDB("known"));  // registers known2 itself
            EXPECT_FALSE(manager.CommitInsertObjectIDs(*insert));
            treeAfter = Tree(root.path());
            treeAfter.erase("/known3/vxface.json");
            treeAfter["/known3/vxface.db"] = Digest("old index");
        }
        insert.reset();
        EXPECT_EQ(Tree(root.path()), treeAfter);
        EXPECT_EQ(UniqueIds(manager), idsBefore);
        EXPECT_EQ(manager.GetShardCount("known"), c.shardsChange ? 2u : 1u);
    }
}

// A list handed over to InsertAndReleaseObjectIDs leaves exactly what
// InsertObjectIDs leaves on a twin (the same records and shards, files byte
// for byte, the same answers), in both managers, and is given up: the list
// is empty and every record it alone held is freed, while one the caller
// still shares is left as it was.
TEST(ReleasingInsert, EqualsInsertObjectIDs) {
    for (const char *type : {"default", "single"}) {
        SCOPED_TRACE(type);
        vexa_test::TempDir root;
        auto direct = Manager(type, root.file("direct"));
        auto releasing = Manager(type, root.file("releasing"));
        ASSERT_TRUE(direct->CreateDB("known"));
        ASSERT_TRUE(releasing->CreateDB("known"));
        std::mt19937 rng(53);
        int32_t nextSubject = 0;
        uint64_t nextUid = 1;
        // Into shard 1; past 3,000; returning records only; past two
        // capacities at once; nothing.
        const std::pair<int, int> steps[] = {{700, 0}, {900, 60}, {0, 25}, {3500, 40}, {0, 0}};
        for (const auto &step : steps) {
            SCOPED_TRACE(testing::Message() << step.first << " subjects, " << step.second << " returning");
            const ObjectList batch = MixedBatch(rng, nextSubject, nextUid, step.first, step.second);
            ASSERT_TRUE(direct->InsertObjectIDs("known", batch));

            // Copies of the records, so that the twin's are not the ones freed.
            ObjectList handed;
            std::vector<std::weak_ptr<ObjectIDs>> watched;
            for (const auto &face : batch) {
                handed.push_back(std::make_shared<ObjectIDs>(*face));
                watched.push_back(handed.back());
            }
            handed.insert(handed.begin() + static_cast<std::ptrdiff_t>(handed.size() / 2), nullptr);
            const std::shared_ptr<ObjectIDs> kept = handed.empty() || !handed.back() ? nullptr : handed.back();
            const auto keptEmbedding = kept ? kept->embed : std::vector<float>{};

            ASSERT_TRUE(releasing->InsertAndReleaseObjectIDs("known", handed));
            EXPECT_TRUE(handed.empty());
            const auto alive = std::count_if(watched.begin(), watched.end(),
                                             [](const std::weak_ptr<ObjectIDs> &w) { return !w.expired(); });
            EXPECT_EQ(alive, kept ? 1 : 0);
            if (kept) {
                EXPECT_EQ(kept->embed, keptEmbedding);
            }

            const auto query = Query(batch.empty() ? face_test::RandomUnit(rng) : batch.front()->embed);
            ExpectSameKnown(*direct, root.file("direct"), *releasing, root.file("releasing"), query);
        }
    }
}

// A list handed over batch by batch (BeginStreamedInsert) leaves exactly
// what InsertObjectIDs of the whole list leaves on a twin, in both managers,
// however the list is cut: an empty database filled shard by shard as the
// batches come (subjects straddling a batch, a shard's end, or both, by more
// than a shard's overflow; records of a subject coming back after its shard
// was filled), and one that held records before. Every record is freed.
TEST(StreamedInsert, EqualsInsertObjectIDs) {
    // Subjects in runs, as the start-up's rows come (ordered by subject): run
    // lengths cycle through `runs`.
    const auto ordered = [](std::mt19937 &rng, int count, const std::vector<int> &runs) {
        ObjectList records;
        int32_t subject = 10;
        for (std::size_t r = 0; static_cast<int>(records.size()) < count; ++r, ++subject) {
            const int run = std::min(runs[r % runs.size()], count - static_cast<int>(records.size()));
            for (int i = 0; i < run; ++i) {
                records.push_back(Face(records.size() + 1, subject, "", face_test::RandomUnit(rng), i == 1));
            }
        }
        return records;
    };
    struct Case {
        const char *name;
        int before;           // subjects held before the stream
        std::function<ObjectList(std::mt19937 &)> list;
        std::vector<int> cuts;  // batch sizes, cycled
    };
    const Case cases[] = {
        {"nothing", 0, [](std::mt19937 &) { return ObjectList{}; }, {5}},
        {"less than a shard, one batch", 0, [&](std::mt19937 &rng) { return ordered(rng, 40, {3}); }, {100}},
        {"exactly a shard", 0, [&](std::mt19937 &rng) { return ordered(rng, 3000, {5}); }, {2000}},
        {"a shard's end within its overflow", 0, [&](std::mt19937 &rng) { return ordered(rng, 3030, {2990, 35}); },
         {1, 2999, 7}},
        {"long subjects across shards and batches", 0,
         [&](std::mt19937 &rng) { return ordered(rng, 9500, {2950, 120, 1, 7, 2800, 300}); }, {2000, 1, 3039, 641}},
        {"subjects coming back after their shard", 0,
         [](std::mt19937 &rng) {
             int32_t nextSubject = 1;
             uint64_t nextUid = 1;
             auto records = MixedBatch(rng, nextSubject, nextUid, 1500, 0);
             const auto more = MixedBatch(rng, nextSubject, nextUid, 1500, 900);
             records.insert(records.end(), more.begin(), more.end());
             return records;
         },
         {2000}},
        {"a database holding records", 700, [&](std::mt19937 &rng) { return ordered(rng, 3500, {4}); }, {1000}},
    };
    for (const char *type : {"default", "single"}) {
        for (const Case &c : cases) {
            SCOPED_TRACE(testing::Message() << type << ": " << c.name);
            vexa_test::TempDir root;
            auto direct = Manager(type, root.file("direct"));
            auto streamed = Manager(type, root.file("streamed"));
            ASSERT_TRUE(direct->CreateDB("known"));
            ASSERT_TRUE(streamed->CreateDB("known"));
            std::mt19937 rng(61);
            if (c.before > 0) {
                int32_t nextSubject = 100000;
                uint64_t nextUid = 100000;
                const ObjectList held = MixedBatch(rng, nextSubject, nextUid, c.before, 0);
                ASSERT_TRUE(direct->InsertObjectIDs("known", held));
                ASSERT_TRUE(streamed->InsertObjectIDs("known", held));
            }
            const ObjectList list = c.list(rng);
            ASSERT_TRUE(direct->InsertObjectIDs("known", list));

            std::vector<std::weak_ptr<ObjectIDs>> watched;
            auto insert = streamed->BeginStreamedInsert("known");
            for (std::size_t at = 0, k = 0; at < list.size(); ++k) {
                const std::size_t end = std::min(list.size(), at + static_cast<std::size_t>(c.cuts[k % c.cuts.size()]));
                ObjectList batch;
                for (; at < end; ++at) {
                    batch.push_back(std::make_shared<ObjectIDs>(*list[at]));
                    watched.push_back(batch.back());
                }
                insert->Add(batch);
                EXPECT_TRUE(batch.empty());
            }
            ASSERT_TRUE(insert->Finish());
            insert.reset();
            EXPECT_TRUE(std::all_of(watched.begin(), watched.end(),
                                    [](const std::weak_ptr<ObjectIDs> &w) { return w.expired(); }));

            const auto query = Query(list.empty() ? face_test::RandomUnit(rng) : list[list.size() / 2]->embed);
            ExpectSameKnown(*direct, root.file("direct"), *streamed, root.file("streamed"), query);
        }
    }
}

// A name that is not held takes nothing, and the list is given up all the same.
TEST(ReleasingInsert, UnknownNameInsertsNothing) {
    for (const char *type : {"default", "single"}) {
        SCOPED_TRACE(type);
        vexa_test::TempDir root;
        auto manager = Manager(type, root.path());
        ObjectList batch = {Face(7, 1, "", Axis(1))};
        EXPECT_FALSE(manager->InsertAndReleaseObjectIDs("absent", batch));
        EXPECT_TRUE(batch.empty());
    }
}
