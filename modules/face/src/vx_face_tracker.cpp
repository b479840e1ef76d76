/*
 * Provides the process-wide tracklet id counter and the VxFaceTracker helpers that look up a
 * tracklet, flag tracklets for refresh and clear face-unlock tokens. Each helper walks
 * embedTracklets and then plainTracklets, both keyed by tracklet id.
 */
#include "qelt/optiva/vx_face_tracker.h"

namespace qelt {
namespace optiva {

TrackletIdCounter &ProcessTrackletIds() {
    // A function-local static, built on the first call with thread-safe initialization, so every
    // caller shares one counter.
    static TrackletIdCounter counter;
    return counter;
}

VxFaceTracklet *VxFaceTracker::FindTracklet(int32_t id) {
    // The embed map is searched first, so an id present in both maps resolves to its embed entry;
    // the pointer stays valid until that map entry is erased.
    for (auto *tracklets : {&embedTracklets, &plainTracklets}) {
        const auto found = tracklets->find(id);
        if (found != tracklets->end()) {
            return &found->second;
        }
    }
    return nullptr;
}

void VxFaceTracker::InvalidateAllTracklets() {
    for (auto *tracklets : {&embedTracklets, &plainTracklets}) {
        for (auto &entry : *tracklets) {
            entry.second.refresh = true;
        }
    }
}

// An unknown id changes nothing, and an id present in both maps is flagged in both.
void VxFaceTracker::InvalidateTracklet(int32_t id) {
    for (auto *tracklets : {&embedTracklets, &plainTracklets}) {
        const auto found = tracklets->find(id);
        if (found != tracklets->end()) {
            found->second.refresh = true;
        }
    }
}

void VxFaceTracker::ClearTrackletTokens() {
    for (auto *tracklets : {&embedTracklets, &plainTracklets}) {
        for (auto &entry : *tracklets) {
            // Faces without an identity record are skipped; any other object sharing the same
            // record also sees the cleared token and the similarity of 0.
            if (const auto &identity = entry.second.faceObject.identity) {
                identity->access_face_token.clear();
                identity->access_similarity = 0.0f;
            }
        }
    }
}

}  // namespace optiva
}  // namespace qelt
