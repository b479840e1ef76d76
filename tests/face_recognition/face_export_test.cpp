// Export and import over HTTP: real tar archives read back with tar, exports
// published only when complete, imports confined to the enrolment root and
// stored all or nothing, and an export round-tripping into an import.
#include "change_test_fixture.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

// Passed to posix_spawnp so tar runs with this process's environment.
extern char **environ;

using namespace face_service_test;
namespace fs = std::filesystem;

namespace {

// "tar -tf <archive>" run with an argument vector; its output, or "" on failure.
std::string TarList(const std::string &archive) {
    // out[1] becomes the child's stdout, and the parent reads tar's listing from out[0].
    int out[2];
    if (pipe(out) != 0) {
        return "";
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    // The child drops its copy of the read end, so only the parent holds it.
    posix_spawn_file_actions_addclose(&actions, out[0]);
    // Passing arguments as a vector means no shell parses the archive path. args must outlive
    // argv, whose pointers point into its strings.
    std::vector<std::string> args = {"tar", "-tf", archive};
    std::vector<char *> argv;
    for (auto &a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    pid_t pid = 0;
    // posix_spawnp looks tar up on PATH. A nonzero rc leaves pid unusable, which the check below
    // handles before waitpid.
    const int rc = posix_spawnp(&pid, "tar", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent closes its write end before reading; otherwise read would never see end of file
    // and the loop would block after tar exits.
    close(out[1]);
    std::string text;
    char buffer[4096];
    // Reads to end of file before waiting, so tar cannot stall on a full pipe while the parent
    // sits in waitpid.
    for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;) {
        text.append(buffer, static_cast<std::size_t>(n));
    }
    close(out[0]);
    int status = 0;
    // rc is tested first so waitpid never runs for a failed spawn. A non-zero exit or a signal
    // also yields "", so callers cannot tell an unreadable archive from a failed tar.
    if (rc != 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return "";
    }
    return text;
}

// Returns the whole file as a binary string, used to compare contents before and after a request;
// a file that cannot be opened gives an empty string.
std::string Bytes(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Wraps the two endpoints. Import passes the path unencoded in the dbpath query parameter, with an
// empty body.
class ExportTest : public ChangeTest {
protected:
    net_test::Reply Export(const json &body) { return Post("/psql/export_db", body); }
    net_test::Reply Import(const std::string &path) {
        return PostText("/psql/load_db?dbpath=" + path, "");
    }
};

TEST_F(ExportTest, ArchivesArePlainTarAndAFailedExportKeepsThePreviousPair) {
    // Subject 60 (Ola) has two rows, 61 has one unnamed row and 62 has one row with the fourth
    // flag false. The counts below expect 2 known instances and 1 unknown, so 62 is left out of
    // both.
    Seed({Row(Axis(1), 60, "Ola"), Row(Axis(2), 60, "Ola"), Row(Axis(3), 61), Row(Axis(4), 62, "", false)});
    Admin("INSERT INTO vx_pseudo_merge (parent_subject_id, child_subject_ids) VALUES (60, '{61}')");
    Start();
    // exportType all writes the known and unknown archives but not userAsset.
    auto reply = Export({{"exportType", "all"}});
    ASSERT_EQ(reply.status, 200) << reply.body;
    json body = Body(reply);
    const std::string knownTar = enrolRoot + "/known.tgz";
    EXPECT_EQ(body["known"], knownTar);
    EXPECT_EQ(body["unknown"], enrolRoot + "/unknown.tgz");
    EXPECT_FALSE(body.contains("userAsset"));
    EXPECT_EQ(body["known_db_status"]["num_instance"], 2);
    EXPECT_EQ(body["unknown_db_status"]["num_instance"], 1);
    EXPECT_TRUE(body["elapsed_time"].is_number_integer());
    // TarList returns "" on failure, so both a missing entry and an unreadable archive fail these
    // finds.
    const std::string listing = TarList(knownTar);
    EXPECT_NE(listing.find("known/vxface.db"), std::string::npos) << listing;
    EXPECT_NE(listing.find("known/vxface.json"), std::string::npos) << listing;
    EXPECT_NE(Bytes(knownTar).substr(0, 2), std::string("\x1f\x8b"));
    // The unpacked directory stays beside its archive, and the failure case below checks both.
    EXPECT_TRUE(fs::exists(enrolRoot + "/known/vxface.db"));
    // Nothing else is left below the root but the exports and the shards.
    for (const auto &entry : fs::directory_iterator(enrolRoot)) {
        // Dot-prefixed names are those of working directories, such as the .import ones the import
        // tests check for, so none may remain after a successful export.
        EXPECT_NE(entry.path().filename().string().front(), '.') << entry.path();
    }
    EXPECT_MEMORY_MATCHES_STORE();

    // exportType is matched case-sensitively and must be a string; a missing key gets the same
    // 400.
    for (const json &bad : {json{{"exportType", "All"}}, json{{"exportType", 1}}, json::object()}) {
        reply = Export(bad);
        EXPECT_EQ(reply.status, 400) << bad;
        EXPECT_EQ(Body(reply)["message"], "Export type cannot be empty or invalid");
    }
    // Valid JSON sent as text/plain is refused too, so the content type is checked.
    EXPECT_EQ(PostText("/psql/export_db", "{}", "text/plain").status, 400);

    // A failing export leaves the previous directory and archive as they were.
    const std::string previous = Bytes(knownTar);
    const std::string previousDb = Bytes(enrolRoot + "/known/vxface.db");
    // Taking SELECT away from the service's role makes the known export fail; the error is
    // reported under error_known, named after the failing type.
    Admin("REVOKE SELECT ON vx_face_db FROM " + role);
    reply = Export({{"exportType", "known"}});
    EXPECT_EQ(reply.status, 500);
    EXPECT_EQ(Body(reply)["error_known"], "Failed to export database");
    // Both the archive and the unpacked database stay byte-identical, so a failed export publishes
    // nothing.
    EXPECT_EQ(Bytes(knownTar), previous);
    EXPECT_EQ(Bytes(enrolRoot + "/known/vxface.db"), previousDb);
    // Restored so the next export can read again.
    Admin("GRANT SELECT ON vx_face_db TO " + role);

    // A second export replaces both.
    reply = Export({{"exportType", "known"}});
    ASSERT_EQ(reply.status, 200);
    EXPECT_EQ(Body(reply)["known"], knownTar);
    EXPECT_FALSE(TarList(knownTar).empty());
}

TEST_F(ExportTest, AnExportRoundTripsIntoAnImport) {
    // Subject 70 (Pia) has two rows and 71 (Quinn) has one. All three are named, so all go into
    // the known export.
    Seed({Row(Axis(1), 70, "Pia"), Row(Axis(2), 70, "Pia"), Row(Axis(3), 71, "Quinn")});
    Start();
    ASSERT_EQ(Export({{"exportType", "known"}}).status, 200);
    const std::string source = enrolRoot + "/known";
    const std::string sourceBytes = Bytes(source + "/vxface.db") + Bytes(source + "/vxface.json");

    // 70's rows are gone, so its id is kept; 71 still has its row, so its
    // imported row gets a fresh id, and the sequence stands past both.
    Admin("DELETE FROM vx_face_db WHERE subject_id = 70");
    // The delete bypassed the service, so the service is restarted before importing.
    Stop();
    Start();
    auto reply = Import(source);
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(Body(reply)["psql_status"], true);
    // Pia's two rows come back under 70. Quinn now has two rows in two subjects: the original 71
    // and a fresh one above 71.
    EXPECT_EQ(Count("SELECT count(*) FROM vx_face_db WHERE subject_id = 70 AND subject_name = 'Pia'"), 2);
    EXPECT_EQ(Count("SELECT count(*) FROM vx_face_db WHERE subject_name = 'Quinn'"), 2);
    EXPECT_EQ(Count("SELECT count(DISTINCT subject_id) FROM vx_face_db WHERE subject_name = 'Quinn'"), 2);
    EXPECT_GT(Count("SELECT max(subject_id) FROM vx_face_db"), 71);
    // The sequence is at least the largest id, so ids handed out later do not repeat those in the
    // table.
    EXPECT_GE(Count("SELECT last_value FROM subject_id_sequence"), Count("SELECT max(subject_id) FROM vx_face_db"));
    EXPECT_MEMORY_MATCHES_STORE();
    // The source is only read.
    EXPECT_EQ(Bytes(source + "/vxface.db") + Bytes(source + "/vxface.json"), sourceBytes);

    // All or nothing.
    const std::string before = Snapshot();
    // INSERT on vx_face_db fails; the import still answers 200 but reports psql_status false and
    // leaves the snapshot and memory unchanged.
    Break("vx_face_db", "INSERT");
    reply = Import(source);
    ASSERT_EQ(reply.status, 200);
    EXPECT_EQ(Body(reply)["psql_status"], false);
    EXPECT_EQ(Snapshot(), before);
    EXPECT_MEMORY_MATCHES_STORE();
}

TEST_F(ExportTest, ImportsReadOnlyBelowTheEnrolmentRoot) {
    Seed({Row(Axis(1), 80, "Rue")});
    Start();
    // Creates a directory outside the enrolment root, plus a symbolic link to it from inside the
    // root.
    const std::string outside = tmp.file("outside");
    fs::create_directories(outside);
    fs::create_directories(enrolRoot);
    fs::create_directory_symlink(outside, enrolRoot + "/link");
    const std::string before = Snapshot();
    // An outside path, a link inside the root that leads outside, a .. escape, a system directory
    // and a missing path all get the same 400, which echoes the path as given. So links and .. are
    // resolved before the root check, and the directory must exist.
    for (const auto &path : {outside, enrolRoot + "/link", enrolRoot + "/../outside", std::string("/etc"),
                                   enrolRoot + "/missing"}) {
        const auto reply = Import(path);
        EXPECT_EQ(reply.status, 400) << path;
        EXPECT_EQ(Body(reply)["message"], "dbpath '" + path + "' is not a directory inside the enrolment root");
    }
    // Nothing was written to the outside directory.
    EXPECT_TRUE(fs::is_empty(outside));
    // An empty dbpath is a 404 with its own message rather than the 400 above.
    auto reply = Import("");
    EXPECT_EQ(reply.status, 404);
    EXPECT_EQ(Body(reply)["message"], "No enroll-db path is provided");
    // A directory without database files cannot be loaded.
    fs::create_directories(enrolRoot + "/empty");
    reply = Import(enrolRoot + "/empty");
    // A directory inside the root with no database files is a 404, and the import writes nothing
    // into it.
    EXPECT_EQ(reply.status, 404);
    EXPECT_EQ(Body(reply)["message"], "Cannot connect load db from given path");
    EXPECT_TRUE(fs::is_empty(enrolRoot + "/empty"));
    EXPECT_EQ(Snapshot(), before);
    EXPECT_MEMORY_MATCHES_STORE();
}

// A directory inside the root whose files are links (to a sound database
// elsewhere) is refused like a directory outside it; nothing is read.
TEST_F(ExportTest, ImportFilesMustNotBeLinks) {
    Seed({Row(Axis(1), 80, "Rue")});
    Start();
    // An export supplies sound database files, which are copied outside the root below.
    ASSERT_EQ(Export({{"exportType", "known"}}).status, 200);
    const std::string elsewhere = tmp.file("elsewhere");
    fs::create_directories(elsewhere);
    for (const char *file : {"vxface.db", "vxface.json"}) {
        fs::copy_file(enrolRoot + "/known/" + file, elsewhere + "/" + file);
    }
    // The store is emptied and the service restarted, so any row counted later came from an
    // import.
    Admin("DELETE FROM vx_face_db");
    Stop();
    Start();
    struct Case {
        const char *dir;
        bool linkIndex, linkMeta;
        const char *reason;
    };
    // When both files are links, the reason names vxface.db, so it is checked before vxface.json.
    const Case cases[] = {
        {"both", true, true, "vxface.db is a symbolic link"},
        {"index", true, false, "vxface.db is a symbolic link"},
        {"meta", false, true, "vxface.json is a symbolic link"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.dir);
        const std::string dir = enrolRoot + "/" + c.dir;
        fs::create_directories(dir);
        for (const auto &[file, link] : {std::pair<const char *, bool>{"vxface.db", c.linkIndex},
                                         std::pair<const char *, bool>{"vxface.json", c.linkMeta}}) {
            if (link) {
                fs::create_symlink(elsewhere + "/" + file, dir + "/" + file);
            } else {
                fs::copy_file(elsewhere + "/" + file, dir + "/" + file);
            }
        }
        const auto reply = Import(dir);
        EXPECT_EQ(reply.status, 400);
        EXPECT_EQ(Body(reply)["message"],
                  "dbpath '" + dir + "' holds a file that is a symbolic link: " + c.reason);
        // Each refusal reads nothing, so the emptied store stays empty.
        EXPECT_EQ(Count("SELECT count(*) FROM vx_face_db"), 0);
    }
    // No scratch directory is left behind after refused imports.
    EXPECT_FALSE(fs::exists(enrolRoot + "/.import1"));
    EXPECT_MEMORY_MATCHES_STORE();

    // The same files, copied in, are imported.
    const std::string plain = enrolRoot + "/plain";
    fs::create_directories(plain);
    for (const char *file : {"vxface.db", "vxface.json"}) {
        fs::copy_file(elsewhere + "/" + file, plain + "/" + file);
    }
    // The same bytes are accepted as ordinary files, so the refusals above were due to the links
    // alone.
    const auto reply = Import(plain);
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(Count("SELECT count(*) FROM vx_face_db WHERE subject_name = 'Rue'"), 1);
}

// The import works in a scratch database of its own: a database that holds
// the name it once used ("tmp") keeps its faces, and nothing of the scratch
// database stays behind, also after several imports.
TEST_F(ExportTest, ImportLeavesOtherDatabasesAlone) {
    Seed({Row(Axis(1), 90, "Sol"), Row(Axis(2), 91, "Tam")});
    Start();
    ASSERT_EQ(Export({{"exportType", "known"}}).status, 200);
    std::vector<std::string> namesBefore;
    qelt::vexa::FaceOpInspector::Locked(*face, [&] {
        auto &manager = qelt::vexa::FaceOpInspector::Manager(*face);
        // Three faces with uids 5000 to 5002 and subjects 700 to 702 go into a database named tmp,
        // whose files are read from tmp1 below.
        std::vector<std::shared_ptr<qelt::optiva::ObjectIDs>> three;
        for (int i = 0; i < 3; ++i) {
            auto f = Face(Axis(10 + i));
            f->uid = 5000 + static_cast<uint64_t>(i);
            f->subject_id = 700 + i;
            three.push_back(f);
        }
        ASSERT_TRUE(manager.CreateDB("tmp"));
        ASSERT_TRUE(manager.InsertObjectIDs("tmp", three));
        ASSERT_TRUE(manager.UpdateDB("tmp"));
        // The names are recorded so the imports can be shown to add none.
        manager.GetDBNames(namesBefore);
    });
    const std::string tmpFiles = Bytes(enrolRoot + "/tmp1/vxface.db") + Bytes(enrolRoot + "/tmp1/vxface.json");
    // Two rounds, so scratch state left by either import would show as .import1 or .import2.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        const auto reply = Import(enrolRoot + "/known");
        ASSERT_EQ(reply.status, 200) << reply.body;
        EXPECT_EQ(Body(reply)["psql_status"], true);
    }
    // Six rows: the two seeded plus two per import, so rows already present are imported again as
    // new rows.
    EXPECT_EQ(Count("SELECT count(*) FROM vx_face_db"), 6);
    qelt::vexa::FaceOpInspector::Locked(*face, [&] {
        auto &manager = qelt::vexa::FaceOpInspector::Manager(*face);
        qelt::optiva::EnrollDBStatus status{};
        // The tmp database still holds its three faces.
        ASSERT_TRUE(manager.GetDBStatus("tmp", status));
        EXPECT_EQ(status.num_instance, 3u);
        std::vector<std::string> namesAfter;
        manager.GetDBNames(namesAfter);
        // Both sides are sorted so the comparison does not depend on the order GetDBNames returns.
        std::sort(namesBefore.begin(), namesBefore.end());
        std::sort(namesAfter.begin(), namesAfter.end());
        EXPECT_EQ(namesAfter, namesBefore);
    });
    // tmp's files stay byte-identical after both imports.
    EXPECT_EQ(Bytes(enrolRoot + "/tmp1/vxface.db") + Bytes(enrolRoot + "/tmp1/vxface.json"), tmpFiles);
    EXPECT_FALSE(fs::exists(enrolRoot + "/.import1"));
    EXPECT_FALSE(fs::exists(enrolRoot + "/.import2"));
}

}  // namespace

namespace {

TEST_F(ExportTest, UserAssetWithoutTheIdentityTableIsAnEmptyDatabase) {
    Seed({Row(Axis(1), 60, "Ola")});
    Start();
    // With no identity table, the userAsset export still succeeds with zero instances and writes
    // its archive.
    auto reply = Export({{"exportType", "userAsset"}});
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(Body(reply)["userAsset_db_status"]["num_instance"], 0);
    EXPECT_TRUE(fs::exists(enrolRoot + "/userAsset.tgz"));

    // A table the store may not read is a failure, not an empty database.
    Admin("CREATE TABLE vx_face_identity_data (uid bigserial PRIMARY KEY, subject_id BIGINT, "
          "subject_name VARCHAR(255), embed json NOT NULL)");
    Admin("INSERT INTO vx_face_identity_data (subject_id, subject_name, embed) VALUES (7, 'Ida', '" +
          json(Axis(5)).dump() + "')");
    // With all rights revoked, the table exists but cannot be read; the export must fail with 500
    // rather than export zero rows.
    Admin("REVOKE ALL ON vx_face_identity_data FROM PUBLIC, \"" + role + "\"");
    reply = Export({{"exportType", "userAsset"}});
    EXPECT_EQ(reply.status, 500) << reply.body;
    EXPECT_EQ(Body(reply)["error_userAsset"], "Failed to export database");

    // Read access alone lets the export see the single row.
    Admin("GRANT SELECT ON vx_face_identity_data TO \"" + role + "\"");
    reply = Export({{"exportType", "userAsset"}});
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(Body(reply)["userAsset_db_status"]["num_instance"], 1);
}

}  // namespace
