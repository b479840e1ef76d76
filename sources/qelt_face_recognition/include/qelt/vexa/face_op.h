// The daemon's face service: the enrolment-database managers, the face store
// and the recognizer, the four searchable databases mirrored from the stored
// verified instances, and the HTTP routes and served WebSocket on top of them.
#pragma once

#include "qelt/net/http_server.h"
#include "qelt/net/router.h"
#include "qelt/optiva/enroll_db_manager.h"
#include "qelt/optiva/vx_records.h"
#include "qelt/psql/face_psql_manager.h"
#include "qelt/vexa/face_params.h"
#include "qelt/vexa/service_locks.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace qelt {
namespace optiva {
class FaceRecognitionSDK;
}  // namespace optiva

namespace vexa {

class ReleaseLater;
class RootLock;

class FaceOp {
public:
    enum class FaceGroup : uint8_t { known = 0, unknown = 1, unseen = 2 };

    struct EmbeddingWithTimestamp {
        std::vector<float> embedding;
        int64_t timestamp = 0;  // milliseconds of the system clock
    };

    using ObjectIDsPtr = std::shared_ptr<optiva::ObjectIDs>;
    using ObjectList = std::vector<ObjectIDsPtr>;
    using InstanceMap = std::map<uint32_t, ObjectIDsPtr>;
    using EmbeddingMap = std::map<uint32_t, std::vector<float>>;
    using HitList = std::vector<optiva::RetrievedSubjectInfo>;

    FaceOp();
    ~FaceOp();
    FaceOp(const FaceOp &) = delete;
    FaceOp &operator=(const FaceOp &) = delete;

    // Locks the enrolment root for this process, clears what a killed run
    // left below it, sets up managers, face store and recognizer and loads
    // the searchable databases. False: the service is unusable (a root that
    // another process holds among the causes).
    bool Init(const std::string &dbDir, const std::string &modelDir, const std::string &user,
              const std::string &dbName, const std::string &host, const std::string &port);

    // Adds every route to `router`. Reading routes run side by side; changing
    // routes take turns in arrival order and shut readers out only while they
    // change memory, so the service may sit behind any number of workers.
    // Each route names one of three handler pools: reads of memory, reads of
    // the face store, changes (which may wait for their turn and for
    // PostgreSQL); SetHandlerPools gives a server those pools.
    bool RegisterHttp(net::Router &router);
    // Sets the open, message and close callbacks; a "register" is a changing
    // request, run on the changes' pool.
    bool RegisterWebsocket(net::WebSocketService &service);
    static constexpr std::size_t kStorePool = 1;
    static constexpr std::size_t kChangePool = 2;
    static constexpr int kQuickPoolThreads = 32;
    static constexpr int kStorePoolThreads = 8;
    static constexpr int kChangePoolThreads = 32;
    // The handler pools of the routes: a server's handlerThreads and
    // moreHandlerPools.
    static void SetHandlerPools(net::HttpServerSettings &settings);

    // (Re)builds one in-memory database from the face store.
    bool LoadInstanceFromPsqlToEnrollDB(const std::string &dbName, bool useSingle);
    static void UpdateMergeRelationships(const PseudoMergeCache &groups,
                                         std::unordered_map<uint32_t, uint32_t> &relationships);

    // ---- stateless building blocks ----

    // One face instance per member of `document` (an object keyed by tracker
    // id; an array is keyed by position).
    static void ConvertJsonToFaceInstanceMap(const nlohmann::json &document, InstanceMap &instances,
                                             EmbeddingMap &personEmbeddingMap);
    static float SafeParseFloat(const std::string &text, float minimum, float maximum, float defaultValue);
    // Orders hits best first; safe for hit lists whose order is not a strict weak order.
    static void SortHits(HitList &hits);
    static bool ClusterAnonymousKNN(const ObjectList &instances, std::vector<std::vector<uint32_t>> &groups,
                                    std::vector<float> *bestSimilarities, float threshold);
    static bool ClusterAnonymous(const ObjectList &instances, std::vector<std::vector<uint32_t>> &groups,
                                 float threshold);
    static bool ChoosePivots(const ObjectList &instances, ObjectList &pivots, ObjectList &others, float threshold);
    static float QualityToScore(float value, float high, float low);
    static float NaiveSimilarityToScore(float similarity);

private:
    friend struct FaceOpInspector;  // tests look at the private state

