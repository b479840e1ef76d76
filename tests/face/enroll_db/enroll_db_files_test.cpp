// vxface.db and vxface.json: round trips, the JSON shape, failed loads and
// saves, updates and merging.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>
#include <dirent.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include "face_test_util.h"
#include "qelt/optiva/enroll_db.h"
#include "vexa_test/test_env.h"

using namespace qelt::optiva;
using face_test::Axis;
using face_test::Face;
using face_test::Query;
using face_test::Towards;
using json = nlohmann::json;

namespace {

// Reads the whole file as bytes; a file that cannot be opened reads as an empty string.
std::string ReadFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

// Replaces the file's content, creating the file if needed.
void WriteFile(const std::string &path, const std::string &content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

// Size in bytes, or -1 when stat fails, which the tests use to see that a file does not exist.
off_t FileSize(const std::string &path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? info.st_size : -1;
}

// Four instances in three subjects, with ignore and verified marks.
void Fill(EnrollDB &db) {
    // Unique ids 500 to 503 become instances 0 to 3; 500 and 501 share subject id 4 named dora,
    // 502 has subject id 9 and no name, and instance 1 is ignored below.
    db.InsertIDs(*Face(500, 4, "dora", Axis(0), true));
    db.InsertIDs(*Face(501, 4, "dora", Towards(0, 1, 0.9f)));
    db.InsertIDs(*Face(502, 9, "", Axis(2)));
    db.Insert(503, Axis(3), "eve", "side.jpg", true);
    db.IgnoreInstance(1);
}

// Compares instance by instance, so both databases must number their instances the same way;
// embeddings are compared exactly.
void ExpectSameContent(const EnrollDB &a, const EnrollDB &b) {
    ASSERT_EQ(a.GetInstanceCount(), b.GetInstanceCount());
    EXPECT_EQ(a.GetAllUniqueIds(), b.GetAllUniqueIds());
    EXPECT_EQ(a.GetSubjectNames(), b.GetSubjectNames());
    for (uint32_t i = 0; i < a.GetInstanceCount(); ++i) {
        EXPECT_EQ(a.GetInstanceName(i), b.GetInstanceName(i));
        EXPECT_EQ(a.GetSubjectIdOfInstance(i), b.GetSubjectIdOfInstance(i));
        EXPECT_EQ(a.IsInstanceNotIgnored(i), b.IsInstanceNotIgnored(i));
        EXPECT_EQ(a.IsVerified(a.GetUniqueId(i)), b.IsVerified(b.GetUniqueId(i)));
        std::vector<float> x, y;
        a.GetEmbedding(i, x);
        b.GetEmbedding(i, y);
        EXPECT_EQ(x, y);
    }
}

TEST(EnrollDBFiles, ExportThenLoadGivesTheSameDatabase) {
    vexa_test::TempDir dir;
    const std::string path = dir.path() + "/db";
    EnrollDB db;
    Fill(db);
    ASSERT_TRUE(db.ExportDB(path));  // creates the directory
    // Exporting consolidates the database and clears both change flags, and the embedding path now
    // names the written index.
    EXPECT_TRUE(db.IsConsolidated());
    EXPECT_FALSE(db.IsMetadataChanged());
    EXPECT_FALSE(db.IsEmbeddingsChanged());
    EXPECT_EQ(db.GetEmbeddingPath(), path + "/vxface.db");
    // The index file must be a whole multiple of 2064 bytes; the damaged-index case below
    // overwrites the last 2064 bytes.
    EXPECT_EQ(FileSize(path + "/vxface.db") % 2064, 0);

    EnrollDB loaded;
    ASSERT_TRUE(loaded.LoadDB(path));
    ExpectSameContent(db, loaded);
    EXPECT_TRUE(loaded.IsConsolidated());
    EXPECT_EQ(loaded.GetNextSubjectId(), 10u);  // largest subject id + 1
    EXPECT_EQ(loaded.GetNextInstanceId(), 4u);
    // The subject inserted with id 9 and no name answers to its id as text.
    EXPECT_EQ(loaded.GetSubjectName(9), "9");

    std::vector<RetrievedSubjectInfo> hits;
    // The loaded index is searchable straight away.
    ASSERT_TRUE(loaded.SearchSubjects(Query(Axis(3)), 1, hits, 1.5f));
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].subject_name, "eve");
}

