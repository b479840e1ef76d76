// Similarity among stored instances and pose quality of stored subjects.
#include "qelt/common/logging.h"
#include "qelt/common/service_utils.h"
#include "qelt/psql/sql_quote.h"
#include "qelt/vexa/face_op.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <unordered_map>

namespace qelt {
namespace vexa {

namespace {

// Whole milliseconds since start, truncated.
int64_t ElapsedMs(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

// 1 + the dot product; none for embeddings of unequal or zero length.
bool StoredSimilarity(const std::vector<float> &a, const std::vector<float> &b, float &similarity) {
    // similarity is untouched when false is returned. For example, [0.6,0.8] and [0.8,0.6] give 1
    // + 0.96 = 1.96.
    if (a.empty() || a.size() != b.size()) {
        return false;
    }
    similarity = 1.0f;
    for (std::size_t k = 0; k < a.size(); ++k) {
        similarity += a[k] * b[k];
    }
    return true;
}

}  // namespace

// Parses and caps the uid list, then loads the distinct uids' embeddings from the unknown and
// known memory databases. Each pair i<j in request order is scored from memory, and the pairs
// memory lacks are scored from one psql select. Results are keyed "a_b".
int FaceOp::GetSimilarityFromUids(const net::HttpRequest &request, net::HttpResponse &response) {
    response.setJson(nlohmann::json::object());
    const std::string text = request.getParam("uids");
    VX_LOG_DEBUG("GetSimilarityFromUids: {}", text);
    // Read leniently: a piece that is no number counts as 0, which no row has.
    std::vector<uint64_t> uids;
    SplitStringToNum(text, ",", uids);
    // n uids make n(n-1)/2 pairs.
    if (uids.size() > maxSimilarityUids) {
        VX_LOG_ERROR("Too many uids for a similarity request: {}", uids.size());
        const std::string message = "uids: " + std::to_string(uids.size()) + " uids are more than the limit of " +
                                    std::to_string(maxSimilarityUids);
        return ResponseStatus(&response, 400, message.c_str());
    }

    // Each uid is looked up once per database, not once per pair, and each
    // step logs one line for the whole request.
    std::vector<uint64_t> distinct = uids;
    // Duplicates are dropped for the lookups only; pairs still come from the original list.
    // "5,3,5" queries {3,5} but pairs (5,3), (5,5) and (3,5).
    std::sort(distinct.begin(), distinct.end());
    distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
    const auto held = [&](const std::string &db) {
        std::unordered_map<uint64_t, std::vector<float>> embeddings;
        ObjectList faces;
        // A single uid makes no pairs, so nothing is queried. A failed query leaves the map empty
        // and sends that database's pairs on to psql.
        if (uids.size() > 1 && enrollDBManager->QueryObjectIDs(db, distinct, faces)) {
            for (auto &face : faces) {
                // emplace keeps the first embedding if a uid comes back twice.
                embeddings.emplace(face->uid, std::move(face->embed));
            }
        }
        return embeddings;
    };
    // What GetSimilarity of the database gives the pair: 1 + the dot product
    // when it holds both, else -1.
    const auto inMemory = [](const std::unordered_map<uint64_t, std::vector<float>> &embeddings, uint64_t a,
                             uint64_t b) {
        const auto first = embeddings.find(a);
        const auto second = embeddings.find(b);
        if (first == embeddings.end() || second == embeddings.end()) {
            return -1.0f;
        }
        // Uses the shorter length, so two held embeddings of different sizes still get a value.
        return 1.0f + optiva::ComputeDotProduct(first->second.data(), second->second.data(),
                                                std::min(first->second.size(), second->second.size()));
    };
    // Memory is locked for its part alone, not while the store is read.
    std::unordered_map<uint64_t, std::vector<float>> unknownHeld;
    std::unordered_map<uint64_t, std::vector<float>> knownHeld;
    {
        const auto reading = ReadingMemory();
        unknownHeld = held(params::kUnknownDBName);
        knownHeld = held(params::kKnownDBName);
    }

    std::map<std::string, float> found;
    std::vector<std::pair<uint64_t, uint64_t>> missing;
    std::size_t asked = 0;
    std::size_t fromUnknown = 0;
    std::size_t fromKnown = 0;
    for (std::size_t i = 0; i < uids.size(); ++i) {
        for (std::size_t j = i + 1; j < uids.size(); ++j) {
            const uint64_t a = uids[i];
            const uint64_t b = uids[j];
            ++asked;
            // The unknown database is tried first. A pair needs both uids in the same database, so
            // a pair split across unknown and known goes to psql.
            float similarity = inMemory(unknownHeld, a, b);
            if (similarity < 0) {
                similarity = inMemory(knownHeld, a, b);
                fromKnown += similarity >= 0;
            } else {
                ++fromUnknown;
            }
            if (similarity < 0) {
                missing.emplace_back(a, b);
                continue;
            }
            // Keys keep request order, so (5,3) is "5_3", and a repeated pair overwrites the same
            // key.
            found[std::to_string(a) + "_" + std::to_string(b)] = similarity;
        }
    }
    VX_LOG_DEBUG("[Unknown] uid pairs: {}, found: {}", asked, fromUnknown);
    VX_LOG_DEBUG("[Known] uid pairs: {}, found: {}", asked - fromUnknown, fromKnown);

    if (!missing.empty()) {
        // Every row the pairs still need, in one select.
        std::vector<uint64_t> wanted;
        // Both uids of every missing pair, deduplicated, for a single IN list.
        for (const auto &[a, b] : missing) {
            wanted.push_back(a);
            wanted.push_back(b);
        }
        std::sort(wanted.begin(), wanted.end());
        wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
        ObjectList rows;
        if (!psqlManager || !psqlManager->Select({"uid", "subject_id", "subject_name", "is_verified", "embed"},
                                                 "WHERE uid IN " + NumberList(wanted), rows)) {
            VX_LOG_ERROR("Failed to read the rows of {} uids", wanted.size());
            return ResponseStatus(&response, 500, "Failed to read instances from psql");
        }
        std::unordered_map<uint64_t, const std::vector<float> *> embeddings;
        for (const auto &row : rows) {
            // Pointers into rows, which outlives this map inside the block.
            embeddings[row->uid] = &row->embed;
        }
        std::size_t notFound = 0;
        for (const auto &[a, b] : missing) {
            const auto first = embeddings.find(a);
            const auto second = embeddings.find(b);
            // A uid paired with itself counts once, so a pair like (5,5) is reported missing even
            // when row 5 exists. A count below 2 short-circuits before anything is dereferenced.
            const int count = (first != embeddings.end()) + (second != embeddings.end() && a != b);
            float similarity = 0;
            if (count != 2 || !StoredSimilarity(*first->second, *second->second, similarity)) {
                // Only the first failure is logged in detail; the rest are counted in one summary
                // line.
                if (notFound++ == 0) {
                    VX_LOG_ERROR("Failed to find both UIDs ({}, {}) in database. Found {} instances.", a, b, count);
                }
                continue;
            }
            found[std::to_string(a) + "_" + std::to_string(b)] = similarity;
        }
        VX_LOG_DEBUG("[Psql] uid pairs: {}, found: {}", missing.size(), missing.size() - notFound);
        if (notFound > 1) {
            VX_LOG_ERROR("Failed to find both UIDs of {} more uid pairs in database", notFound - 1);
        }
    }

    // Covers empty input, a single uid, and pairs of which none were found; the 400 carries no
    // message.
    if (found.empty()) {
        VX_LOG_ERROR("Failed to get similarity among uids: {}", text);
        return ResponseStatus(&response, 400);
    }
    nlohmann::json pairs = nlohmann::json::object();
    // The map's sorted string keys set the JSON order: "10_2" comes before "2_3".
    for (const auto &[name, similarity] : found) {
        pairs[name] = static_cast<double>(similarity);
    }
    response.set(params::pGetSimilarity, std::move(pairs));
    return ResponseStatus(&response, 200);
}

// Validates the store, the content type and the body, and reads the pose columns for the requested
// subjects. It averages each subject over rows that have any nonzero pose value, then scores each
// average on 0..1 and keeps the largest. Subjects without usable rows score 0.
int FaceOp::GetSubjectQuality(const net::HttpRequest &request, net::HttpResponse &response) {
    const auto start = std::chrono::steady_clock::now();
    VX_LOG_DEBUG("GetSubjectQuality in, time = {}", GetCurrentTimeStamp());
    if (!psqlManager) {
        VX_LOG_ERROR("No psql connected.");
        return ResponseStatus(&response, 404, "Cannot connect to psql face db");
    }
    if (request.contentType().find("application/json") == std::string::npos) {
        VX_LOG_WARN("Not a json application");
        return ResponseStatus(&response, 400, "not json application");
    }
    response.setJson(nlohmann::json::object());
    const nlohmann::json &body = request.json();
    if (body.is_null()) {
        VX_LOG_WARN("Invalid json format from request");
        return ResponseStatus(&response, 400, "null reqJson");
    }
    std::vector<uint32_t> subjectIds;
    bool wellFormed = body.is_array();
    for (std::size_t i = 0; wellFormed && i < body.size(); ++i) {
        const auto &v = body[i];
        // Accepts only non-negative integers up to UINT32_MAX, so floats and negatives are
        // rejected. The first bad element ends the loop, and the whole request gets 400.
        wellFormed = (v.is_number_unsigned() || (v.is_number_integer() && v.get<int64_t>() >= 0)) &&
                     v.get<uint64_t>() <= UINT32_MAX;
        if (wellFormed) {
            subjectIds.push_back(v.get<uint32_t>());
        }
    }
    if (!wellFormed) {
        VX_LOG_ERROR("{}", "subject ids must be an array of unsigned 32-bit numbers");
        return ResponseStatus(&response, 400, "parse json object failed");
    }
    if (subjectIds.empty()) {
        // An empty array gets 200 with no quality object.
        return ResponseStatus(&response, 200);
    }

    ObjectList rows;
    if (!psqlManager->Select({"subject_id", "uid", "verifier_score", "roll", "pitch", "yaw"},
                             "WHERE subject_id IN (" + joinStr(subjectIds, ", ") + ")", rows)) {
        return ResponseStatus(&response, 500, "Failed to read instances from psql");
    }
    VX_LOG_DEBUG("From {}, select {} target instances.", joinStr(subjectIds, ", "), rows.size());
    if (rows.empty()) {
        // No matching rows also gets 200 without a quality object.
        return ResponseStatus(&response, 200);
    }

    struct Sums {
        float badPose = 0, roll = 0, pitch = 0, yaw = 0;
        uint32_t count = 0;
    };
    std::unordered_map<uint32_t, Sums> sums;
    for (const auto &row : rows) {
        const auto it = row->verifier_score.find(optiva::FaceVerifyType::bad_pose);
        const float badPose = it == row->verifier_score.end() ? 0.0f : it->second;
        // A row whose four values are all zero is skipped so that it does not dilute the averages;
        // a missing bad_pose score counts as 0.
        if (badPose == 0 && row->roll == 0 && row->pitch == 0 && row->yaw == 0) {
            continue;
        }
        Sums &s = sums[static_cast<uint32_t>(row->subject_id)];
        s.badPose += badPose;
        s.roll += row->roll;
        s.pitch += row->pitch;
        s.yaw += row->yaw;
        ++s.count;
    }
    nlohmann::json quality = nlohmann::json::object();
    for (const uint32_t id : subjectIds) {
        float score = 0;
        const auto it = sums.find(id);
        if (it != sums.end() && it->second.count > 0) {
            const Sums &s = it->second;
            const float n = static_cast<float>(s.count);
            // Each average is scaled against its reference value from 0: an average yaw of 15
            // against a reference of 30 gives 0.5.
            const float badPose = QualityToScore(s.badPose / n, badPoseQualityRef, 0);
            const float roll = QualityToScore(s.roll / n, poseAngleQualityRef, 0);
            const float pitch = QualityToScore(s.pitch / n, poseAngleQualityRef, 0);
            const float yaw = QualityToScore(s.yaw / n, poseAngleQualityRef, 0);
            VX_LOG_DEBUG("GetSubjectQuality subject_id: {}, badPose: {}, roll: {}, pitch: {}, yaw: {}", id, badPose,
                         roll, pitch, yaw);
            score = std::max({badPose, roll, pitch, yaw});
        }
        // A subject with no counted rows gets 0. A repeated id writes the same key twice with the
        // same score.
        quality[std::to_string(id)] = static_cast<double>(score);
    }
    // Read once so that the response and the log report the same time.
    const int64_t elapsed = ElapsedMs(start);
    response.set(params::pSubjectQuality, std::move(quality));
    response.set(params::pElapsedTimeMs, elapsed);
    VX_LOG_DEBUG("GetSubjectQuality out, time = {} ms", elapsed);
    return ResponseStatus(&response, 200);
}

}  // namespace vexa
}  // namespace qelt