    struct RecognizerDeleter {
        void operator()(optiva::FaceRecognitionSDK *recognizer) const;
    };

    // ---- routes ----
    static int ResponseStatus(net::HttpResponse *response, int code, const char *message = nullptr);
    int SearchSubjects(const net::HttpRequest &request, net::HttpResponse &response);
    int MatchPersonEmbeddings(const net::HttpRequest &request, net::HttpResponse &response);
    int SaveDataToPsql(const net::HttpRequest &request, net::HttpResponse &response);

    // ---- served WebSocket ----
    int OnOpen(const net::WebSocketChannelPtr &channel, const std::shared_ptr<net::HttpRequest> &request);
    // On the connection worker, which serves every connection: a message is
    // handled there unless it may wait, that is a "register" or any message
    // behind a work of its own connection (WebSocketChannel::post).
    int OnMessage(const net::WebSocketChannelPtr &channel, const std::string &message);
    int OnClose(const net::WebSocketChannelPtr &channel);
    static bool ParseMessage(const std::string &message, nlohmann::json &out);
    // One message; on the worker a "register" is posted, elsewhere it runs.
    void HandleMessage(const net::WebSocketChannelPtr &channel, const std::string &message, bool onWorker);
    // A "register" in its turn, like every change.
    void Register(const std::string &imageFolder, const std::string &dbName);
    bool CheckRegisterRequest(const std::string &imageFolder, const std::string &dbName, std::string &reason);
    void RegisterFolder(const std::string &imageFolder, const std::string &dbName);

    // ---- recognizer (its own source file) ----
    void CreateRecognizer(const std::string &modelDirectory);
    void RegisterFaceImages(const std::string &imageFolder, const std::string &databaseDirectory);

    // ---- search and save ----
    struct SideHits {
        HitList known;
        HitList unknown;
    };
    FaceGroup SearchFaceDB(const ObjectIDsPtr &face, uint32_t topK, HitList &hits);
    // What SearchBothSides found in each part of the four databases before
    // a change's turn, and the count of memory changes it saw.
    struct SearchedAhead {
        uint64_t memoryChanges = 0;
        optiva::PartAnswers sides[4];
    };
    // The hits of both sides for every face, searched on a few threads; the
    // databases are only read meanwhile. With what SearchAhead found for the
    // same faces, only the parts a save's commit has replaced since are
    // searched again (all of them after any other change to memory).
    std::vector<SideHits> SearchBothSides(const std::vector<ObjectIDsPtr> &faces, uint32_t topK,
                                          SearchedAhead *ahead = nullptr);
    // Searches every part for the faces now, keeping each part's answers in
    // `ahead`, and gives the hits; ReadingMemory must be held.
    std::vector<SideHits> SearchAhead(const std::vector<ObjectIDsPtr> &faces, uint32_t topK, SearchedAhead &ahead);
    // A save's decision for each face from its hits: side, subject and
    // verification; the faces no subject takes go to `unseen`.
    void DecideSaved(const ObjectList &faces, std::vector<SideHits> &found, bool quiet, ObjectList &seen,
                     ObjectList &unseen);
    // What a save inserts into "unknown" and "invalid_unknown", in order.
    struct SaveLists {
        ObjectList valid;
        ObjectList invalid;
    };
    // The lists a save of `faces` would insert, guessed from its decisions on
    // the hits of memory as it is now (ReadingMemory held).
    SaveLists GuessSaveLists(const ObjectList &faces, std::vector<SideHits> &found);
    // The verified faces of a save's rows, split as they go into memory.
    static SaveLists VerifiedLists(const ObjectList &toInsert);
    // Builds ahead the shards the save at place `place` would grow with
    // `guessed`, after what the saves ahead of it have published.
    void BuildSaveAhead(uint64_t place, const SaveLists &guessed);
    // The lists of saves in their turn, published for the saves behind them
    // (by place in line) until their commit.
    std::mutex decidedLock;  // guards decidedSaves
    std::map<uint64_t, SaveLists> decidedSaves;
    // Frees the shards a save's commit replaced after its turn and reply.
    std::unique_ptr<ReleaseLater> releaseLater;
    FaceGroup DecideSide(const ObjectIDsPtr &face, SideHits &found, HitList &hits);
    bool SelectForLoad(const std::string &dbName, bool useSingle, ObjectList &instances);
    static std::string LoadCondition(const std::string &dbName);
    bool SelectLoadRows(const std::string &dbName, FacePsqlManager &store, ObjectList &instances);
    void PrepareLoaded(const std::string &dbName, bool useSingle, ObjectList &instances);
    static void CollectSubjectNames(const ObjectList &rows, std::map<int32_t, std::string> &names);
    void ApplyLoadedNames(const std::map<int32_t, std::string> &names, bool useSingle, ObjectList &rows);
    void WriteBackNames(const std::map<int32_t, std::string> &names, bool useSingle);
    // Init's load of the four searchable databases; false when one failed.
    bool LoadSearchableDatabases();
    bool BuildLoaded(const std::string &dbName, bool useSingle, ObjectList instances);
    // What a start-up load of one database came to: the face store or the
    // in-memory database may fail it; files that cannot be written do not.
    enum class LoadOutcome : uint8_t { loaded, storeFailed, memoryFailed };
    LoadOutcome StreamLoaded(const std::string &dbName, FacePsqlManager &store, std::mutex &managerMutex,
                             std::map<int32_t, std::string> *names);
    void RotateUnusedPersonEmbeddings();
    void ApplyAccuracyLevel(const std::string &level);
    uint32_t ParentOf(uint32_t subjectId) const;

