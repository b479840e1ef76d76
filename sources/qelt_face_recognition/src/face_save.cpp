// Saving faces: search each one, verify good matches, group the unseen into
// new subjects, store everything in one transaction, then update memory from
// what was committed.
#include "qelt/common/logging.h"
#include "qelt/common/service_utils.h"
#include "qelt/vexa/face_op.h"
#include "release_later.h"

#include <algorithm>
#include <chrono>
#include <future>
#include <shared_mutex>
#include <cmath>

namespace qelt {
namespace vexa {

using optiva::FaceVerifyType;

namespace {

constexpr std::size_t kMaxCameraIdChars = 32;
constexpr std::size_t kMaxNameChars = 255;

int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::size_t Utf8Chars(const std::string &text) {
    std::size_t n = 0;
    for (const unsigned char c : text) {
        n += (c & 0xC0) != 0x80;
    }
    return n;
}

// The first value of a face the face table cannot hold, as "<key> <why>".
std::string UnstorableText(const optiva::ObjectIDs &face) {
    const auto check = [](const std::string &text, const char *key, std::size_t limit) -> std::string {
        if (text.find('\0') != std::string::npos) {
            return std::string(key) + " holds a NUL character";
        }
        if (limit && Utf8Chars(text) > limit) {
            return std::string(key) + " is longer than " + std::to_string(limit) + " characters";
        }
        return {};
    };
    // The face table's embed is NOT NULL, and a face without one matches nothing.
    if (face.embed.empty()) {
        return "embedding is missing or empty";
    }
    // Every in-memory database holds 512 finite floats: a row of another
    // kind would be stored, and could be verified later, but never searched.
    if (face.embed.size() != optiva::kEmbeddingSize) {
        return "embedding has " + std::to_string(face.embed.size()) + " values, not " +
               std::to_string(optiva::kEmbeddingSize);
    }
    const auto notFinite =
        std::find_if(face.embed.begin(), face.embed.end(), [](float v) { return !std::isfinite(v); });
    if (notFinite != face.embed.end()) {
        return "embedding value " + std::to_string(notFinite - face.embed.begin()) + " is not a finite number";
    }
    std::string why = check(face.camera_id, "camera_id", kMaxCameraIdChars);
    if (why.empty()) {
        why = check(face.instance_name, "matchedName", kMaxNameChars);
    }
    for (const auto &candidate : face.topk) {
        if (why.empty()) {
            why = check(candidate.name, "topKCandidate", 0);
        }
    }
    return why;
}

int ReportedConfidence(float confidence) {
    const float percent = confidence * 100.0f;
    if (!std::isfinite(percent)) {
        return 0;
    }
    return static_cast<int>(std::lround(std::clamp(percent, 0.0f, 100.0f)));
}

}  // namespace

void FaceOp::RotateUnusedPersonEmbeddings() {
    const int64_t now = NowMs();
    for (auto it = personEmbeddings.begin(); it != personEmbeddings.end();) {
        auto &entries = it->second;
        entries.erase(std::remove_if(entries.begin(), entries.end(),
                                     [&](const EmbeddingWithTimestamp &e) {
                                         return static_cast<uint64_t>(now - e.timestamp) > embeddingRetentionMs;
                                     }),
                      entries.end());
        it = entries.empty() ? personEmbeddings.erase(it) : std::next(it);
    }
}

void FaceOp::DecideSaved(const ObjectList &faces, std::vector<SideHits> &found, bool quiet, ObjectList &seen,
                         ObjectList &unseen) {
    for (std::size_t i = 0; i < faces.size(); ++i) {
        const auto &face = faces[i];
        HitList hits;
        const FaceGroup group = DecideSide(face, found[i], hits);
        if (group == FaceGroup::unseen) {
            unseen.push_back(face);
            continue;
        }
        const auto &h0 = hits.front();
        face->subject_id = static_cast<int32_t>(h0.subject_id);
        face->confidence = h0.top_similarity;
        if (group == FaceGroup::known) {
            face->subject_name = h0.subject_name;
            if (face->subject_name.empty()) {
                if (!quiet) {
                    VX_LOG_WARN("Subject name is empty, use subjId {} as name", h0.subject_id);
                }
                face->subject_name = std::to_string(h0.subject_id);
            }
        } else {
            const auto badPose = face->verifier_score.find(FaceVerifyType::bad_pose);
            const float b = badPose == face->verifier_score.end() ? 0.0f : badPose->second;
            face->is_verified = std::fabs(face->yaw) < maxYaw && std::fabs(face->pitch) < maxPitch &&
                                face->blurness > minBlurness && b < maxBadPoseScore &&
                                h0.top_similarity >= simThresKnown && h0.top_similarity < autoVerifyMaxSim &&
                                h0.coverage >= autoVerifyMinCoverage && h0.num_enrolled_instances < numAutoEnroll;
        }
        seen.push_back(face);
    }
}

FaceOp::SaveLists FaceOp::GuessSaveLists(const ObjectList &faces, std::vector<SideHits> &found) {
    // The save's decisions on copies of its faces; the faces of new
    // subjects have no subject id yet. The same order as the save's lists.
    ObjectList copies;
    for (const auto &face : faces) {
        copies.push_back(std::make_shared<optiva::ObjectIDs>(*face));
    }
    ObjectList seen;
    ObjectList unseen;
    DecideSaved(copies, found, true, seen, unseen);
    for (const auto &face : unseen) {
        face->subject_id = -1;
        face->is_verified = true;
    }
    ObjectList toInsert = seen;
    toInsert.insert(toInsert.end(), unseen.begin(), unseen.end());
    return VerifiedLists(toInsert);
}

FaceOp::SaveLists FaceOp::VerifiedLists(const ObjectList &toInsert) {
    SaveLists lists;
    for (const auto &face : toInsert) {
        if (face->is_verified) {
            (face->is_valid_embed ? lists.valid : lists.invalid).push_back(face);
        }
    }
    return lists;
}

void FaceOp::BuildSaveAhead(uint64_t place, const SaveLists &guessed) {
    std::vector<std::unique_ptr<optiva::AheadBuild>> builds;
    {
        const auto reading = ReadingMemory();
        std::vector<ObjectList> validBefore;
        std::vector<ObjectList> invalidBefore;
        {
            std::lock_guard<std::mutex> guard(decidedLock);
            for (const auto &[number, lists] : decidedSaves) {
                if (number < place) {
                    validBefore.push_back(lists.valid);
                    invalidBefore.push_back(lists.invalid);
                }
            }
        }
        if (!guessed.valid.empty()) {
            builds.push_back(enrollDBManager->PlanBuildAhead(params::kUnknownDBName, validBefore, guessed.valid));
        }
        if (!guessed.invalid.empty()) {
            builds.push_back(
                enrollDBManager->PlanBuildAhead(params::kInvalidUnknownDBName, invalidBefore, guessed.invalid));
        }
    }
    for (const auto &build : builds) {
        if (build) {
            enrollDBManager->BuildAhead(*build);
        }
    }
}

int FaceOp::SaveDataToPsql(const net::HttpRequest &request, net::HttpResponse &response) {
    // The save's place among the changes is where it arrived. What depends
    // on no earlier change (the checks, the parsing, and the search of every
    // shard that no earlier save replaces meanwhile) is done before its turn.
    auto place = ArrivingInLine();
    const auto start = std::chrono::steady_clock::now();
    VX_LOG_DEBUG("SaveDataToPsql in, time = {}", GetCurrentTimeStamp());
    response.setJson(nlohmann::json::object());
    if (!psqlManager) {
        VX_LOG_ERROR("No psql connected");
        return ResponseStatus(&response, 404, "Cannot connecto psql face DB");
    }
    if (!net::IsJsonContentType(request.contentType())) {
        VX_LOG_WARN("application type is not json");
        return ResponseStatus(&response, 400, "application type is not json");
    }
    const nlohmann::json &body = request.json();
    if (body.is_null()) {
        VX_LOG_WARN("bad json format");
        return ResponseStatus(&response, 400, "bad json format");
    }

    InstanceMap instances;
    EmbeddingMap personEmbeddingMap;
    ConvertJsonToFaceInstanceMap(body, instances, personEmbeddingMap);
    if (instances.empty()) {
        VX_LOG_DEBUG("No instances to send, return...");
        return ResponseStatus(&response, 204);
    }
    VX_LOG_DEBUG("Receive {} input instances", instances.size());
    for (const auto &[trackerId, face] : instances) {
        const std::string why = UnstorableText(*face);
        if (!why.empty()) {
            const std::string message = "tracker " + std::to_string(face->tid) + " " + why;
            VX_LOG_WARN("{}", message);
            return ResponseStatus(&response, 400, message.c_str());
        }
    }

    ObjectList faces;
    for (const auto &entry : instances) {
        faces.push_back(entry.second);
    }
    SearchedAhead ahead;
    SaveLists guessed;
    bool behind = false;
    {
        const auto reading = ReadingMemory();
        auto foundAhead = SearchAhead(faces, searchTopK, ahead);
        guessed = GuessSaveLists(faces, foundAhead);
        behind = place.Ahead() > 0;
    }
    // What this save is about to insert, guessed now and known in its turn,
    // for the saves behind it; forgotten when it ends (at its commit, with
    // the shards it replaces).
    {
        std::lock_guard<std::mutex> guard(decidedLock);
        decidedSaves[place.Number()] = guessed;
    }
    place.Publish();
    const auto forgetDecided = [this, ticket = place.Number()] {
        std::lock_guard<std::mutex> guard(decidedLock);
        decidedSaves.erase(ticket);
    };
    struct ForgetAtEnd {
        const decltype(forgetDecided) &forget;
        ~ForgetAtEnd() { forget(); }
    } forgetAtEnd{forgetDecided};
    // Behind other saves, the shards this one would grow are built while it
    // waits, after what the saves ahead of it published; its turn takes
    // each such build whose rows turn out right.
    if (behind && place.WaitUntilAheadPublished()) {
        BuildSaveAhead(place.Number(), guessed);
    }
    place.Wait();
    RotateUnusedPersonEmbeddings();

    ObjectList seen;
    ObjectList unseen;
    auto found = SearchBothSides(faces, searchTopK, &ahead);
    DecideSaved(faces, found, false, seen, unseen);
    VX_LOG_DEBUG("instances: seen = {}, unseen = {}", seen.size(), unseen.size());

    if (!unseen.empty()) {
        std::vector<std::vector<uint32_t>> groups;
        ClusterAnonymousKNN(unseen, groups, nullptr, simThresGroup);
        VX_LOG_DEBUG("cluster {} unseen instances to {} groups", unseen.size(), groups.size());
        std::vector<uint32_t> newIds;
        std::string error;
        if (!psqlManager->GetNewSubjectIds(static_cast<uint32_t>(groups.size()), newIds, &error)) {
            return ResponseStatus(&response, 500, error.c_str());
        }
        for (std::size_t g = 0; g < groups.size(); ++g) {
            VX_LOG_INFO("New subject id: {}", newIds[g]);
            for (const uint32_t member : groups[g]) {
                auto &face = *unseen[member];
                face.subject_id = static_cast<int32_t>(newIds[g]);
                face.is_verified = true;
                VX_LOG_DEBUG("tracker {} => new subject id {}", face.tid, newIds[g]);
            }
        }
    }

    ObjectList toInsert;
    toInsert.reserve(seen.size() + unseen.size());
    for (auto &face : seen) {
        face->confidence = 1.0f / (1.0f + std::exp((face->confidence - confBias) * confSlope));
        toInsert.push_back(face);
    }
    for (auto &face : unseen) {
        face->confidence = defaultConf;
        toInsert.push_back(face);
    }
    const SaveLists decided = VerifiedLists(toInsert);
    const ObjectList &verifiedValid = decided.valid;
    const ObjectList &verifiedInvalid = decided.invalid;
    {
        std::lock_guard<std::mutex> guard(decidedLock);
        decidedSaves[place.Number()] = decided;
    }

    // Memory follows only what was committed, both databases at once. The
    // changed shards are built while readers go on searching (the change
    // mutex keeps every other change out); readers wait only for the swap.
    std::vector<std::unique_ptr<optiva::PreparedInsert>> prepared;
    const auto prepare = [&](bool uniqueIdsAtCommit) {
        const auto reading = ReadingMemory();
        if (!verifiedValid.empty()) {
            prepared.push_back(enrollDBManager->PrepareInsertObjectIDs(params::kUnknownDBName, verifiedValid,
                                                                       uniqueIdsAtCommit));
        }
        if (!verifiedInvalid.empty()) {
            prepared.push_back(enrollDBManager->PrepareInsertObjectIDs(params::kInvalidUnknownDBName,
                                                                       verifiedInvalid, uniqueIdsAtCommit));
        }
    };
    const auto store = [&] {
        const bool ok = psqlManager->InsertReturningSubjects(toInsert);
        VX_LOG_DEBUG("instances insert to psql: {}", toInsert.size());
        return ok;
    };
    // The shards need only the subject ids, which every verified face has
    // by now (else the store gives them): they are built while the store
    // inserts, and take the store's unique ids at the commit.
    const auto subjectKnown = [](const ObjectIDsPtr &face) { return face->subject_id >= 0; };
    const bool subjectsKnown = std::all_of(verifiedValid.begin(), verifiedValid.end(), subjectKnown) &&
                               std::all_of(verifiedInvalid.begin(), verifiedInvalid.end(), subjectKnown);
    std::future<bool> storing;
    if (subjectsKnown) {
        storing = std::async(std::launch::async, store);
        prepare(true);  // should it throw, the future's destructor waits for the insert
    }
    bool stored = false;
    try {
        stored = subjectsKnown ? storing.get() : store();
    } catch (const std::exception &e) {
        VX_LOG_ERROR("Insert failed: {}", e.what());
        return ResponseStatus(&response, 500, "failed to store the faces");
    }
    if (!subjectsKnown) {
        prepare(false);
    }
    if (betweenInsertSteps) {
        betweenInsertSteps();
    }
    bool applied = true;
    {
        const auto memory = CommittingSave();
        for (const auto &insert : prepared) {
            if (!enrollDBManager->CommitInsertObjectIDs(*insert)) {
                applied = false;
            }
        }
        forgetDecided();
    }
    // The replaced shards are freed off the turn; an insert not applied
    // gives back the files it wrote, now, before the next change.
    if (applied) {
        for (auto &insert : prepared) {
            releaseLater->Add(std::move(insert));
        }
    }
    prepared.clear();
    const int64_t now = NowMs();
    nlohmann::json inserted = nlohmann::json::object();
    for (const auto &face : toInsert) {
        const auto subject = static_cast<uint32_t>(face->subject_id);
        const auto entry = personEmbeddingMap.find(static_cast<uint32_t>(face->tid));
        if (entry != personEmbeddingMap.end()) {
            personEmbeddings[ParentOf(subject)].push_back({entry->second, now});
        }
        int64_t reported = face->subject_id;
        if (face->is_valid_embed && face->subject_id >= 0) {
            reported = static_cast<int32_t>(ParentOf(subject));
        }
        inserted[std::to_string(face->tid)] = {{params::kSubjectId, std::max<int64_t>(0, reported)},
                                               {params::kUniqueId, face->uid},
                                               {"confidence", ReportedConfidence(face->confidence)}};
    }
    const int64_t elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    response.set(params::pInsertedInstances, std::move(inserted));
    response.set(params::pDBStatus, stored);
    response.set(params::pElapsedTimeMs, elapsed);
    VX_LOG_DEBUG("SaveDataToPsql out, elapsed time = {} ms", elapsed);
    return ResponseStatus(&response, 200);
}

}  // namespace vexa
}  // namespace qelt
