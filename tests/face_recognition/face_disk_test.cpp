// The enrolment root's disk under faults and a start against a store set up
// before: files that cannot be written stop no start and are named where a
// reply needed them, a refused "register" leaves nothing, what a killed run
// left goes at the next start, and a start writes nothing to a store that
// needs nothing.
#include "face_service_fixture.h"
#include "memory_check.h"
#include "private_pg_server.h"

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "pipeline_fixtures/pipeline_models.h"
#include "leftovers.h"
#include "qelt/optiva/enroll_db.h"
#include "vexa_test/file_size_limit.h"

using namespace face_service_test;
namespace fs = std::filesystem;

namespace {

std::string Bytes(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void Write(const std::string &path, const std::string &content) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

bool Exists(const std::string &path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
}

// An archive of `parent`/`name` made as an export makes it (tar's own
// format, the one entry `name`).
void Tar(const std::string &parent, const std::string &name, const std::string &archive) {
    ASSERT_EQ(std::system(("tar -cf '" + archive + "' -C '" + parent + "' -- '" + name + "'").c_str()), 0) << archive;
}

// Sets the modification time of `path` `seconds` into the past.
void Age(const std::string &path, int seconds) {
    const auto then = fs::file_time_type::clock::now() - std::chrono::seconds(seconds);
    fs::last_write_time(path, then);
}

// The names directly below `root` that begin with a dot.
std::vector<std::string> Hidden(const std::string &root) {
    std::vector<std::string> names;
    for (const auto &entry : fs::directory_iterator(root)) {
        const std::string name = entry.path().filename().string();
        if (name.front() == '.') {
            names.push_back(name);
        }
    }
    std::sort(names.begin(), names.end());
    return names;
}

class DiskTest : public WebSocketServiceTest {
protected:
    net_test::Reply Export(const std::string &type) { return Post("/psql/export_db", {{"exportType", type}}); }
    net_test::Reply Import(const std::string &path) {
        return net_test::Fetch(port, "POST", "/psql/load_db?dbpath=" + path, "", "application/json");
    }
    // The subject a search finds for one face, or -1.
    int64_t Found(const std::vector<float> &embedding) {
        const auto reply = Post("/search/subjects", {{"1", Request(embedding)}});
        const json found = Body(reply)["searched_instances"];
        return found.contains("1") ? found["1"]["subject_id"].get<int64_t>() : -1;
    }
    // A "register", waited for: the greeting sent after it comes after it.
    void Register(const std::string &imageFolder, const std::string &dbName) {
        Send(json{{"functionName", "register"}, {"imageFolder", imageFolder}, {"dbName", dbName}}.dump());
        Send(R"({"functionName": "sayHello"})");
        EXPECT_EQ(Read(), "hello");
    }
};

// A disk that takes nothing more: the start goes on from the face store,
// saying which files it could not write; a refused register leaves no
// database and no folder; an import of a path it cannot read says so; the
// import and the export say why they failed and leave the store and the
// published export as they were. With room again, both work without a
// restart.
TEST_F(DiskTest, FilesThatCannotBeWrittenStopNoStart) {
    pipeline_fixtures::ModelDirectory models;  // a recognizer, so that "register" gets to its database
    modelDir = models.path();
    Seed({Row(Axis(1), 60, "Ola"), Row(Axis(2), 60, "Ola"), Row(Axis(3), 61)});
    Start();
    ASSERT_EQ(Export("known").status, 200);
    const std::string knownDb = Bytes(enrolRoot + "/known/vxface.db");
    const std::string knownTar = Bytes(enrolRoot + "/known.tgz");
    Stop();
    const long long rows = Count("SELECT count(*) FROM vx_face_db");
    const std::string photos = tmp.file("photos");
    fs::create_directories(photos);

    psql_test::LogCapture log;
    {
        vexa_test::FileSizeLimit full(4096);
        Start();
        EXPECT_EQ(Found(Axis(1)), 60);
        EXPECT_EQ(Found(Axis(3)), 61);
        EXPECT_MEMORY_MATCHES_STORE();
        for (const std::string name : {"known", "unknown", "invalid_known", "invalid_unknown"}) {
            const std::string said =
                "The files of " + name + " could not be written (" + enrolRoot + "/" + name + "1/vxface.db: ";
            std::size_t saidWhy = 0;
            for (const auto &line : log.Lines()) {
                saidWhy += line.rfind(said, 0) == 0 && line.find("File too large") != std::string::npos;
            }
            EXPECT_EQ(saidWhy, 1u) << name;
            EXPECT_EQ(log.CountContaining("Failed to load " + name + " from psql"), 0u) << name;
            // No older pair is left to be read as this start's.
            EXPECT_FALSE(Exists(enrolRoot + "/" + name + "1/vxface.db")) << name;
        }

        Open();
        Register(photos, "staffc");
        EXPECT_EQ(log.CountContaining("register of staffc refused: an empty database could not be written to " +
                                      enrolRoot + "/staffc1 ("),
                  1u);
        EXPECT_EQ(net_test::Fetch(port, "GET", "/db/staffc").status, 404);
        const json held = Body(net_test::Fetch(port, "GET", "/db"));
        EXPECT_EQ(std::count(held.begin(), held.end(), json("staffc1")), 0) << held;
        EXPECT_FALSE(Exists(enrolRoot + "/staffc1"));

        // A path without a database is read before the disk is needed.
        fs::create_directories(enrolRoot + "/nothing");
        auto reply = Import(enrolRoot + "/nothing");
        EXPECT_EQ(reply.status, 404) << reply.body;
        EXPECT_EQ(Body(reply)["message"], "Cannot connect load db from given path");

        reply = Import(enrolRoot + "/known");
        EXPECT_EQ(reply.status, 500);
        std::string message = Body(reply)["message"];
        EXPECT_EQ(message.rfind("The import's scratch database cannot be written: " + enrolRoot + "/.import1/", 0), 0u)
            << message;
        EXPECT_NE(message.find("File too large"), std::string::npos) << message;
        EXPECT_EQ(Count("SELECT count(*) FROM vx_face_db"), rows);

        reply = Export("known");
        EXPECT_EQ(reply.status, 500);
        message = Body(reply)["message"];
        EXPECT_EQ(message.rfind("Export completed with errors: known: " + enrolRoot + "/.export-", 0), 0u) << message;
        EXPECT_NE(message.find("File too large"), std::string::npos) << message;
        EXPECT_EQ(Body(reply)["error_known"], "Failed to export database");
        EXPECT_EQ(log.CountContaining("Failed to load instances from PSQL"), 0u);
        EXPECT_EQ(Bytes(enrolRoot + "/known/vxface.db"), knownDb);
        EXPECT_EQ(Bytes(enrolRoot + "/known.tgz"), knownTar);
        EXPECT_EQ(Hidden(enrolRoot), std::vector<std::string>{});

        // Saves answer as before, the change in the store and in memory.
        reply = Post("/psql/savefacedata", {{"5", Request(Axis(5))}});
        EXPECT_EQ(reply.status, 200) << reply.body;
        EXPECT_EQ(Count("SELECT count(*) FROM vx_face_db"), rows + 1);
        EXPECT_MEMORY_MATCHES_STORE();
    }

    // Room for the database files but not for the archive: tar's reason.
    std::uintmax_t largest = 0;
    for (const auto &entry : fs::recursive_directory_iterator(enrolRoot)) {
        if (entry.is_regular_file() && entry.path().filename() == "vxface.db") {
            largest = std::max(largest, entry.file_size());
        }
    }
    ASSERT_GT(fs::file_size(enrolRoot + "/known.tgz"), largest + 2048);
    {
        vexa_test::FileSizeLimit room(largest + 1024);
        const auto reply = Export("known");
        EXPECT_EQ(reply.status, 500);
        const std::string message = Body(reply)["message"];
        EXPECT_EQ(message.rfind("Export completed with errors: known: Run subprocess commands failed: tar ", 0), 0u)
            << message;
        EXPECT_NE(message.find("File too large"), std::string::npos) << message;
        EXPECT_EQ(Bytes(enrolRoot + "/known.tgz"), knownTar);
    }

    auto reply = Export("known");
    EXPECT_EQ(reply.status, 200) << reply.body;
    reply = Import(enrolRoot + "/known");
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(Body(reply)["psql_status"], true);
    EXPECT_MEMORY_MATCHES_STORE();
    Stop();  // before the capture leaves the logger
}

// A register whose enrolment enrols nothing still adds its database, as a
// register always has: an empty one, or the one an earlier run left, held as
// it was loaded. Here the models lack the enrolment detector, so no
// enrolment ever succeeds; the disk has room, so nothing is refused.
TEST_F(DiskTest, ARegisterThatEnrolsNothingStillAddsItsDatabase) {
    std::vector<std::string> stems = pipeline_fixtures::ModelStems();
    stems.erase(std::remove(stems.begin(), stems.end(), "Mirrim_enroll"), stems.end());
    pipeline_fixtures::ModelDirectory models(stems);
    modelDir = models.path();
    Seed({});
    {
        qelt::optiva::EnrollDB earlier;  // written by an earlier run
        ASSERT_TRUE(earlier.Insert(7, Axis(7), "ann", "ann.jpg"));
        ASSERT_TRUE(earlier.ExportDB(enrolRoot + "/kept1"));
    }
    const std::string keptFiles = Bytes(enrolRoot + "/kept1/vxface.db") + Bytes(enrolRoot + "/kept1/vxface.json");
    Write(enrolRoot + "/bare1/notes.txt", "notes");
    const std::string photos = tmp.file("photos");
    fs::create_directories(photos);

    psql_test::LogCapture log;
    Start();
    Open();
    const std::map<std::string, unsigned> instances = {{"fresh", 0}, {"kept", 1}, {"bare", 0}};
    for (const auto &[name, count] : instances) {
        Register(photos, name);
        const auto reply = net_test::Fetch(port, "GET", "/db/" + name);
        ASSERT_EQ(reply.status, 200) << name << ": " << reply.body;
        EXPECT_EQ(Body(reply)["db_status"]["num_instance"], count) << name << ": " << reply.body;
        EXPECT_TRUE(Exists(enrolRoot + "/" + name + "1/vxface.db")) << name;
    }
    EXPECT_EQ(log.CountContaining("refused"), 0u);
    EXPECT_EQ(Bytes(enrolRoot + "/kept1/vxface.db") + Bytes(enrolRoot + "/kept1/vxface.json"), keptFiles);
    EXPECT_EQ(Bytes(enrolRoot + "/bare1/notes.txt"), "notes");
    const json held = Body(net_test::Fetch(port, "GET", "/db"));
    for (const char *shard : {"fresh1", "kept1", "bare1"}) {
        EXPECT_EQ(std::count(held.begin(), held.end(), json(shard)), 1) << shard << " in " << held;
    }
    Stop();  // before the capture leaves the logger
}

// What a killed run left goes at the next start, said in one line. An
// export killed while publishing ends with one whole export under each
// name, and an enrolment killed while putting its database in place gets a
// whole one back; nothing published, and no name the service does not make,
// is touched.
TEST_F(DiskTest, AKilledRunsLeftoversGoAtTheNextStart) {
    Seed({Row(Axis(1), 60, "Ola"), Row(Axis(3), 61)});
    const std::string r = enrolRoot;
    // known: published whole; a new one was being built.
    Write(r + "/known/vxface.db", "known db");
    Write(r + "/known.tgz", "known tar");
    Write(r + "/.export-Ab12Cd/known/vxface.db", "half a db");
    Write(r + "/.export-Ab12Cd/known.tgz", "half a tar");
    // unknown: set aside, the new one not yet in its place.
    Write(r + "/unknown.tgz", "old unknown tar");
    Write(r + "/.export-Ef34Gh/unknown.previous/vxface.db", "old unknown db");
    Write(r + "/.export-Ef34Gh/unknown/vxface.db", "new unknown db");
    Write(r + "/.export-Ef34Gh/unknown.tgz", "new unknown tar");
    // userAsset: the new directory in its place, its whole archive not yet.
    Write(r + "/userAsset/vxface.db", "new asset db");
    Write(r + "/userAsset/vxface.json", "new asset json");
    Write(r + "/userAsset.tgz", "old asset tar");
    Write(r + "/.export-Ij56Kl/userAsset.previous/vxface.db", "old asset db");
    Tar(r, "userAsset", r + "/.export-Ij56Kl/userAsset.tgz");
    const std::string assetTar = Bytes(r + "/.export-Ij56Kl/userAsset.tgz");
    // The import's scratch, an enrolment's staging folder, temporary files.
    Write(r + "/.import1/vxface.db", "imported");
    Write(r + "/.staff1.enrolling-Mn78Op/vxface.db", "staged");
    // staff2: an enrolment killed between setting the database aside and
    // renaming the new one in, both whole; the newer is put back.
    for (const char *staged : {"Aa11Bb", "Cc22Dd"}) {
        const std::string folder = r + "/.staff2.enrolling-" + staged;
        Write(folder + "/vxface.db", std::string("db ") + staged);
        Write(folder + "/vxface.json", std::string("json ") + staged);
    }
    Age(r + "/.staff2.enrolling-Cc22Dd/vxface.json", 60);
    // staff3: only half a database staged, so nothing to put back.
    Write(r + "/.staff3.enrolling-Ee33Ff/vxface.db", "half");
    Write(r + "/staff1/vxface.db", "staff db");
    Write(r + "/staff1/vxface.json.tmp-77-3", "temporary");
    Write(r + "/known1/vxface.db.tmp-4242-0", "temporary");
    // Names that only look alike.
    const std::vector<std::string> kept = {"/.export-short/x",           "/.imports/x",         "/.import1x/x",
                                           "/.import0/x",                "/.import01/x",        "/.staff1.enrolling-/x",
                                           "/staff1/notes.tmp-1-2",      "/staff1/vxface.db.tmp-",
                                           "/staff1/vxface.db.tmp-77-x"};
    for (const auto &name : kept) {
        Write(r + name, "kept");
    }
    // A link of a scratch name is no scratch: neither it nor what it leads to goes.
    const std::string outside = tmp.file("outside");
    Write(outside + "/vxface.db", "outside");
    fs::create_directory_symlink(outside, r + "/.export-Qr90St");

    psql_test::LogCapture log;
    Start();
    const std::string said = "Removed what a killed run left in " + r + ": ";
    ASSERT_EQ(log.CountContaining(said), 1u);
    std::string removed;
    for (const auto &line : log.Lines()) {
        if (line.rfind(said, 0) == 0) {
            removed = ", " + line.substr(said.size()) + ",";
        }
    }
    const std::vector<std::string> gone = {".export-Ab12Cd",           ".export-Ef34Gh",
                                           ".export-Ij56Kl",           ".import1",
                                           ".staff1.enrolling-Mn78Op", ".staff2.enrolling-Cc22Dd",
                                           ".staff3.enrolling-Ee33Ff", "staff1/vxface.json.tmp-77-3",
                                           "known1/vxface.db.tmp-4242-0"};
    for (const auto &name : gone) {
        EXPECT_NE(removed.find(", " + name + ","), std::string::npos) << name << " in " << removed;
    }
    EXPECT_EQ(static_cast<std::size_t>(std::count(removed.begin(), removed.end(), ',')), gone.size() + 1) << removed;
    EXPECT_EQ(Bytes(r + "/known/vxface.db"), "known db");
    EXPECT_EQ(Bytes(r + "/known.tgz"), "known tar");
    EXPECT_EQ(Bytes(r + "/unknown/vxface.db"), "old unknown db");
    EXPECT_EQ(Bytes(r + "/unknown.tgz"), "old unknown tar");
    EXPECT_EQ(Bytes(r + "/userAsset/vxface.db"), "new asset db");
    EXPECT_EQ(Bytes(r + "/userAsset.tgz"), assetTar);
    EXPECT_EQ(Bytes(r + "/staff1/vxface.db"), "staff db");
    EXPECT_EQ(Bytes(r + "/staff2/vxface.db") + Bytes(r + "/staff2/vxface.json"), "db Aa11Bbjson Aa11Bb");
    EXPECT_FALSE(Exists(r + "/staff3"));
    for (const auto &name : gone) {
        EXPECT_FALSE(Exists(r + "/" + name)) << name;
    }
    EXPECT_FALSE(Exists(r + "/.staff2.enrolling-Aa11Bb"));
    for (const auto &name : kept) {
        EXPECT_EQ(Bytes(r + name), "kept") << name;
    }
    EXPECT_TRUE(fs::is_symlink(r + "/.export-Qr90St"));
    EXPECT_EQ(Bytes(outside + "/vxface.db"), "outside");
    EXPECT_EQ(Found(Axis(1)), 60);

    // An export afterwards leaves nothing of its own behind.
    ASSERT_EQ(Export("all").status, 200);
    EXPECT_EQ(Hidden(r), (std::vector<std::string>{".export-Qr90St", ".export-short", ".import0", ".import01",
                                                   ".import1x", ".imports", ".staff1.enrolling-"}));
    Stop();  // before the capture leaves the logger
}

// An archive left in an export's scratch with its built folder gone is
// published only when it is a whole archive of the folder published under
// its name: not when a kill cut it short, nor when it belongs to an export
// whose folder was never published (its scratch removed folder first by a
// start that was killed in turn). The published export stays whole.
TEST_F(DiskTest, AnArchiveThatIsNotTheExportsOwnIsNeverPublished) {
    Seed({Row(Axis(1), 60, "Ola"), Row(Axis(2), 61, "Bo")});
    Start();
    ASSERT_EQ(Export("known").status, 200);
    Stop();
    const std::string r = enrolRoot;
    const std::string knownTar = Bytes(r + "/known.tgz");
    const std::string knownDb = Bytes(r + "/known/vxface.db");
    ASSERT_GT(knownTar.size(), 1024u);
    // Another export's folder, archived whole.
    const std::string other = tmp.file("other");
    Write(other + "/known/vxface.db", "another export's db");
    Write(other + "/known/vxface.json", "{}");
    Tar(other, "known", other + "/known.tgz");

    const std::map<std::string, std::string> archives = {
        {"cut short", knownTar.substr(0, knownTar.size() / 2)},
        {"cut after its first headers", knownTar.substr(0, 3 * 512)},
        {"another export's", Bytes(other + "/known.tgz")},
    };
    for (const auto &[what, content] : archives) {
        SCOPED_TRACE(what);
        Write(r + "/.export-Ab12Cd/known.tgz", content);
        psql_test::LogCapture log;
        Start();
        EXPECT_EQ(log.CountContaining("Export archive " + r + "/.export-Ab12Cd/known.tgz left unpublished"), 1u);
        EXPECT_EQ(log.CountContaining("published: an export killed while publishing"), 0u);
        Stop();  // before the capture leaves the logger
        EXPECT_EQ(Bytes(r + "/known.tgz"), knownTar);
        EXPECT_EQ(Bytes(r + "/known/vxface.db"), knownDb);
        EXPECT_FALSE(Exists(r + "/.export-Ab12Cd"));
    }
}

// One service per enrolment root: a second one on a root in use fails its
// start before it removes or writes anything there, naming the holder, and
// the first goes on serving. Once the first has stopped, a start takes the
// root and clears what is left.
TEST_F(DiskTest, ASecondServiceOnARootInUseTouchesNothing) {
    Seed({Row(Axis(1), 60, "Ola")});
    Start();
    const std::string r = enrolRoot;
    // The first one's work in progress, as a second start would find it.
    Write(r + "/.export-Zz99Yy/known/vxface.db", "being exported");
    const std::string temporary = r + "/known1/vxface.db.tmp-" + std::to_string(::getpid()) + "-0";
    Write(temporary, "being written");
    {
        psql_test::LogCapture log;
        qelt::vexa::FaceOp second;
        EXPECT_FALSE(second.Init(enrolRoot, modelDir, role, db, cluster.host, cluster.port));
        EXPECT_EQ(log.CountContaining("The enrolment root " + r + " is in use by another daemon ("), 1u);
        EXPECT_EQ(log.CountContaining("process " + std::to_string(::getpid()) + "): this start removes, writes and "
                                      "starts nothing"),
                  1u);
        EXPECT_EQ(log.CountContaining("Removed what a killed run left"), 0u);
    }
    EXPECT_EQ(Bytes(r + "/.export-Zz99Yy/known/vxface.db"), "being exported");
    EXPECT_EQ(Bytes(temporary), "being written");
    EXPECT_EQ(Found(Axis(1)), 60);

    Stop();
    Start();
    EXPECT_FALSE(Exists(r + "/.export-Zz99Yy"));
    EXPECT_FALSE(Exists(temporary));
    EXPECT_EQ(Found(Axis(1)), 60);
}

// The start's clean-up stays on the enrolment root's filesystem: a folder
// mounted inside a scratch folder (bound from the same disk, or a disk of
// its own) keeps its files. Mounting needs root with mount namespaces; the
// mounts are made in a child of the test with a namespace of its own.
TEST(LeftoversBelowAMount, KeepTheirFiles) {
    vexa_test::TempDir tmp;
    const std::string root = tmp.file("enrol");
    const std::string scratch = root + "/.export-Ab12Cd";
    Write(scratch + "/known/vxface.db", "half a db");
    Write(tmp.file("elsewhere") + "/keep.txt", "kept");
    fs::create_directories(scratch + "/bound");
    fs::create_directories(scratch + "/disk");
    constexpr int kCannotMount = 77;
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount(tmp.file("elsewhere").c_str(), (scratch + "/bound").c_str(), nullptr, MS_BIND, nullptr) != 0 ||
            ::mount("tmpfs", (scratch + "/disk").c_str(), "tmpfs", 0, "size=1m") != 0) {
            ::_exit(kCannotMount);
        }
        std::ofstream(scratch + "/disk/keep.txt") << "kept";
        qelt::vexa::scratch::RemoveLeftovers(root);
        const bool kept = Bytes(scratch + "/bound/keep.txt") == "kept" && Bytes(scratch + "/disk/keep.txt") == "kept";
        ::_exit(kept ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == kCannotMount) {
        GTEST_SKIP() << "no mount namespace of its own can be made here (root needed)";
    }
    EXPECT_EQ(WEXITSTATUS(status), 0) << "files below a mount were removed";
    EXPECT_EQ(Bytes(tmp.file("elsewhere") + "/keep.txt"), "kept");
}

// A start against a store set up before writes nothing to it, so it starts
// and serves where PostgreSQL can only read.
TEST_F(DiskTest, AStartAgainstASetUpStoreWritesNothing) {
    Seed({Row(Axis(1), 60, "Ola"), Row(Axis(2), 60, ""), Row(Axis(3), 61)});
    Start();  // the first start names the rest of subject 60
    Stop();
    EXPECT_EQ(Count("SELECT count(*) FROM vx_face_db WHERE subject_name = 'Ola'"), 2);
    Admin("ALTER DATABASE \"" + db + "\" SET default_transaction_read_only = on");

    psql_test::LogCapture log;
    Start();
    EXPECT_EQ(Found(Axis(2)), 60);
    EXPECT_EQ(Found(Axis(3)), 61);
    EXPECT_MEMORY_MATCHES_STORE();
    EXPECT_EQ(log.CountContaining("read-only"), 0u);
    Stop();  // before the capture leaves the logger
}

// A start that loses PostgreSQL part-way says so besides the step that
// failed: here reading a face row stops the server (a server of the test's
// own), as a crash at that moment would.
TEST(StartLosingPostgres, SaysSoBesidesTheStepThatFailed) {
    vexa_test::PgCluster shared;
    VEXA_REQUIRE_PG_CLUSTER(shared);
    psql_test::PrivatePgServer server(shared);
    if (!server.Running()) {
        GTEST_SKIP() << "no PostgreSQL server of the test's own can be started here";
    }
    const vexa_test::PgCluster own = server.Cluster();
    const std::string role = "vxlost";
    const std::string db = "vxlost";
    {
        qelt::vexa::FacePsqlManager store;
        ASSERT_TRUE(store.Init(role, db, own.host, own.port));
        Records rows = {Row(Axis(1), 60, "Ola")};
        ASSERT_TRUE(store.Insert(rows));
    }
    {
        pqxx::connection admin(psql_test::AdminConnText(own, db));
        pqxx::nontransaction tx(admin);
        tx.exec("CREATE FUNCTION vx_stop_server() RETURNS boolean LANGUAGE plpgsql SECURITY DEFINER AS $$ BEGIN "
                "COPY (SELECT 1) TO PROGRAM " +
                tx.quote(own.binDir + "/pg_ctl stop -m immediate -W -D " + own.dataDir) + "; RETURN TRUE; END $$");
        tx.exec("CREATE POLICY vx_stop ON vx_face_db USING (vx_stop_server())");
        tx.exec("ALTER TABLE vx_face_db ENABLE ROW LEVEL SECURITY");
        tx.exec("ALTER TABLE vx_face_db FORCE ROW LEVEL SECURITY");
    }
    vexa_test::TempDir dir;
    psql_test::LogCapture log;
    qelt::vexa::FaceOp face;
    EXPECT_FALSE(face.Init(dir.file("enrol"), dir.file("no-models"), role, db, own.host, own.port));
    EXPECT_EQ(log.CountContaining("PostgreSQL was lost during start-up: this start fails, and the next one connects "
                                  "again"),
              1u);
    EXPECT_GE(log.CountContaining("from psql"), 1u);
}

}  // namespace
