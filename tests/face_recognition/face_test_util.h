// Embeddings with known similarities for the face service tests, and the
// test's own door into FaceOp's private state.
#pragma once

#include "qelt/vexa/face_op.h"

#include <cmath>
#include <functional>
#include <memory>
#include <vector>

namespace qelt {
namespace vexa {

struct FaceOpInspector {
    // Runs `fn` as a changing request that holds memory throughout, so that
    // a running server sees what the test wrote and the test sees what the
    // server wrote.
    template <typename Fn>
    static auto Locked(FaceOp &f, Fn fn) {
        const auto locks = f.TurnAndMemory();
        return fn();
    }
    static float &SimThresKnown(FaceOp &f) { return f.simThresKnown; }
    static float &SimThresUnknown(FaceOp &f) { return f.simThresUnknown; }
    static float &RecogThresKnown(FaceOp &f) { return f.recogThresKnown; }
    static float &DefaultConf(FaceOp &f) { return f.defaultConf; }
    static auto &PersonEmbeddings(FaceOp &f) { return f.personEmbeddings; }
    static auto &MergeRelationships(FaceOp &f) { return f.mergeRelationships; }
    static auto &PseudoMergeGroups(FaceOp &f) { return f.pseudoMergeGroups; }
    static optiva::EnrollDBManagerSDK &Manager(FaceOp &f) { return *f.enrollDBManager; }
    static FacePsqlManager &Store(FaceOp &f) { return *f.psqlManager; }
    static bool HasRecognizer(FaceOp &f) { return static_cast<bool>(f.recognizer); }
    static void Rotate(FaceOp &f) { f.RotateUnusedPersonEmbeddings(); }
    static std::function<void()> &BetweenInsertSteps(FaceOp &f) { return f.betweenInsertSteps; }
    // The rows a load of `dbName` would insert as one list: read whole and
    // prepared as loading prepares them.
    static bool WholeLoadList(FaceOp &f, const std::string &dbName, std::vector<optiva::ObjectIDsPtr> &rows) {
        const bool selected = f.SelectLoadRows(dbName, *f.psqlManager, rows);
        f.PrepareLoaded(dbName, false, rows);
        return selected;
    }
};

}  // namespace vexa
}  // namespace qelt

namespace face_service_test {

constexpr int kDim = 512;

// The unit vector along axis `a`.
inline std::vector<float> Axis(int a) {
    std::vector<float> v(kDim, 0.0f);
    v[a] = 1.0f;
    return v;
}

// A unit vector whose dot product with Axis(a) is `cosine` (it leans towards Axis(b)),
// so its similarity to Axis(a) is 1 + cosine.
inline std::vector<float> Near(int a, int b, float cosine) {
    std::vector<float> v(kDim, 0.0f);
    v[a] = cosine;
    v[b] = std::sqrt(1.0f - cosine * cosine);
    return v;
}

inline std::shared_ptr<qelt::optiva::ObjectIDs> Face(std::vector<float> embedding) {
    auto f = std::make_shared<qelt::optiva::ObjectIDs>();
    f->embed = std::move(embedding);
    return f;
}

}  // namespace face_service_test
