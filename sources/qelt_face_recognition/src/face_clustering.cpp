// Grouping of face instances by embedding similarity, without an enrolment
// database. Only full 512-value embeddings of finite values take part.
#include "face_changes.h"

#include "qelt/common/logging.h"
#include "qelt/vexa/face_op.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

namespace qelt {
namespace vexa {

namespace {

// The loops below read exactly this many elements, so it must equal the embedding length that
// Holdable accepts.
constexpr std::size_t kEmbeddingSize = 512;

bool Clusterable(const optiva::ObjectIDs &face) { return changes::Holdable(face); }

// One plus the dot product, summed in float; two orthogonal embeddings score 1.
float GroupSimilarity(const std::vector<float> &a, const std::vector<float> &b) {
    float s = 1.0f;
    for (std::size_t k = 0; k < kEmbeddingSize; ++k) {
        s += a[k] * b[k];
    }
    return s;
}

// The same score summed in double and rounded once, so near a threshold it can land on the other
// side of it than GroupSimilarity does.
float GroupSimilarityDouble(const std::vector<float> &a, const std::vector<float> &b) {
    double s = 1.0;
    for (std::size_t k = 0; k < kEmbeddingSize; ++k) {
        s += static_cast<double>(a[k]) * static_cast<double>(b[k]);
    }
    return static_cast<float>(s);
}

}  // namespace

// Makes one pass in input order: each holdable instance joins the group whose running centroid
// scores highest above threshold, or opens a new one after any groups already listed. An
// unclusterable instance joins no group, keeps its bestSimilarities entry and makes the result
// false.
bool FaceOp::ClusterAnonymousKNN(const ObjectList &instances, std::vector<std::vector<uint32_t>> &groups,
                                 std::vector<float> *bestSimilarities, float threshold) {
    if (instances.empty()) {
        return true;
    }
    if (bestSimilarities) {
        bestSimilarities->resize(instances.size(), 0.0f);
    }
    bool allClustered = true;
    std::vector<std::vector<float>> centroids;
    for (std::size_t i = 0; i < instances.size(); ++i) {
        const auto &face = *instances[i];
        if (!Clusterable(face)) {
            if (face.embed.empty()) {
                VX_LOG_ERROR("Empty embedding vector at index {}", i);
            } else {
                VX_LOG_ERROR("Inconsistent embedding dimensions at index {}", i);
            }
            allClustered = false;
            continue;
        }
        // A score equal to threshold does not join, and an instance that opens a group records
        // threshold itself as its best.
        float best = threshold;
        std::size_t chosen = centroids.size();
        for (std::size_t g = 0; g < centroids.size(); ++g) {
            const float s = GroupSimilarity(face.embed, centroids[g]);
            if (s > best) {
                best = s;
                chosen = g;
            }
        }
        if (bestSimilarities) {
            (*bestSimilarities)[i] = best;
        }
        if (chosen == centroids.size()) {
            groups.push_back({static_cast<uint32_t>(i)});
            centroids.push_back(face.embed);
            continue;
        }
        // The group list may hold groups from before; ours start at its old end.
        auto &group = groups[groups.size() - centroids.size() + chosen];
        // With 2 groups there before and 3 of ours, groups has 5 entries, so our group 1 sits at 5
        // - 3 + 1 = 3.
        group.push_back(static_cast<uint32_t>(i));
        const float m = static_cast<float>(group.size());
        auto &c = centroids[chosen];
        for (std::size_t k = 0; k < kEmbeddingSize; ++k) {
            // Running mean of the members: when a third face joins, the centroid becomes (2c + e)
            // / 3, and it is not renormalised.
            c[k] = ((m - 1.0f) * c[k] + face.embed[k]) / m;
        }
    }
    return allClustered;
}

// Each unassigned instance seeds a group and takes every later unassigned holdable instance
// scoring above threshold against the seed alone, not against the group. An unclusterable instance
// gets a group of its own, and the result is always true.
bool FaceOp::ClusterAnonymous(const ObjectList &instances, std::vector<std::vector<uint32_t>> &groups,
                              float threshold) {
    std::vector<bool> assigned(instances.size(), false);
    for (std::size_t i = 0; i < instances.size(); ++i) {
        if (assigned[i]) {
            continue;
        }
        assigned[i] = true;
        std::vector<uint32_t> group{static_cast<uint32_t>(i)};
        // An instance without a full embedding is kept apart in a group of its own.
        if (Clusterable(*instances[i])) {
            for (std::size_t j = i + 1; j < instances.size(); ++j) {
                if (!assigned[j] && Clusterable(*instances[j]) &&
                    GroupSimilarityDouble(instances[i]->embed, instances[j]->embed) > threshold) {
                    group.push_back(static_cast<uint32_t>(j));
                    assigned[j] = true;
                }
            }
        }
        groups.push_back(std::move(group));
    }
    return true;
}

// Ranks instances by average score against the other holdable ones, with ties kept in input order,
// and appends to both lists without clearing them. While pivots starts empty, the top instance is
// always a pivot. Later ones join it only within the first 39 ranks and above threshold, so pivots
// are a prefix of the ranking.
bool FaceOp::ChoosePivots(const ObjectList &instances, ObjectList &pivots, ObjectList &others, float threshold) {
    const std::size_t n = instances.size();
    if (n == 0) {
        return true;
    }
    // Per-instance sums instead of an n x n matrix.
    std::vector<uint32_t> valid;
    for (std::size_t i = 0; i < n; ++i) {
        if (Clusterable(*instances[i])) {
            valid.push_back(static_cast<uint32_t>(i));
        }
    }
    std::vector<double> sums(n, 0.0);
    // Each pair is scored once and added to both sums: n(n-1)/2 scores for n holdable instances.
    for (std::size_t a = 0; a < valid.size(); ++a) {
        for (std::size_t b = a + 1; b < valid.size(); ++b) {
            const float s = GroupSimilarity(instances[valid[a]]->embed, instances[valid[b]]->embed);
            sums[valid[a]] += s;
            sums[valid[b]] += s;
        }
    }
    // Instances without a full embedding rank last.
    std::vector<float> average(n, -std::numeric_limits<float>::infinity());
    // With fewer than two holdable instances every average stays minus infinity, so the stable
    // sort keeps input order and only index 0 can become a pivot.
    if (valid.size() > 1) {
        for (const uint32_t i : valid) {
            average[i] = static_cast<float>(sums[i] / static_cast<double>(valid.size() - 1));
        }
    }
    std::vector<uint32_t> ranking(n);
    std::iota(ranking.begin(), ranking.end(), 0u);
    std::stable_sort(ranking.begin(), ranking.end(),
                     [&](uint32_t a, uint32_t b) { return average[a] > average[b]; });
    for (std::size_t p = 0; p < n; ++p) {
        const uint32_t i = ranking[p];
        if (pivots.empty() || (p + 1 <= 39 && average[i] > threshold)) {
            pivots.push_back(instances[i]);
        } else {
            others.push_back(instances[i]);
        }
    }
    return true;
}

}  // namespace vexa
}  // namespace qelt