TEST(EnrollDBFiles, MetadataDocumentShape) {
    vexa_test::TempDir dir;
    EnrollDB db;
    Fill(db);
    ASSERT_TRUE(db.ExportDB(dir.path()));
    const std::string text = ReadFile(dir.file("vxface.json"));
    EXPECT_EQ(text.find_first_of(" \n\t"), std::string::npos);  // compact
    const json doc = json::parse(text);
    std::vector<std::string> keys;
    for (auto it = doc.begin(); it != doc.end(); ++it) {
        keys.push_back(it.key());
        EXPECT_TRUE(it.value().is_array()) << it.key();
    }
    // nlohmann's default object keeps keys sorted, so the nine keys appear in this byte order.
    EXPECT_EQ(keys, (std::vector<std::string>{"EnrolledSubjectIds", "EnrolledSubjectRelationMap", "IgnoredSubjectIds",
                                              "IngnoredInstanceIds", "InstanceIdToNameMap", "InstanceIdToSubjectIdMap",
                                              "InstanceIdToUniqueIdMap", "SubjectIdToNameMap", "VerifiedUniqueIds"}));
    // rfind with position 0 tests that the text starts with the first key.
    EXPECT_EQ(text.rfind("{\"EnrolledSubjectIds\":", 0), 0u);  // keys in byte order from the start
    EXPECT_EQ(doc["IngnoredInstanceIds"], json::array({1}));
    for (const auto &pair : doc["InstanceIdToUniqueIdMap"]) {
        ASSERT_EQ(pair.size(), 2u);
        // Each pair is [instance id, unique id], and Fill gave instance i the unique id 500 + i.
        EXPECT_EQ(pair[1].get<uint64_t>(), 500 + pair[0].get<uint64_t>());
    }
    for (const auto &pair : doc["EnrolledSubjectRelationMap"]) {
        EXPECT_TRUE(pair[1].is_array());
    }
}

// An empty database still writes all nine keys, each as an empty array, and loads back to an empty
// database whose search succeeds with no hits.
TEST(EnrollDBFiles, EmptyDatabaseRoundTrip) {
    vexa_test::TempDir dir;
    EnrollDB db;
    ASSERT_TRUE(db.ExportDB(dir.path()));
    const json doc = json::parse(ReadFile(dir.file("vxface.json")));
    EXPECT_EQ(doc.size(), 9u);
    for (const auto &value : doc) {
        EXPECT_TRUE(value.empty());
    }
    EnrollDB loaded;
    ASSERT_TRUE(loaded.LoadDB(dir.path()));
    EXPECT_EQ(loaded.GetInstanceCount(), 0u);
    std::vector<RetrievedSubjectInfo> hits;
    EXPECT_TRUE(loaded.SearchSubjects(Query(Axis(0)), 3, hits, 1.0f));
    EXPECT_TRUE(hits.empty());
}

// Files of earlier versions may lack the verified marks or the ignored
// subjects; each reads as none and the rest loads.
TEST(EnrollDBFiles, OptionalKeys) {
    vexa_test::TempDir dir;
    EnrollDB db;
    Fill(db);
    ASSERT_TRUE(db.ExportDB(dir.path()));
    const json full = json::parse(ReadFile(dir.file("vxface.json")));
    struct Case {
        const char *key;
        bool verified;  // instance 500 is still verified
    };
    // Dropping VerifiedUniqueIds loses instance 500's verified mark; dropping IgnoredSubjectIds
    // changes nothing that the checks below see.
    for (const Case &c : {Case{"VerifiedUniqueIds", false}, Case{"IgnoredSubjectIds", true}}) {
        SCOPED_TRACE(c.key);
        json doc = full;
        doc.erase(c.key);
        WriteFile(dir.file("vxface.json"), doc.dump());
        EnrollDB loaded;
        ASSERT_TRUE(loaded.LoadDB(dir.path()));
        EXPECT_EQ(loaded.IsVerified(500), c.verified);
        EXPECT_EQ(loaded.GetInstanceCount(), 4u);
        EXPECT_EQ(loaded.GetSubjectNames(), db.GetSubjectNames());
        // The ignored instance mark has its own key and survives both cases.
        EXPECT_FALSE(loaded.IsInstanceNotIgnored(1));
        EXPECT_TRUE(loaded.IsSubjectNameActive("dora"));
    }
}