    // ---- settings and queries ----
    using GroupMap = std::unordered_map<uint32_t, ObjectList>;
    using UpdateMap = std::unordered_map<uint32_t, std::vector<uint64_t>>;
    int GetLogLevel(const net::HttpRequest &request, net::HttpResponse &response);
    int SetLogLevel(const net::HttpRequest &request, net::HttpResponse &response);
    int GetConfig(const net::HttpRequest &request, net::HttpResponse &response);
    int SetConfig(const net::HttpRequest &request, net::HttpResponse &response);
    int GetFaceConfidenceParams(const net::HttpRequest &request, net::HttpResponse &response);
    int SetFaceConfidenceParams(const net::HttpRequest &request, net::HttpResponse &response);
    int GetSearchSettings(const net::HttpRequest &request, net::HttpResponse &response);
    int SetSearchSettings(const net::HttpRequest &request, net::HttpResponse &response);
    static std::string SimThresValueToLevel(params::QueryType type, float value);
    int GetDB(const net::HttpRequest &request, net::HttpResponse &response);
    int GetSubjects(const net::HttpRequest &request, net::HttpResponse &response);
    int Query(const net::HttpRequest &request, net::HttpResponse &response);
    int GetIndex(const net::HttpRequest &request, net::HttpResponse &response);
    int GetInstances(const net::HttpRequest &request, net::HttpResponse &response);
    int GetSimilarityFromUids(const net::HttpRequest &request, net::HttpResponse &response);
    int GetSubjectQuality(const net::HttpRequest &request, net::HttpResponse &response);
    int GetPsqlDB(const net::HttpRequest &request, net::HttpResponse &response);
    int DeletePsqlDB(const net::HttpRequest &request, net::HttpResponse &response);
    int GetIndexFromPsql(const net::HttpRequest &request, net::HttpResponse &response);
    int GetSubjectFromPsql(const net::HttpRequest &request, net::HttpResponse &response);
    int GetSubjectIdFromPsql(const net::HttpRequest &request, net::HttpResponse &response);
    int GetSubjectNameFromPsql(const net::HttpRequest &request, net::HttpResponse &response);
    int AutoReGroup(const net::HttpRequest &request, net::HttpResponse &response);
    // False when nothing was selected; a failed select also sets `error`.
    bool SelectFromPsql(GroupMap &smallMap, GroupMap &largeMap, uint32_t limit, uint32_t hours,
                        std::string *error = nullptr);
    bool DumpToSingleDB(const std::string &dbName, const GroupMap &largeMap, const std::string &scratchDir,
                        std::unique_ptr<optiva::EnrollDBManagerSDK> &dbSingle);
    bool MergeSmallToLargeGroups(const std::unique_ptr<optiva::EnrollDBManagerSDK> &dbSingle, GroupMap &smallMap,
                                 const GroupMap &largeMap, UpdateMap &updateMap);
    bool MergeSmallGroups(GroupMap &smallMap, UpdateMap &updateMap);
    bool MergeLargeGroups(const std::unique_ptr<optiva::EnrollDBManagerSDK> &dbSingle, const GroupMap &largeMap,
                          UpdateMap &updateMap);
    static void SortGroups(std::vector<std::vector<uint32_t>> &groups, std::vector<float> &similarities);
    static void SortSubjectIdsByFreq(const ObjectList &instances, std::vector<uint32_t> &subjectIds);
    static void LogUpdateMap(const UpdateMap &updateMap);
    static void LogMap(const GroupMap &groups);
    // Empties the four searchable databases and every cache after a reset.
    void ForgetAllFaces();
    // GET /db/:dbname/subjects answers 500 when its reply would be larger
    // than this (64 MiB, the largest body the server takes).
    std::size_t maxSubjectReplyBytes = 64u << 20;
    // GET /search/similarity refuses more uids than this.
    uint32_t maxSimilarityUids = 1000;

