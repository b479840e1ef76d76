// Database matching: loading the face and access databases, and turning a
// subject search with one embedding into an identity or an access token.
#include <filesystem>

#include "qelt/common/logging.h"
#include "vx_face_recognizer.h"

namespace qelt {
namespace optiva {

namespace {

// Hits at or below this coverage are kept only if their similarity reaches the threshold.
// MatchFaceInDB also accepts a best match at or above this coverage.
constexpr float kMinAcceptedCoverage = 0.25f;
constexpr float kCoverageWeight = 0.4f;
// Each retrieved instance adds 1/5 to the score, capped at 0.2, so three or more instances earn
// the full bonus.
constexpr float kRetrievedBonusStep = 5.0f;
constexpr float kRetrievedBonusMax = 0.2f;

// Warning texts passed to LoadInto, one for each way a load can end.
struct LoadTexts {
    const char *notProvided;
    const char *notValid;
    const char *empty;
    const char *loaded;
};

// Loads `dbDir` into `db`; a failed or empty load leaves it reset.
bool LoadInto(std::unique_ptr<EnrollDB> &db, const std::string &dbDir, const LoadTexts &texts) {
    std::error_code ec;
    // The error_code overload does not throw. A missing directory is only warned about, and LoadDB
    // is still attempted.
    if (!std::filesystem::is_directory(dbDir, ec)) {
        VX_LOG_WARN("{}", texts.notProvided);
    }
    if (!db) {
        db = std::make_unique<EnrollDB>();
    }
    if (!db->LoadDB(dbDir)) {
        db->Reset();
        VX_LOG_WARN("{}", texts.notValid);
        return false;
    }
    if (db->GetInstanceCount() == 0) {
        db->Reset();
        VX_LOG_WARN("{}", texts.empty);
        return false;
    }
    return true;
}

}  // namespace

// Returns the hit with the highest score, where score = 0.4·coverage + min(instances/5, 0.2) + top
// similarity. For example, coverage 0.5, 3 instances and similarity 0.8 give 0.2 + 0.2 + 0.8 =
// 1.2. Ties keep the earlier hit. An empty list, or every score at or below 0, gives nullopt.
std::optional<RetrievedSubjectInfo> SelectBestMatch(const std::vector<RetrievedSubjectInfo> &hits, float threshold) {
    std::optional<RetrievedSubjectInfo> best;
    float bestScore = 0.0f;
    for (const RetrievedSubjectInfo &hit : hits) {
        // A hit is skipped only when both its coverage and its similarity are too low.
        if (hit.coverage <= kMinAcceptedCoverage && hit.top_similarity < threshold) {
            continue;
        }
        const float score = kCoverageWeight * hit.coverage +
                            std::min(static_cast<float>(hit.num_retrieved_instances) / kRetrievedBonusStep,
                                     kRetrievedBonusMax) +
                            hit.top_similarity;
        if (score > bestScore) {
            bestScore = score;
            best = hit;
        }
    }
    return best;
}

bool VxFaceRecognizer::LoadFaceDB(const std::string &dbDir) {
    static const LoadTexts texts{"No face db provided, disable db search in ProcessFaceRoI.",
                                 "No valid face db provided, disable db search in ProcessFaceRoI.",
                                 "The face db is empty, disable db search in ProcessFaceRoI.", nullptr};
    if (!LoadInto(faceDB, dbDir, texts)) {
        return false;
    }
    const uint32_t count = faceDB->GetInstanceCount();
    // A positive top-K larger than the instance count is lowered to that count. For example, a
    // top-K of 10 with 4 instances becomes 4. A top-K of 0 or less is left alone.
    if (searchTopK > 0 && count < static_cast<uint32_t>(searchTopK)) {
        searchTopK = static_cast<int32_t>(count);
        VX_LOG_WARN("due to face db contains {}, reduce topK to {}", count, searchTopK);
    }
    VX_LOG_INFO("Load face db from {}", dbDir);
    return true;
}

bool VxFaceRecognizer::LoadAccessDB(const std::string &dbDir) {
    static const LoadTexts texts{"No access db provided, disable db search in ProcessFaceUnlock.",
                                 "No valid access db provided, disable db search in ProcessFaceUnlock.",
                                 "The access db is empty, disable db search in ProcessFaceUnlock.", nullptr};
    if (!LoadInto(accessDB, dbDir, texts)) {
        return false;
    }
    // Access subject names are tokens, so the database is told to treat them as secret.
    accessDB->SetSubjectNamesSecret(true);
    VX_LOG_INFO("Load access db from {}", dbDir);
    return true;
}

// Searches with `recognitionThreshold` and writes the result into the identity record. A best hit
// is accepted when its coverage is at least 0.25 or its similarity exceeds
// `recognitionAcceptSimilarity`. `topk` is rebuilt from every hit in search order.
void VxFaceRecognizer::MatchFaceInDB(VxObject &object) {
    if (!faceDB || !object.identity || searchTopK <= 0) {
        return;
    }
    std::vector<RetrievedSubjectInfo> hits;
    faceDB->SearchSubjects(object.identity, static_cast<uint32_t>(searchTopK), hits, recognitionThreshold);
    if (hits.empty()) {
        return;
    }
    ObjectIDs &record = *object.identity;
    const std::optional<RetrievedSubjectInfo> best = SelectBestMatch(hits, recognitionThreshold);
    if (best && (best->coverage >= kMinAcceptedCoverage || best->top_similarity > recognitionAcceptSimilarity)) {
        record.subject_id = static_cast<int32_t>(best->subject_id);
        record.subject_name = best->subject_name;
        record.match_similarity = best->top_similarity;
        VX_LOG_DEBUG("Selected best match: subj_id={}, name={}, coverage={:.3f}, similarity={:.3f}", best->subject_id,
                     best->subject_name, best->coverage, best->top_similarity);
    } else {
        // When no hit is accepted, `subject_id` and `subject_name` keep their previous values, and
        // only the similarity of the first hit is recorded.
        record.match_similarity = hits.front().top_similarity;
    }
    record.topk.clear();
    for (const RetrievedSubjectInfo &hit : hits) {
        record.topk.emplace_back(hit.subject_name, hit.top_similarity, std::vector<cv::Point2f>{}, 1, 1.0f, 0);
    }
}

// Unlike MatchFaceInDB, any best hit returned by SelectBestMatch is taken, with no further
// acceptance test.
void VxFaceRecognizer::MatchFaceInAccessDB(VxObject &object) {
    if (!accessDB || !object.identity || searchTopK <= 0) {
        return;
    }
    std::vector<RetrievedSubjectInfo> hits;
    accessDB->SearchSubjects(object.identity, static_cast<uint32_t>(searchTopK), hits, accessRecognitionThreshold);
    if (hits.empty()) {
        return;
    }
    const std::optional<RetrievedSubjectInfo> best = SelectBestMatch(hits, accessRecognitionThreshold);
    if (!best) {
        return;
    }
    object.identity->access_face_token = best->subject_name;
    object.identity->access_similarity = best->top_similarity;
    // The token is a credential: only its tail goes to the log.
    VX_LOG_DEBUG("Access DB - Selected best match: subj_id={}, accessFaceToken={}, coverage={:.3f}, similarity={:.3f}",
                 best->subject_id, MaskAccessToken(best->subject_name), best->coverage, best->top_similarity);
}

}  // namespace optiva
}  // namespace qelt
