// Face search: is a face a named subject, an unnamed group, or unseen.
#include "qelt/common/logging.h"
#include "qelt/common/service_utils.h"
#include "qelt/optiva/search_pool.h"
#include "qelt/vexa/face_op.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>

namespace qelt {
namespace vexa {

using optiva::RetrievedSubjectInfo;

namespace {

// Similarities that differ by no more than 1e-6 count as a tie, and the tie goes to the higher
// coverage. For example, 0.8000004 against 0.8 is a tie, so whichever hit has more coverage comes
// first. Otherwise the higher similarity comes first.
bool HitBefore(const RetrievedSubjectInfo &a, const RetrievedSubjectInfo &b) {
    if (std::fabs(a.top_similarity - b.top_similarity) > 1e-6f) {
        return a.top_similarity > b.top_similarity;
    }
    return a.coverage > b.coverage;
}

// Whole milliseconds since start; duration_cast truncates, so 1.9 ms reports 1.
int64_t ElapsedMs(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

// The sort is stable. A hit moves left only while it strictly beats its neighbour, so hits the
// comparison calls equal keep their input order.
void FaceOp::SortHits(HitList &hits) {
    // Near-equal similarities chain, so the order is no strict weak order:
    // insertion sort stays inside the list whatever the comparison says.
    for (std::size_t i = 1; i < hits.size(); ++i) {
        for (std::size_t j = i; j > 0 && HitBefore(hits[j], hits[j - 1]); --j) {
            std::swap(hits[j], hits[j - 1]);
        }
    }
}

namespace {

// One of the four searches of a save or search: a side of valid or of
// invalid embeddings.
struct SideBatch {
    // Points at one of the four database names; the batch never owns it.
    const std::string *db;
    // The known or the unknown similarity threshold, matching the side this batch searches.
    float threshold;
    // Chooses which half of SideHits GatherSides fills: the known half when true, the unknown half
    // when false.
    bool known;
    // Only faces whose is_valid_embed equals this value join the batch.
    bool valid;
    FaceOp::ObjectList faces;
    // Runs parallel to faces: positions[j] is the index in the caller's list of faces[j].
    std::vector<std::size_t> positions;
    // Filled by the search, one list per face of the batch. GatherSides reads it by the same index
    // j as positions.
    std::vector<FaceOp::HitList> hits;
    std::vector<bool> ok;
};

// The order of the four entries is the index b that both searches use for ahead.sides[b], so it
// must not change between SearchAhead and SearchBothSides. Each face goes into exactly two
// batches, one known and one unknown, chosen by its is_valid_embed. For example, faces [valid,
// invalid, valid] give batches 0 and 1 positions {0,2} and batches 2 and 3 positions {1}.
std::array<SideBatch, 4> SideBatches(const FaceOp::ObjectList &faces, float known, float unknown) {
    std::array<SideBatch, 4> batches{{{&params::kKnownDBName, known, true, true, {}, {}, {}, {}},
                                      {&params::kUnknownDBName, unknown, false, true, {}, {}, {}, {}},
                                      {&params::kInvalidKnownDBName, known, true, false, {}, {}, {}, {}},
                                      {&params::kInvalidUnknownDBName, unknown, false, false, {}, {}, {}, {}}}};
    for (auto &batch : batches) {
        for (std::size_t i = 0; i < faces.size(); ++i) {
            if (faces[i]->is_valid_embed == batch.valid) {
                batch.faces.push_back(faces[i]);
                batch.positions.push_back(i);
            }
        }
    }
    return batches;
}

// Each face's hits of the side it was searched on, in the faces' order.
template <typename SideHits>
void GatherSides(std::array<SideBatch, 4> &batches, std::vector<SideHits> &found) {
    // Each face sits in one known and one unknown batch, so each side of found is assigned exactly
    // once. An empty batch has no positions, so its unsearched hits are never read.
    for (auto &batch : batches) {
        for (std::size_t j = 0; j < batch.positions.size(); ++j) {
            SideHits &side = found[batch.positions[j]];
            (batch.known ? side.known : side.unknown) = std::move(batch.hits[j]);
        }
    }
}

}  // namespace

std::vector<FaceOp::SideHits> FaceOp::SearchAhead(const std::vector<ObjectIDsPtr> &faces, uint32_t topK,
                                                  SearchedAhead &ahead) {
    ahead.memoryChanges = memoryChanges;
    std::vector<SideHits> found(faces.size());
    if (!enrollDBManager) {
        return found;
    }
    auto batches = SideBatches(faces, simThresKnown, simThresUnknown);
    // Each task writes only its own batch and its own ahead.sides[b], so the four tasks share no
    // written state.
    optiva::SearchPool::Shared().ParallelFor(batches.size(), [&](std::size_t b) {
        auto &batch = batches[b];
        if (batch.faces.empty()) {
            return;
        }
        enrollDBManager->SearchParts(*batch.db, batch.faces, static_cast<int>(topK), batch.threshold,
                                     ahead.sides[b], batch.hits, batch.ok);
    });
    GatherSides(batches, found);
    return found;
}

// Returns one SideHits per input face, in input order. A null ahead, or one recorded under a
// different memoryChanges, makes every side search from scratch.
std::vector<FaceOp::SideHits> FaceOp::SearchBothSides(const std::vector<ObjectIDsPtr> &faces, uint32_t topK,
                                                      SearchedAhead *ahead) {
    std::vector<SideHits> found(faces.size());
    if (!enrollDBManager) {
        return found;
    }
    // Four searches of many faces: each side of valid and of invalid
    // embeddings. Each is searched shard by shard for all its faces, with the
    // hits a search of each face alone gives; searching only reads.
    auto batches = SideBatches(faces, simThresKnown, simThresUnknown);
    // What was searched ahead holds only while nothing but saves' commits
    // has changed memory.
    const bool reuse = ahead != nullptr && ahead->memoryChanges == memoryChanges;
    // The shards of each search share the same pool, so nesting neither
    // adds threads nor waits for a thread that is itself waiting.
    optiva::SearchPool::Shared().ParallelFor(batches.size(), [&](std::size_t b) {
        auto &batch = batches[b];
        if (batch.faces.empty()) {
            return;
        }
        // Passes the ahead.sides entry that was built for this same batch index.
        if (reuse) {
            enrollDBManager->SearchBySubjects(*batch.db, batch.faces, static_cast<int>(topK), batch.hits, batch.ok,
                                              batch.threshold, ahead->sides[b]);
        } else {
            enrollDBManager->SearchBySubjects(*batch.db, batch.faces, static_cast<int>(topK), batch.hits, batch.ok,
                                              batch.threshold);
        }
    });
    GatherSides(batches, found);
    return found;
}

// A single-face search. hits is written only when the face lands on the known or the unknown side.
FaceOp::FaceGroup FaceOp::SearchFaceDB(const ObjectIDsPtr &face, uint32_t topK, HitList &hits) {
    auto found = SearchBothSides({face}, topK);
    return DecideSide(face, found.front(), hits);
}

// Sorts both sides best first and picks a side. The winner's best hit must also pass a
// similarity-or-coverage floor, or the face counts as unseen. hits is left untouched when the
// result is unseen.
FaceOp::FaceGroup FaceOp::DecideSide(const ObjectIDsPtr &face, SideHits &found, HitList &hits) {
    HitList &known = found.known;
    HitList &unknown = found.unknown;
    SortHits(known);
    SortHits(unknown);
    VX_LOG_DEBUG("{} known, {} unknown subjects retrieved", known.size(), unknown.size());
    if (known.empty() && unknown.empty()) {
        return FaceGroup::unseen;
    }
    // With hits on only one side, that side is the candidate.
    bool unknownSide = known.empty();
    // When both sides have hits and the face has no instance_name, unknown wins if its best
    // similarity is at least 1.1 times known's (0.66 against 0.6 wins). It also wins if it covers
    // at least as much, retrieves more instances and beats simThresKnown. A named face keeps the
    // known side.
    if (!known.empty() && !unknown.empty() && face->instance_name.empty()) {
        const auto &k0 = known.front();
        const auto &u0 = unknown.front();
        unknownSide = u0.top_similarity >= 1.1f * k0.top_similarity ||
                      (u0.coverage >= k0.coverage && u0.num_retrieved_instances > k0.num_retrieved_instances &&
                       u0.top_similarity > simThresKnown);
    }
    if (!unknownSide) {
        const auto &k0 = known.front();
        // A known hit survives either with similarity at least recogThresKnown or with coverage
        // above a quarter. For example, with recogThresKnown 0.6, similarity 0.5 and coverage 0.2
        // is unseen, while coverage 0.3 is known.
        if (k0.top_similarity < recogThresKnown && k0.coverage <= 0.25f) {
            VX_LOG_DEBUG("known subject but coverage too low {} => treat as unseen", k0.coverage);
            return FaceGroup::unseen;
        }
        hits = std::move(known);
        return FaceGroup::known;
    }
    const auto &u0 = unknown.front();
    // The unknown side is held to simThresKnown here, not to recogThresKnown.
    if (u0.top_similarity < simThresKnown && u0.coverage <= 0.25f) {
        VX_LOG_DEBUG("unknown subject but coverage too low {} => treat as unseen", u0.coverage);
        return FaceGroup::unseen;
    }
    hits = std::move(unknown);
    return FaceGroup::unknown;
}

// Checks the content type and JSON, turns the body into instances, then runs one batched search
// over all faces and decides each face's side. Recognised faces are reported under their tid with
// their parent subject. On any failure the response stays an empty JSON object plus the status.
int FaceOp::SearchSubjects(const net::HttpRequest &request, net::HttpResponse &response) {
    const auto start = std::chrono::steady_clock::now();
    VX_LOG_DEBUG("Search Subjects in");
    VX_LOG_DEBUG("SearchSubjects in time = {}", GetCurrentTimeStamp());
    response.setJson(nlohmann::json::object());
    if (!net::IsJsonContentType(request.contentType())) {
        VX_LOG_WARN("application type is not json");
        return ResponseStatus(&response, 400, "application type is not json");
    }
    const nlohmann::json &body = request.json();
    if (body.is_null()) {
        VX_LOG_WARN("bad json format");
        return ResponseStatus(&response, 400, "bad json format");
    }
    try {
        InstanceMap instances;
        EmbeddingMap personEmbeddingMap;
        ConvertJsonToFaceInstanceMap(body, instances, personEmbeddingMap);
        VX_LOG_DEBUG("Receive {} embeddings", instances.size());
        nlohmann::json searched = nlohmann::json::object();
        ObjectList faces;
        // faces follows the map's iteration order, and found[i] belongs to faces[i].
        for (const auto &entry : instances) {
            faces.push_back(entry.second);
        }
        auto found = SearchBothSides(faces, searchTopK);
        for (std::size_t i = 0; i < faces.size(); ++i) {
            const auto &face = faces[i];
            VX_LOG_INFO("Search instance (tracker_id: {}, camera: {})", face->tid, face->camera_id);
            HitList hits;
            const FaceGroup group = DecideSide(face, found[i], hits);
            for (const auto &hit : hits) {
                VX_LOG_INFO("Retrieved subject_id: {}, sim: {}, coverage: {}", hit.subject_id, hit.top_similarity,
                            hit.coverage);
            }
            if (group == FaceGroup::unseen) {
                VX_LOG_WARN("Not found in any group");
                // Unseen faces are left out of searched entirely.
                continue;
            }
            VX_LOG_INFO("Found in {}", group == FaceGroup::known ? "known" : "unknown");
            // Stores the best hit's subject on the instance object itself.
            face->subject_id = static_cast<int32_t>(hits.front().subject_id);
            const int64_t reported = static_cast<int64_t>(ParentOf(static_cast<uint32_t>(face->subject_id)));
            // The parent id is read as int32_t and clamped at 0, so any parent of 2^31 or more is
            // reported as 0.
            searched[std::to_string(face->tid)] = {{params::kSubjectId, std::max<int64_t>(0, static_cast<int32_t>(reported))}};
        }
        response.set(params::pSearchedInstances, std::move(searched));
        // Elapsed time is set only on success.
        response.set(params::pElapsedTimeMs, ElapsedMs(start));
    } catch (const nlohmann::json::exception &e) {
        VX_LOG_ERROR("SearchSubjects invalid json payload: {}", e.what());
        return ResponseStatus(&response, 400, "Invalid json payload");
    } catch (const std::exception &e) {
        VX_LOG_ERROR("SearchSubjects failed: {}", e.what());
        return ResponseStatus(&response, 500);
    }
    VX_LOG_DEBUG("Search Subjects out");
    return ResponseStatus(&response, 200);
}

int FaceOp::MatchPersonEmbeddings(const net::HttpRequest &request, net::HttpResponse &response) {
    VX_LOG_DEBUG("MatchPersonEmbeddings in, time = {}", GetCurrentTimeStamp());
    response.setJson(nlohmann::json::object());
    if (!net::IsJsonContentType(request.contentType())) {
        VX_LOG_WARN("application type is not json");
        return ResponseStatus(&response, 400, "application type is not json");
    }
    // Every request with a JSON content type gets 501; the body is never read.
    return ResponseStatus(&response, 501);
}

// Maps low..high linearly onto 0..1 and clamps outside it, and it needs high above low. For
// example, 15 with high 30 and low 0 gives 0.5.
float FaceOp::QualityToScore(float value, float high, float low) {
    if (value > high) {
        return 1.0f;
    }
    if (value < low) {
        return 0.0f;
    }
    return (value - low) / (high - low);
}

// Scales by 0.575 and caps the result: similarity 1.5 gives 0.8625, and 1.8 gives 1.035, which is
// capped to 0.9867.
float FaceOp::NaiveSimilarityToScore(float similarity) {
    const float t = similarity * 0.5f * 1.15f;
    return t > 0.9867f ? 0.9867f : t;
}

}  // namespace vexa
}  // namespace qelt