    // ---- changing routes ----
    using MoveRequest = std::unordered_map<std::string, std::vector<uint64_t>>;
    int SubjectNameAssignToPsql(const net::HttpRequest &request, net::HttpResponse &response);
    int PseudoMergeGroups(const net::HttpRequest &request, net::HttpResponse &response);
    int MoveInstancePsql(const net::HttpRequest &request, net::HttpResponse &response);
    int DropInstancePsql(const net::HttpRequest &request, net::HttpResponse &response);
    int DropSubjectPsql(const net::HttpRequest &request, net::HttpResponse &response);
    int ExpireInstancePsql(const net::HttpRequest &request, net::HttpResponse &response);
    int ExportEnrollDBFromPsql(const net::HttpRequest &request, net::HttpResponse &response);
    int LoadEnrollDBToPsql(const net::HttpRequest &request, net::HttpResponse &response);
    // `cause`: why a file of the export could not be written, when that failed it.
    bool ExportDatabase(const std::string &dbName, net::HttpResponse &response, std::string &cause);
    static bool SaveJsonToFile(const nlohmann::json &document, const std::string &path, bool append);
    static bool ValidateMoveInstanceJson(const nlohmann::json &document, MoveRequest &out, std::string &error);
    std::string QuerySubjectName(const std::string &subjectIdText);
    // After a commit: the `touched` uids leave the four databases and the
    // `committed` rows (as stored now) enter where the placement rule puts them.
    void FollowCommitted(const std::vector<uint64_t> &touched, const ObjectList &committed);
    // Root of the scratch manager while an export runs.
    std::string exportScratchDir;

