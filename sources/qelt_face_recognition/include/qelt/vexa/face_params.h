// Vocabulary of the face service: JSON keys, in-memory database names and the
// similarity level maps shared by every handler.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace qelt {
namespace vexa {

// Served WebSocket keys and functions.
inline const std::string kFunctionName = "functionName";
// The functionName key says which function a request runs; "register" and "sayHello" are the two
// values named here.
inline const std::string kFuncRegister = "register";
inline const std::string kFuncSayHello = "sayHello";
inline const std::string kImageFolderPath = "imageFolder";
inline const std::string kDBName = "dbName";
inline const std::string kAPIVersion = "1.10.4";

// Must be one of the LogLevels entries, which are listed from most to least verbose.
inline const std::string DefaultLogLevel = "info";
inline const std::vector<std::string> LogLevels = {"debug", "info", "warn", "error", "critical"};

namespace params {

// Counters.
inline const std::string kNumSubject = "num_total_subjects";
inline const std::string kNumInstance = "num_total_instances";
inline const std::string kNumKnownInstance = "num_known_instances";
inline const std::string kNumUnknownInstance = "num_unknown_instances";
inline const std::string kNumSearchableInstance = "num_searchable_instances";
// The key puts "known" before "searchable" while the constant's name has them the other way round,
// as does the unknown counterpart below, so match replies by the string and not by the name.
inline const std::string kNumSearchableKnownInstance = "num_known_searchable_instances";
inline const std::string kNumSearchableUnknownInstance = "num_unknown_searchable_instances";
inline const std::string kNumIgnoredSubject = "num_ignored_subjects";
inline const std::string kNumIgnoredInstance = "num_ignored_instances";
inline const std::string kNumEmptySubject = "num_empty_subjects";
// Singular, like "num_cluster" below, unlike the other counter keys.
inline const std::string kNumEmbedding = "num_embedding";
inline const std::string kNumKnownSubject = "num_known_subjects";
inline const std::string kNumUnknownSubject = "num_unknown_subjects";
inline const std::string kNumCluster = "num_cluster";

// Subjects and instances.
inline const std::string kSubject = "subject";
inline const std::string kSubjectName = "subject_name";
inline const std::string kSubjectId = "subject_id";
inline const std::string kNewSubject = "new_subject";
inline const std::string kUpdatedSubject = "updated_subject";
inline const std::string kDeletedSubject = "deleted_subject";
inline const std::string kClusterResult = "cluster_result";
inline const std::string kDBStatus = "db_status";
inline const std::string kInstance = "instance";
inline const std::string kUniqueId = "unique_id";
inline const std::string kUnNamedUniqueId = "not_assigned_unique_id";

// In-memory database names.
inline const std::string kKnownDBName = "known";
// FaceOp::FollowCommitted refreshes these four databases. Named rows with a valid embedding go to
// known and unnamed ones to unknown. Rows whose embedding is marked invalid go to the matching
// invalid_ database.
inline const std::string kUnknownDBName = "unknown";
inline const std::string kInvalidKnownDBName = "invalid_known";
inline const std::string kInvalidUnknownDBName = "invalid_unknown";
// Not among the four databases that FollowCommitted refreshes after a commit.
inline const std::string kIdentityDBName = "userAsset";

// Face-store replies.
inline const std::string pDBStatus = "psql_status";
// Face-store reply keys carry a p prefix; pDBStatus ("psql_status") is a different key from
// kDBStatus ("db_status").
inline const std::string pInsertedInstances = "inserted_instances";
inline const std::string pDeletedInstances = "deleted_instances";
inline const std::string pMatchedInstances = "matched_instances";
inline const std::string pUpdatedInstances = "updated_instances";
inline const std::string pUpdatedSubjectGroup = "updated_subject_group";
inline const std::string pDeletedUniqueIds = "deleted_unique_ids";
// The key itself carries no unit; only the constant's name says milliseconds.
inline const std::string pElapsedTimeMs = "elapsed_time";

// Thresholds.
inline const std::string kSimThresKnown = "sim_thres_known";
inline const std::string kSimThresUnknown = "sim_thres_unknown";
inline const std::string kSimThresLevelKnown = "sim_thres_level_known";
inline const std::string kSimThresLevelUnknown = "sim_thres_level_unknown";
inline const std::string kSimThresGroup = "sim_thres_group";
inline const std::string kSimThresSmallGroup = "sim_thres_small_group";
inline const std::string kSimThresLargeGroup = "sim_thres_large_group";
inline const std::string kNumOfAutoEnroll = "num_auto_enroll";
// A request names its threshold level under this key; the three values below are also the first
// three keys of both level maps.
inline const std::string kSimThresLevel = "level";
inline const std::string kSimThresLevelHigh = "high";
inline const std::string kSimThresLevelMedium = "medium";
inline const std::string kSimThresLevelLow = "low";

// Search replies.
inline const std::string pSearchedInstances = "searched_instances";
inline const std::string pGetSimilarity = "get_similarity";
inline const std::string pSubjectQuality = "quality";

// Similarity threshold per level for matching against known subjects. The e3 to e9 entries rise
// with the number and are the same in both maps; here high, medium and low equal e7, e6 and e5.
inline const std::map<std::string, float> kSimThresKnownLevelToValue = {
    {"high", 1.45f}, {"medium", 1.35f}, {"low", 1.30f}, {"e9", 1.79f}, {"e8", 1.67f},
    {"e7", 1.45f},   {"e6", 1.35f},     {"e5", 1.30f},  {"e4", 1.24f}, {"e3", 1.19f}};
// Here the named levels sit one step lower than in the known map: high, medium and low equal e6,
// e5 and e4. A level outside these ten keys is found in neither map.
inline const std::map<std::string, float> kSimThresUnknownLevelToValue = {
    {"high", 1.35f}, {"medium", 1.30f}, {"low", 1.24f}, {"e9", 1.79f}, {"e8", 1.67f},
    {"e7", 1.45f},   {"e6", 1.35f},     {"e5", 1.30f},  {"e4", 1.24f}, {"e3", 1.19f}};

// Picks a level map: 0 the unknown map, anything else the known map.
enum class QueryType : uint8_t { Unknown = 0, Known = 1 };

}  // namespace params
}  // namespace vexa
}  // namespace qelt