// A failed load changes nothing: the database keeps its content, stays
// searchable, and new instances get fresh ids.
TEST(EnrollDBFiles, FailedLoadsLeaveTheDatabaseAsItWas) {
    vexa_test::TempDir dir;
    EnrollDB source;
    Fill(source);
    ASSERT_TRUE(source.ExportDB(dir.path()));
    // Every case below starts from this valid pair of files and spoils one of them.
    const std::string goodMeta = ReadFile(dir.file("vxface.json"));
    const std::string goodIndex = ReadFile(dir.file("vxface.db"));
    json doc = json::parse(goodMeta);

    // Each lambda returns a changed copy of the valid metadata as compact text.
    const auto without = [&](const std::string &key) {
        json copy = doc;
        copy.erase(key);
        return copy.dump();
    };
    const auto with = [&](const std::string &key, json value) {
        json copy = doc;
        copy[key] = std::move(value);
        return copy.dump();
    };
    std::string corruptIndex = goodIndex;
    // Overwrites one byte in every four of the last 2064 bytes; the file keeps its size, so only a
    // check of the content can refuse it.
    for (std::size_t i = corruptIndex.size() - 2064; i < corruptIndex.size(); i += 4) {
        corruptIndex[i] = '\x7f';  // the copied roots now point far outside the file
    }
    // Node 4 follows the four items: the first tree, a leaf listing all four
    // items from its third field on. Its later entries are the ones a search
    // would follow without any other check.
    const auto forgedLeaf = [&](int position, int32_t item) {
        std::string index = goodIndex;
        // forgedLeaf(2, 4) writes the 32-bit item 4 at byte 4 * 2064 + 4 + 8; with four items,
        // only item numbers 0 to 3 are valid.
        const std::size_t at = 4 * 2064 + 4 + 4 * static_cast<std::size_t>(position);
        std::memcpy(&index[at], &item, sizeof(item));
        return index;
    };
    struct Case {
        const char *what;
        std::string meta;
        std::string index;
    };
    // Metadata cases: a missing required key, text that is not JSON or not an object, ids below
    // zero, beyond 32 bits or given as strings, a pair of three, an instance whose subject is not
    // enrolled, and one unique id for four embeddings. Index cases: a size 10 bytes short, an
    // empty file, damaged roots and forged leaf items.
    const Case cases[] = {
        {"missing EnrolledSubjectIds", without("EnrolledSubjectIds"), goodIndex},
        {"missing InstanceIdToNameMap", without("InstanceIdToNameMap"), goodIndex},
        {"not JSON", "{\"EnrolledSubjectIds\":[", goodIndex},
        {"not an object", "[1,2]", goodIndex},
        {"negative id", with("EnrolledSubjectIds", json::array({-1})), goodIndex},
        {"id out of range", with("EnrolledSubjectIds", json::array({5000000000ull})), goodIndex},
        {"string id", with("IngnoredInstanceIds", json::array({"1"})), goodIndex},
        {"pair of three", with("InstanceIdToNameMap", json::array({json::array({0, "a", 1})})), goodIndex},
        {"instance of an unknown subject", with("InstanceIdToSubjectIdMap", json::array({json::array({0, 77})})),
         goodIndex},
        {"fewer unique ids than embeddings", with("InstanceIdToUniqueIdMap", json::array({json::array({0, 1})})),
         goodIndex},
        {"index of the wrong size", goodMeta, goodIndex.substr(0, goodIndex.size() - 10)},
        {"empty index", goodMeta, ""},
        {"damaged index", goodMeta, corruptIndex},
        {"leaf's third item past the items", goodMeta, forgedLeaf(2, 4)},
        {"leaf's last item far away", goodMeta, forgedLeaf(3, 1 << 28)},
        {"leaf's last item negative", goodMeta, forgedLeaf(3, -1)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        WriteFile(dir.file("vxface.json"), c.meta);
        WriteFile(dir.file("vxface.db"), c.index);

        // The database holds one consolidated instance before each failing load.
        EnrollDB db;
        db.Insert(7, Axis(7), "kept", "k");
        db.Consolidate();
        EXPECT_FALSE(db.LoadDB(dir.path()));
        EXPECT_EQ(db.GetInstanceCount(), 1u);
        EXPECT_TRUE(db.HasSubject("kept"));
        EXPECT_TRUE(db.IsConsolidated());
        std::vector<RetrievedSubjectInfo> hits;
        ASSERT_TRUE(db.SearchSubjects(Query(Axis(7)), 3, hits, 1.0f));
        ASSERT_EQ(hits.size(), 1u);
        EXPECT_EQ(hits[0].subject_name, "kept");
        // Both single-file loaders refuse as well.
        EXPECT_FALSE(db.LoadMetaData(dir.file("vxface.json")));
        EXPECT_FALSE(db.LoadEmbeddingData(dir.file("vxface.db")));
        db.UnConsolidate();
        ASSERT_TRUE(db.Insert(8, Axis(8), "new", ""));
        // The failed load did not advance the instance counter, so the new instance takes id 1,
        // after the kept one.
        EXPECT_EQ(db.GetInstanceId(8), 1u);
    }

    // Only one of the two files: refused, nothing changed.
    WriteFile(dir.file("vxface.db"), goodIndex);
    std::remove(dir.file("vxface.json").c_str());
    EnrollDB db;
    db.Insert(7, Axis(7), "kept", "");
    EXPECT_FALSE(db.LoadDB(dir.path()));
    EXPECT_TRUE(db.HasSubject("kept"));
}

// A database that is unconsolidated after loading must keep both its subject ids and its unique
// ids clear of the loaded ones.
TEST(EnrollDBFiles, NewIdsNeverReuseLoadedOnes) {
    vexa_test::TempDir dir;
    EnrollDB source;
    source.InsertIDs(*Face(1, 3, "a", Axis(0)));
    ASSERT_TRUE(source.ExportDB(dir.path()));
    // An ignored subject id above every enrolled one, and a unique id ahead
    // of the clock (written by an earlier boot).
    json doc = json::parse(ReadFile(dir.file("vxface.json")));
    doc["IgnoredSubjectIds"] = json::array({40});
    const uint64_t ahead = NextClockUniqueId() + 1;
    doc["InstanceIdToUniqueIdMap"] = json::array({json::array({0, ahead})});
    WriteFile(dir.file("vxface.json"), doc.dump());

    EnrollDB db;
    ASSERT_TRUE(db.LoadDB(dir.path()));
    db.UnConsolidate();
    ASSERT_TRUE(db.InsertIDs(*Face(0, -1, "", Axis(1)), "b", ""));
    // Subject ids continue after the ignored 40 rather than after the enrolled 3, giving 41.
    EXPECT_EQ(db.GetSubjectId("b"), 41u);
    // The new instance's unique id differs from the loaded one that is ahead of the clock.
    EXPECT_NE(db.GetUniqueId(1), ahead);
    EXPECT_TRUE(db.IsSubjectActive(41));
}

TEST(EnrollDBFiles, SubjectIdsLeaveRoomForANextOne) {
    vexa_test::TempDir dir;
    EnrollDB source;
    source.InsertIDs(*Face(1, 0, "a", Axis(0)));
    ASSERT_TRUE(source.ExportDB(dir.path()));
    const json doc = json::parse(ReadFile(dir.file("vxface.json")));
    // Adds one subject id to the valid metadata, either enrolled with the name top or ignored.
    const auto withSubject = [&doc](uint32_t id, bool enrolled) {
        json copy = doc;
        if (enrolled) {
            copy["EnrolledSubjectIds"].push_back(id);
            copy["SubjectIdToNameMap"].push_back(json::array({id, "top"}));
        } else {
            copy["IgnoredSubjectIds"].push_back(id);
        }
        return copy.dump();
    };

    // The last id would make the next one wrap round to a held id.
    for (bool enrolled : {true, false}) {
        SCOPED_TRACE(enrolled ? "enrolled" : "ignored");
        // The next id after 0xFFFFFFFF would wrap to 0, which subject a holds.
        WriteFile(dir.file("vxface.json"), withSubject(0xFFFFFFFFu, enrolled));
        EnrollDB db;
        db.Insert(7, Axis(7), "kept", "");
        EXPECT_FALSE(db.LoadDB(dir.path()));
        EXPECT_FALSE(db.LoadMetaData(dir.file("vxface.json")));
        EXPECT_EQ(db.GetSubjectNames(), std::vector<std::string>{"kept"});
        ASSERT_TRUE(db.CreateSubject("new"));
        // After the refused load, kept holds id 0, so the new subject takes 1.
        EXPECT_EQ(db.GetSubjectId("new"), 1u);
    }

    // One below it loads; the last id is then never handed out.
    WriteFile(dir.file("vxface.json"), withSubject(0xFFFFFFFEu, true));
    EnrollDB db;
    ASSERT_TRUE(db.LoadDB(dir.path()));
    db.UnConsolidate();
    // With 0xFFFFFFFE loaded the next id would be 0xFFFFFFFF, so each way of making a new subject
    // fails and nothing is added.
    EXPECT_FALSE(db.CreateSubject("new"));
    EXPECT_FALSE(db.Insert(2, Axis(2), "new", ""));
    EXPECT_FALSE(db.InsertIDs(*Face(0, -1, "", Axis(2)), "new", ""));
    EXPECT_FALSE(db.HasSubject("new"));
    EXPECT_EQ(db.GetInstanceCount(), 1u);
    ASSERT_TRUE(db.Insert(3, Axis(3), "a", ""));  // existing subjects still grow
    EXPECT_EQ(db.GetSubjectInstanceCount(0), 2u);
    ASSERT_TRUE(db.ExportDB(dir.path()));
    EnrollDB reloaded;
    ASSERT_TRUE(reloaded.LoadDB(dir.path()));
    // Export and reload keep both subjects, including the one at 0xFFFFFFFE.
    EXPECT_EQ(reloaded.GetSubjectCount(), 2u);
}

// Runs `body` with file writes limited to `bytes`, so that saves fail
// whatever the permissions of the process.
template <typename Body>
void WithFileSizeLimit(rlim_t bytes, Body body) {
    // Ignoring SIGXFSZ makes a write past the limit fail with an error instead of ending the
    // process.
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    rlimit limited = saved;
    limited.rlim_cur = bytes;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
    // The limit holds for the whole process until the saved one is put back after body returns.
    body();
    ::setrlimit(RLIMIT_FSIZE, &saved);
}

// A save that cannot finish leaves the old files, the in-memory database and its change flags as
// they were.
TEST(EnrollDBFiles, FailedSaveKeepsThePreviousFiles) {
    vexa_test::TempDir dir;
    const std::string path = dir.path() + "/db";
    EnrollDB db;
    Fill(db);
    ASSERT_TRUE(db.ExportDB(path));
    const std::string index = ReadFile(path + "/vxface.db");
    const std::string meta = ReadFile(path + "/vxface.json");

    db.UnConsolidate();
    db.Insert(600, Axis(9), "zed", "");
    bool updated = true;
    bool exported = true;
    // Each save needs more than 64 bytes, so both fail.
    WithFileSizeLimit(64, [&] {
        updated = db.Update();
        exported = db.ExportDB(path);
    });
    EXPECT_FALSE(updated);
    EXPECT_FALSE(exported);
    // Both files keep their earlier bytes, and both change flags stay set for a later attempt.
    EXPECT_EQ(ReadFile(path + "/vxface.db"), index);
    EXPECT_EQ(ReadFile(path + "/vxface.json"), meta);
    EXPECT_TRUE(db.IsEmbeddingsChanged());
    EXPECT_TRUE(db.IsMetadataChanged());
    EXPECT_EQ(db.GetInstanceCount(), 5u);  // memory unaffected
    std::vector<RetrievedSubjectInfo> hits;
    ASSERT_TRUE(db.SearchSubjects(Query(Axis(9)), 1, hits, 1.5f));
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].subject_name, "zed");

    // No temporary file is left behind, and the next update writes both.
    int entries = 0;
    for (DIR *d = ::opendir(path.c_str()); d != nullptr;) {
        const dirent *e = ::readdir(d);
        if (e == nullptr) {
            ::closedir(d);
            break;
        }
        entries += e->d_name[0] != '.';
    }
    EXPECT_EQ(entries, 2);
    // With the limit gone, Update writes both files.
    ASSERT_TRUE(db.Update());
    EnrollDB loaded;
    ASSERT_TRUE(loaded.LoadDB(path));
    EXPECT_TRUE(loaded.HasSubject("zed"));
}