    // Held from Init on: no other daemon works below the enrolment root.
    std::unique_ptr<RootLock> rootLock;
    std::unique_ptr<optiva::FaceRecognitionSDK, RecognizerDeleter> recognizer;
    std::unique_ptr<optiva::EnrollDBManagerSDK> enrollDBManager;
    std::unique_ptr<optiva::EnrollDBManagerSDK> singleDBManager;
    std::unique_ptr<FacePsqlManager> psqlManager;
    std::unordered_map<uint32_t, ObjectList> nearestGroupsCache;
    PseudoMergeCache pseudoMergeGroups;
    std::unordered_map<uint32_t, uint32_t> mergeRelationships;
    std::unordered_map<uint32_t, std::vector<EmbeddingWithTimestamp>> personEmbeddings;
    uint32_t smallGroupMinSize = 0;
    uint32_t smallGroupMaxSize = 4;
    uint32_t regroupLimit = 0;
    uint32_t regroupHours = 3;
    uint32_t regroupSelectIntervalMs = 30000;
    uint32_t embeddingRetentionMs = 28800000;
    float maxBadPoseScore = 0.7f;
    float badPoseQualityRef = 0.6f;
    float poseAngleQualityRef = 35.0f;
    float autoVerifyMaxSim = 1.9f;
    float autoVerifyMinCoverage = 0.75f;
    float maxYaw = 45.0f;
    float maxPitch = 40.0f;
    float minBlurness = 20.0f;
    std::string dbDir;
    std::string modelDir;
    std::string psqlUser;
    std::string psqlDBName;
    std::string psqlHost;
    std::string psqlPort;
    float simThresKnown;
    float recogThresKnown = 1.45f;
    float simThresUnknown;
    float simThresGroup;
    float simThresLargeGroup;
    float simThresSmallGroup;
    uint32_t numAutoEnroll = 20;
    uint32_t searchTopK = 3;
    float defaultConf = 0.95f;
    float confSlope = -3.0f;
    float confBias = 0.9f;
    std::chrono::system_clock::time_point lastRegroupTime{};
    std::set<std::string> accuracyLevels = {"auto", "high", "low", "medium"};
    std::vector<float> coverageSimThresholds = {1.2f, 1.3f};
    std::vector<float> largeCoverageThresholds = {0.5f, 0.12f};
    std::vector<float> smallCoverageThresholds = {0.45f, 0.108f};
    std::string logLevel = DefaultLogLevel;

    // Guards the order of changes: held from start to end by every changing
    // route and WebSocket "register", one at a time in arrival order. State only
    // changing requests touch (personEmbeddings, nearestGroupsCache,
    // singleDBManager, exportScratchDir, lastRegroupTime) needs nothing more.
    ArrivalOrderMutex changeMutex;
    // Guards what readers see: enrollDBManager's databases, pseudoMergeGroups,
    // mergeRelationships, the thresholds and settings. Readers hold it shared
    // for their whole request; a changing request reads without it (changes
    // are its own) and holds it exclusively only while it changes that state.
    WriterFirstSharedMutex memoryMutex;
    // The locks are taken through these only. A change takes its turn, then
    // memory: ChangingMemory (or ReadingMemory) only while it holds its
    // turn, TurnAndMemory when it holds both from start to end. A reader
    // takes ReadingMemory and never a turn.
    std::unique_lock<ArrivalOrderMutex> TakingTurn() { return std::unique_lock<ArrivalOrderMutex>(changeMutex); }
    std::shared_lock<WriterFirstSharedMutex> ReadingMemory() {
        return std::shared_lock<WriterFirstSharedMutex>(memoryMutex);
    }
    std::unique_lock<WriterFirstSharedMutex> ChangingMemory() {
        std::unique_lock<WriterFirstSharedMutex> memory(memoryMutex);
        ++memoryChanges;
        return memory;
    }
    TurnThenMemory TurnAndMemory() {
        TurnThenMemory held(changeMutex, memoryMutex);
        ++memoryChanges;
        return held;
    }
    // A change's place in the line, taken on arrival; waiting on it gives
    // the turn (TakingTurn split in two).
    ArrivalOrderMutex::Place ArrivingInLine() { return ArrivalOrderMutex::Place(changeMutex); }
    // ChangingMemory for a save's commit: it only swaps in shards built
    // aside, so searches made ahead of a turn stay good for every other shard.
    std::unique_lock<WriterFirstSharedMutex> CommittingSave() {
        return std::unique_lock<WriterFirstSharedMutex>(memoryMutex);
    }
    // How many times memory was changed other than by a save's commit.
    // Changed with memory held exclusively, by the holder of the turn; read
    // by the turn's holder or with memory held.
    uint64_t memoryChanges = 0;
    // Tests only: runs in a save between building its shards and swapping
    // them in, with no memory lock held.
    std::function<void()> betweenInsertSteps;
};

}  // namespace vexa
}  // namespace qelt
