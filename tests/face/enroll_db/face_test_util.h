// Embeddings with known similarities for the enrolment-database tests.
#pragma once

#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "qelt/optiva/enroll_db.h"

namespace face_test {

using qelt::optiva::kEmbeddingSize;
using qelt::optiva::ObjectIDs;

// Unit vector along axis i.
inline std::vector<float> Axis(uint32_t i) {
    std::vector<float> v(kEmbeddingSize, 0.0f);
    v[i % kEmbeddingSize] = 1.0f;
    return v;
}

// Unit vector whose dot product with Axis(i) is `dot` (it leans towards
// Axis(j) for the rest).
inline std::vector<float> Towards(uint32_t i, uint32_t j, float dot) {
    std::vector<float> v(kEmbeddingSize, 0.0f);
    v[i] = dot;
    v[j] = std::sqrt(1.0f - dot * dot);
    return v;
}

inline std::vector<float> RandomUnit(std::mt19937 &rng) {
    std::normal_distribution<float> normal;
    std::vector<float> v(kEmbeddingSize);
    float norm = 0.0f;
    for (float &x : v) {
        x = normal(rng);
        norm += x * x;
    }
    norm = std::sqrt(norm);
    for (float &x : v) {
        x /= norm;
    }
    return v;
}

// A unit vector near `centre`: centre plus noise of the given size.
inline std::vector<float> Near(const std::vector<float> &centre, float noise, std::mt19937 &rng) {
    std::normal_distribution<float> normal(0.0f, noise / std::sqrt(static_cast<float>(kEmbeddingSize)));
    std::vector<float> v(centre);
    float norm = 0.0f;
    for (float &x : v) {
        x += normal(rng);
        norm += x * x;
    }
    norm = std::sqrt(norm);
    for (float &x : v) {
        x /= norm;
    }
    return v;
}

inline std::shared_ptr<ObjectIDs> Face(uint64_t uid, int32_t subjectId, const std::string &subjectName,
                                       std::vector<float> embed, bool verified = false) {
    auto face = std::make_shared<ObjectIDs>();
    face->uid = uid;
    face->subject_id = subjectId;
    face->subject_name = subjectName;
    face->embed = std::move(embed);
    face->is_verified = verified;
    return face;
}

inline std::shared_ptr<ObjectIDs> Query(std::vector<float> embed) { return Face(0, -1, "", std::move(embed)); }

}  // namespace face_test