TEST(EnrollDBFiles, UpdateWritesOnlyWhatChanged) {
    vexa_test::TempDir dir;
    EnrollDB db;
    Fill(db);
    ASSERT_TRUE(db.ExportDB(dir.path()));
    std::remove(dir.file("vxface.json").c_str());
    std::remove(dir.file("vxface.db").c_str());
    EXPECT_TRUE(db.Update());  // nothing changed: nothing written
    EXPECT_EQ(FileSize(dir.file("vxface.json")), -1);

    // A rename changes metadata only, so only vxface.json comes back.
    db.RenameSubject("eve", "eva");
    EXPECT_TRUE(db.Update());
    EXPECT_GT(FileSize(dir.file("vxface.json")), 0);
    EXPECT_EQ(FileSize(dir.file("vxface.db")), -1);

    // Reset changes both parts, so Update writes an empty database that loads with no instances or
    // subjects.
    db.Reset();
    EXPECT_TRUE(db.Update());
    EnrollDB loaded;
    ASSERT_TRUE(loaded.LoadDB(dir.path()));
    EXPECT_EQ(loaded.GetInstanceCount(), 0u);
    EXPECT_EQ(loaded.GetSubjectCount(), 0u);
}

TEST(EnrollDBFiles, UpdateRewritesTheFileItWasLoadedFrom) {
    vexa_test::TempDir dir;
    {
        EnrollDB db;
        Fill(db);
        ASSERT_TRUE(db.ExportDB(dir.path()));
    }
    EnrollDB db;
    ASSERT_TRUE(db.LoadDB(dir.path()));
    ASSERT_TRUE(db.RemoveInstance(2));  // the index stays as loaded from vxface.db
    // Update writes into the directory that LoadDB read, without a path argument.
    ASSERT_TRUE(db.Update());
    {
        EnrollDB loaded;
        ASSERT_TRUE(loaded.LoadDB(dir.path()));
        ExpectSameContent(db, loaded);
        EXPECT_FALSE(loaded.IsInstanceNotIgnored(2));
    }
    // The purge renumbers instances, so this Update rewrites the index too, and the reload sees
    // three instances.
    ASSERT_TRUE(db.PurgeRemovedInstances());
    ASSERT_TRUE(db.Update());
    EnrollDB loaded;
    ASSERT_TRUE(loaded.LoadDB(dir.path()));
    ExpectSameContent(db, loaded);
    EXPECT_EQ(loaded.GetInstanceCount(), 3u);
}

// Index files of other databases: `count` instances along axes from `first`.
std::string IndexFileOf(const std::string &directory, uint32_t first, uint32_t count) {
    EnrollDB other;
    for (uint32_t i = 0; i < count; ++i) {
        other.Insert(900 + i, Axis(first + i), "other" + std::to_string(i), "");
    }
    EXPECT_TRUE(other.ExportDB(directory));
    return ReadFile(directory + "/vxface.db");
}

TEST(EnrollDBFiles, LoadedIndexIsNotTiedToItsFile) {
    vexa_test::TempDir dir;
    const std::string path = dir.file("db");
    EnrollDB source;
    Fill(source);
    ASSERT_TRUE(source.ExportDB(path));
    const std::string index = ReadFile(path + "/vxface.db");
    struct Case {
        const char *what;
        std::string content;
    };
    const Case cases[] = {
        {"truncated to nothing", ""},
        {"truncated to half", index.substr(0, index.size() / 2)},
        {"a smaller database", IndexFileOf(dir.file("small"), 20, 1)},
        {"another database of as many faces", IndexFileOf(dir.file("same"), 20, 4)},
        {"a larger database", IndexFileOf(dir.file("large"), 20, 60)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        WriteFile(path + "/vxface.db", index);
        EnrollDB db;
        ASSERT_TRUE(db.LoadDB(path));
        WriteFile(path + "/vxface.db", c.content);  // in place, under the loaded database

        // After LoadDB the database must not read the file again: content, search and neighbours
        // all match the source, whatever replaced the file.
        ExpectSameContent(source, db);
        std::vector<RetrievedSubjectInfo> hits;
        ASSERT_TRUE(db.SearchSubjects(Query(Axis(3)), 1, hits, 1.5f));
        ASSERT_EQ(hits.size(), 1u);
        EXPECT_EQ(hits[0].subject_name, "eve");
        // A query equal to a stored vector scores 2.0 here.
        EXPECT_FLOAT_EQ(hits[0].top_similarity, 2.0f);
        std::vector<float> similarities;
        std::vector<uint32_t> neighbours;
        ASSERT_TRUE(db.SearchNeighbours(Axis(20), 1, similarities, neighbours));
        ASSERT_EQ(neighbours.size(), 1u);
        // Axis(20) matches only the replacing databases' faces, so a neighbour scored below 1.5
        // comes from this database's own vectors.
        EXPECT_LT(similarities[0], 1.5f);  // none of the other database's faces
        ASSERT_TRUE(db.UnConsolidate());
        ExpectSameContent(source, db);
    }
}

TEST(EnrollDBFiles, InvalidUtf8NamesAreSavedWithReplacements) {
    vexa_test::TempDir dir;
    EnrollDB db;
    db.Insert(1, Axis(0), std::string("bad\xff name"), "x");
    ASSERT_TRUE(db.ExportDB(dir.path()));
    EnrollDB loaded;
    ASSERT_TRUE(loaded.LoadDB(dir.path()));
    // The byte 0xFF is saved as U+FFFD, whose UTF-8 bytes are EF BF BD, and the rest of the name
    // is kept.
    EXPECT_EQ(loaded.GetSubjectNames(), (std::vector<std::string>{"bad\xEF\xBF\xBD name"}));
}

TEST(EnrollDBFiles, AppendMergesByNameSkippingDuplicatesAndConflicts) {
    EnrollDB other;
    other.Insert(1, Axis(0), "<unr>", "");
    other.Insert(2, Towards(10, 11, 0.95f), "alice", "dup");       // 1.95 against alice's
    other.Insert(3, Towards(20, 21, 0.85f), "alice", "near");      // 1.85 against alice's
    other.Insert(4, Towards(30, 31, 0.85f), "alice", "conflict");  // 1.85 against bob's
    other.Insert(5, Axis(40), "carol", "fresh");
    EnrollDB target;
    EXPECT_FALSE(target.Append(other, false));  // the source must be consolidated
    other.Consolidate();

    target.Insert(10, Axis(10), "alice", "");
    target.Insert(11, Axis(20), "alice", "");
    target.Insert(12, Axis(30), "bob", "");
    target.Consolidate();
    // Without force: dup is skipped as a duplicate of alice at 1.95, near joins alice at 1.85,
    // conflict is skipped because its 1.85 match belongs to bob, fresh adds carol, and <unr> is
    // not taken.
    ASSERT_TRUE(target.Append(other, false));
    EXPECT_TRUE(target.IsConsolidated());
    EXPECT_EQ(target.GetInstanceCount(), 5u);  // "near" and "fresh" only
    const auto names = [&] {
        std::vector<std::string> v;
        for (uint32_t i = 3; i < target.GetInstanceCount(); ++i) {
            v.push_back(target.GetInstanceName(i));
        }
        return v;
    }();
    EXPECT_EQ(names, (std::vector<std::string>{"near", "fresh"}));
    EXPECT_EQ(target.GetSubjectInstanceCount(target.GetSubjectId("alice")), 3u);
    EXPECT_FALSE(target.HasSubject("<unr>"));
    // Instance 3 is near, which was inserted without a verified mark and stays unmarked.
    EXPECT_FALSE(target.IsVerified(target.GetUniqueId(3)));

    EnrollDB forced;
    forced.Insert(10, Axis(10), "alice", "");
    forced.Insert(11, Axis(20), "alice", "");
    forced.Insert(12, Axis(30), "bob", "");
    // With force, all four instances besides <unr> are added even to an unconsolidated target: 3 +
    // 4 = 7.
    ASSERT_TRUE(forced.Append(other, true));
    EXPECT_EQ(forced.GetInstanceCount(), 7u);  // all but <unr>
}

}  // namespace
