// Face unlock: the most prominent face of a frame is checked for liveness
// (face crop, a wider context crop and attack objects overlapping it),
// embedded, matched against the access database and tracked; the caller gets
// back the tracked faces held for bonafide and, once per new track, a
// 360x360 NV12 picture of the face.
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "qelt/common/logging.h"
#include "qelt/optiva/face_rect_ops.h"
#include "qelt/optiva/object_detector.h"
#include "vx_face_recognizer.h"

namespace qelt {
namespace optiva {

namespace {

// The face box is widened by this factor about its centre to make the crop used for pose, face
// liveness, landmarks and alignment.
constexpr float kCropScale = 1.5f;
// The context crop scale is (fasEnlargeCounter mod kContextScaleSteps) + kContextScaleBase, so 3
// through 8. Each live decision adds kContextScaleStep to the counter: for example, counter 4 goes
// to 6, wraps to 0 and gives scale 3 on the next face.
constexpr int kContextScaleBase = 3;
constexpr int kContextScaleSteps = 6;
constexpr int kContextScaleStep = 2;
// A face that the face model scores as live is still turned to spoof when the context model scores
// above this.
constexpr float kContextLiveScore = 0.999f;
// An attack object counts only with confidence above 0.85 and an intersection covering more than
// 0.4 of the face rectangle's area.
constexpr float kAttackMinConfidence = 0.85f;
constexpr float kAttackMinOverlap = 0.4f;
// The capture picture is always this square size, whatever the crop's aspect ratio.
constexpr int kCaptureSide = 360;
// Only the first five landmarks feed the alignment; a face with fewer is not embedded.
constexpr size_t kAlignmentPoints = 5;
const PoseTriple kUnlockPoseLimits{30.0f, 15.0f, 30.0f};  // pitch, roll, yaw

// Each field is truncated toward zero, not rounded, so 10.9 becomes 10 and -0.5 becomes 0.
cv::Rect TruncateRect(const cv::Rect2f &r) {
    return cv::Rect(static_cast<int>(r.x), static_cast<int>(r.y), static_cast<int>(r.width),
                    static_cast<int>(r.height));
}

// Mirrors back and scales a truncated detection box into frame pixels,
// truncating each product.
cv::Rect FrameRectOf(const cv::Rect2f &box, bool flipHorizontal, bool flipVertical, int detW, int detH, float scaleX,
                     float scaleY) {
    // Truncation comes before mirroring and scaling. For example, x=10.7 and width=20.6 with detW
    // 100 and a horizontal flip give x=100-(10+20)=70; scaleX 2.0 then gives x=140 and width=40.
    cv::Rect r = TruncateRect(box);
    if (flipVertical) {
        r.y = detH - (r.y + r.height);
    }
    if (flipHorizontal) {
        r.x = detW - (r.x + r.width);
    }
    return cv::Rect(static_cast<int>(static_cast<float>(r.x) * scaleX), static_cast<int>(static_cast<float>(r.y) * scaleY),
                    static_cast<int>(static_cast<float>(r.width) * scaleX),
                    static_cast<int>(static_cast<float>(r.height) * scaleY));
}

// The record is created on first use and held by pointer. Copies of the object made afterwards,
// such as `located` below, write model results into the same record.
ObjectIDs &RecordOf(VxObject &object) {
    if (!object.identity) {
        object.identity = std::make_shared<ObjectIDs>();
    }
    return *object.identity;
}

// Every model receives the image as an RGB buffer with its columns and rows, and writes its
// results into the object.
void RunOn(AttrModel &model, const cv::Mat &rgb, VxObject &object) {
    model.Process(rgb.data, rgb.cols, rgb.rows, FrameColorFormat::rgb, object);
}

}  // namespace

void VxFaceRecognizer::ProcessFaceUnlock(const uint8_t *frame, uint64_t, int width, int height, int stride,
                                         float scaleX, float scaleY, const uint8_t *detectionFrame,
                                         int detectionWidth, int detectionHeight, uint64_t, bool flipHorizontal,
                                         bool flipVertical, FrameColorFormat colorFormat, uint64_t nowMs,
                                         std::vector<VxObject> &objects) {
    // The early returns leave the caller's list untouched, and they come before the format check.
    // An unsupported format therefore goes unreported when there are no faces.
    if (objects.empty()) {
        VX_LOG_DEBUG("Skip ProcessFaceUnlock due to empty objectList");
        return;
    }
    const auto faceCount = std::count_if(objects.begin(), objects.end(),
                                         [](const VxObject &o) { return o.type == VxObjectType::face; });
    if (faceCount == 0) {
        VX_LOG_DEBUG("Skip ProcessFaceUnlock due to no face objects");
        return;
    }
    if (colorFormat != FrameColorFormat::rgb && colorFormat != FrameColorFormat::nv12) {
        VX_LOG_ERROR("Only support YUV / RGB input");
        throw std::runtime_error("Assertion error.");
    }
    const bool isNv12 = colorFormat == FrameColorFormat::nv12;
    // For NV12, a stride of 0 means rows are exactly width bytes. For RGB the stride is ignored
    // and rows are taken as packed, width*3 bytes each.
    const int rowStep = isNv12 ? (stride == 0 ? width : stride) : width * 3;
    const bool badScale = !(std::isfinite(scaleX) && std::isfinite(scaleY) && scaleX > 0.0f && scaleY > 0.0f);
    // This is the detection image size implied by the frame and the scales; for example, width
    // 1920 with scaleX 3.0 gives 640. It drives mirroring, selection and tracking, while
    // detectionWidth and detectionHeight drive the relative face size and the attack detector.
    const int detW = badScale ? 0 : static_cast<int>(static_cast<float>(width) / scaleX);
    const int detH = badScale ? 0 : static_cast<int>(static_cast<float>(height) / scaleY);
    // NV12 needs even dimensions because its chroma plane is sampled in 2x2 blocks.
    if (badScale || frame == nullptr || width <= 0 || height <= 0 || detW <= 0 || detH <= 0 ||
        detectionWidth <= 0 || detectionHeight <= 0 ||
        (isNv12 && (width % 2 != 0 || height % 2 != 0 || rowStep < width))) {
        VX_LOG_ERROR("Invalid frame: {}x{}, stride {}, scales {}, {}, detection image {}x{}", width, height, stride,
                     scaleX, scaleY, detectionWidth, detectionHeight);
        throw std::runtime_error("Assertion error.");
    }

    // The caller's list changes only when the whole frame went through.
    std::vector<VxObject> work = objects;
    std::vector<VxObject> selected;
    SelectBoxes(1, work, false, false, selected, detW, detH);
    VX_LOG_DEBUG("ObjectLists with {} => {} faces selected from {}", work.size(), selected.size(), faceCount);

    std::vector<VxObject> attackObjects;
    // Attack objects are sought only when a face was selected, anti-spoofing is on, a detector
    // exists and a detection image was given. Otherwise the list stays empty and no face fails the
    // overlap test.
    if (!selected.empty() && enableAntiSpoofing && attackDetector && detectionFrame != nullptr) {
        attackDetector->Process(detectionFrame, detectionWidth, detectionHeight, colorFormat, attackObjects);
        // The detector saw the detection image: bring its boxes into the frame
        // exactly as the face boxes, mirroring included.
        for (VxObject &attack : attackObjects) {
            const cv::Rect r = FrameRectOf(attack.box, flipHorizontal, flipVertical, detW, detH, scaleX, scaleY);
            attack.box = cv::Rect2f(static_cast<float>(r.x), static_cast<float>(r.y), static_cast<float>(r.width),
                                    static_cast<float>(r.height));
        }
    }

    // The Mat headers below take a non-const pointer but wrap the caller's buffer without copying
    // it.
    auto *data = const_cast<uint8_t *>(frame);
    const cv::Rect2f frameBounds(0.0f, 0.0f, static_cast<float>(width), static_cast<float>(height));
    cv::Mat latestCrop;
    for (VxObject &face : selected) {
        VX_LOG_DEBUG("Face Confidence {}", face.confidence);
        // The float box is mirrored in detection coordinates and then scaled into frame pixels.
        cv::Rect2f box = face.box;
        if (flipVertical) {
            FlipRectVertical(box, static_cast<float>(detH));
        }
        if (flipHorizontal) {
            FlipRectHorizontal(box, static_cast<float>(detW));
        }
        ScaleRect(box, scaleX, scaleY);

        // Relative size uses the unmirrored detection box against the detection image size. For
        // example, a 64-pixel-wide face in a 640-wide image gives 0.1.
        const float relW = face.box.width / static_cast<float>(detectionWidth);
        const float relH = face.box.height / static_cast<float>(detectionHeight);
        if (relW < faceUnlockMinFaceRatio || relH < faceUnlockMinFaceRatio) {
            VX_LOG_DEBUG("Skip small face ({}x{}) for face unlock", relW, relH);
            continue;
        }
        // Going through uint32_t keeps the result in 0..5 even if the counter has gone negative.
        fasEnlargeCounter = static_cast<int32_t>(static_cast<uint32_t>(fasEnlargeCounter) % kContextScaleSteps);
        const int enlarge = fasEnlargeCounter + kContextScaleBase;
        VX_LOG_DEBUG("FAS enlarge scale: {}", enlarge);

        // The context box is enlarged, then clipped to the frame. A face lying wholly outside the
        // frame leaves it empty and the face is skipped.
        cv::Rect2f contextBox = box;
        ScaleRectAboutCenter(contextBox, static_cast<float>(enlarge), static_cast<float>(enlarge));
        contextBox &= frameBounds;
        if (!(contextBox.width > 0.0f && contextBox.height > 0.0f)) {
            VX_LOG_DEBUG("Skip empty ROI");
            continue;
        }
        cv::Rect2f cropBox = box;
        ScaleRectAboutCenter(cropBox, kCropScale, kCropScale);
        cropBox &= frameBounds;
        if (!(cropBox.width > 0.0f && cropBox.height > 0.0f)) {
            VX_LOG_DEBUG("Skip empty ROI");
            continue;
        }
        // After truncation the crop rectangle's origin is the offset used to move frame
        // coordinates into faceCrop coordinates.
        cv::Rect cropRect = TruncateRect(cropBox);
        cv::Rect contextRect = TruncateRect(contextBox);

        cv::Mat faceCrop;
        cv::Mat contextCrop;
        if (isNv12) {
            // The view holds the full Y plane followed by the interleaved UV plane of half height,
            // both with the same row step.
            const cv::Mat yuv(height * 3 / 2, width, CV_8UC1, data, static_cast<size_t>(rowStep));
            cv::Mat nv12;
            CropNV12(yuv, nv12, cv::Size(width, height), cropRect);
            if (!nv12.empty() && !cropRect.empty()) {
                cv::cvtColor(nv12, faceCrop, cv::COLOR_YUV2RGB_NV12);
            }
            // In NV12 the context crop is cut only with anti-spoofing on; in RGB it is always cut.
            if (enableAntiSpoofing) {
                cv::Mat contextNv12;
                CropNV12(yuv, contextNv12, cv::Size(width, height), contextRect);
                if (!contextNv12.empty() && !contextRect.empty()) {
                    cv::cvtColor(contextNv12, contextCrop, cv::COLOR_YUV2RGB_NV12);
                }
            }
        } else {
            const cv::Mat rgb(height, width, CV_8UC3, data, static_cast<size_t>(rowStep));
            // The truncated rectangles are clipped to the frame again before the RGB sub-images
            // are cloned.
            faceCrop = rgb(cropRect & cv::Rect(0, 0, width, height)).clone();
            contextCrop = rgb(contextRect & cv::Rect(0, 0, width, height)).clone();
        }
        if (faceCrop.empty()) {
            VX_LOG_DEBUG("Skip empty ROI");
            continue;
        }
        // latestCrop keeps the crop of the last face that got this far; it is the source of the
        // capture picture.
        FlipImage(faceCrop, flipHorizontal, flipVertical);
        latestCrop = faceCrop;

        // This uses the same integer mapping as the attack boxes, so their overlap with the face
        // is measured in one frame of reference.
        const cv::Rect faceRect = FrameRectOf(face.box, flipHorizontal, flipVertical, detW, detH, scaleX, scaleY);
        // The frame rectangle is shifted into crop coordinates and clipped to the crop, so it can
        // be cut from faceCrop.
        const cv::Rect inCrop = cv::Rect(faceRect.x - cropRect.x, faceRect.y - cropRect.y, faceRect.width,
                                         faceRect.height) &
                                cv::Rect(0, 0, faceCrop.cols, faceCrop.rows);
        if (inCrop.empty()) {
            VX_LOG_WARN("Skip empty RoI in box");
            continue;
        }
        const cv::Mat faceImage = faceCrop(inCrop).clone();
        if (faceImage.empty()) {
            VX_LOG_WARN("Skip empty cropBoxImg");
            continue;
        }
        // The pose check runs only when a pose model is loaded; a head beyond the pitch, roll or
        // yaw limits is not judged or embedded.
        if (poseModel) {
            RunOn(*poseModel, faceCrop, face);
            if (IsInvalidPose(face, kUnlockPoseLimits)) {
                VX_LOG_DEBUG("Skip recognition due to large head pose");
                continue;
            }
        }
        // Liveness is decided before recognition, and a face judged spoof still goes on to be
        // embedded and matched.
        DecideFaceLiveness(face, faceCrop, contextCrop, faceRect, relW, relH, attackObjects);

        if (!landmarkModel || !extractorModel) {
            VX_LOG_WARN("Skip recognition: no {} model", landmarkModel ? "extractor" : "landmark");
            continue;
        }
        // The landmark model maps its points through the box it is given:
        // that box is the part of the face rectangle actually cut.
        VxObject located = face;
        located.box = cv::Rect2f(static_cast<float>(inCrop.x + cropRect.x), static_cast<float>(inCrop.y + cropRect.y),
                                 static_cast<float>(inCrop.width), static_cast<float>(inCrop.height));
        // The landmarks land in the record shared with `face`, which is why they are read back
        // through `face`.
        RunOn(*landmarkModel, faceImage, located);
        const std::vector<cv::Point2f> &landmarks = RecordOf(face).landmarks;
        if (landmarks.size() < kAlignmentPoints) {
            VX_LOG_WARN("Skip recognition: {} landmarks", landmarks.size());
            continue;
        }
        // The landmarks come back in frame coordinates; subtracting the crop origin puts them into
        // faceCrop, the image being aligned.
        std::vector<cv::Point2f> points(landmarks.begin(), landmarks.begin() + kAlignmentPoints);
        for (cv::Point2f &p : points) {
            p -= cv::Point2f(static_cast<float>(cropRect.x), static_cast<float>(cropRect.y));
        }
        cv::Mat aligned;
        // The face is warped so the five points meet the extractor's reference anchor, at the
        // extractor's input size.
        AlignFace(faceCrop, aligned, points, extractorModel->GetRefAnchor(), extractorModel->GetInferSize());
        if (aligned.empty()) {
            VX_LOG_WARN("Skip recognition: empty alignedBoxImg");
            continue;
        }
        RunOn(*extractorModel, aligned, face);
        // Matching runs only against a database that holds instances and is consolidated.
        if (accessDB && accessDB->GetInstanceCount() > 0 && accessDB->IsConsolidated()) {
            MatchFaceInAccessDB(face);
        }
        if (faceDB && faceDB->GetInstanceCount() > 0 && faceDB->IsConsolidated()) {
            MatchFaceInDB(face);
        }
    }

    // Faces skipped at any step above carry no embedding and are dropped here, so the tracker sees
    // only embedded faces.
    selected.erase(std::remove_if(selected.begin(), selected.end(),
                                  [](const VxObject &f) { return !f.identity || f.identity->embed.empty(); }),
                   selected.end());
    for (VxObject &face : selected) {
        face.validEmbedding = true;
    }
    std::vector<VxObject> persons;
    for (const VxObject &object : work) {
        if (object.type == VxObjectType::person) {
            persons.push_back(object);
        }
    }
    std::vector<VxObject> tracked;
    // Tracking uses detection image sizes and the caller's timestamp, together with the person
    // boxes from the same frame.
    tracker.Process(selected, persons, detW, detH, nowMs, tracked);

    // The pending flag is reset each frame, so a picture not fetched before the next call is
    // offered again only if a new track is captured.
    fasTargetPending = false;
    for (const VxObject &face : tracked) {
        // A picture is made only when a tracked face's ID differs from the last captured one, so
        // each new track yields one capture.
        if (static_cast<int32_t>(face.trackerID) != faceUnlockTrackerId && !latestCrop.empty()) {
            cv::Mat picture;
            // The crop is stretched to 360x360 and turned to BGR for the NV12 conversion; the
            // returned picture size is not used.
            cv::resize(latestCrop, picture, cv::Size(kCaptureSide, kCaptureSide), 0, 0, cv::INTER_LINEAR);
            cv::cvtColor(picture, picture, cv::COLOR_RGB2BGR);
            int pictureW = 0;
            int pictureH = 0;
            BGRToNV12(picture, faceUnlockFrame, pictureW, pictureH);
            fasTargetPending = true;
            faceUnlockTrackerId = static_cast<int32_t>(face.trackerID);
        }
        // Only tracked faces whose record has fas_status 1 are appended to the returned list; the
        // rest are not returned.
        if (face.identity && face.identity->fas_status == 1) {
            work.push_back(face);
        }
    }
    // The caller's list becomes the copied input objects plus the appended faces.
    objects.swap(work);
    VX_LOG_DEBUG("After faceTracker processFaces: {}, return objectList with {} objs", selected.size(),
                 objects.size());
}

// The decision is written as a binary spoofnessFace: 1 for spoof, 0 for live. With anti-spoofing,
// 2D liveness or either model missing, the face is live and no attack check is made. A face model
// score exactly equal to fasScoreThreshold takes neither branch below and ends as live.
void VxFaceRecognizer::DecideFaceLiveness(VxObject &face, const cv::Mat &faceCrop, const cv::Mat &contextCrop,
                                          const cv::Rect &faceRect, float relW, float relH,
                                          const std::vector<VxObject> &attackObjects) {
    ObjectIDs &record = RecordOf(face);
    if (!enableAntiSpoofing || !enableLiveness2D || !antiSpoofModel || !antiSpoofContextModel) {
        record.spoofnessFace = 0.0f;
        return;
    }
    RunOn(*antiSpoofModel, faceCrop, face);
    float v = record.spoofnessFace;
    // A small face with a spoof score defers to the context model. It is live only when context
    // spoofness is low, attackType is 0 and attackScore is high.
    const bool small = relW < contextFaceRatio || relH < contextFaceRatio;
    // Without a context crop (an empty cut) the context model has nothing to
    // look at; the face score stands.
    if (v > fasScoreThreshold && small && !contextCrop.empty()) {
        RunOn(*antiSpoofContextModel, contextCrop, face);
        const bool attackFree = record.spoofnessContext < contextSpoofThreshold && record.attackType == 0 &&
                                record.attackScore > attackFreeScoreThreshold;
        v = attackFree ? 0.0f : 1.0f;
    } else if (v < fasScoreThreshold && !contextCrop.empty()) {
        RunOn(*antiSpoofContextModel, contextCrop, face);
        if (record.spoofnessContext > kContextLiveScore) {
            v = 1.0f;
        }
    }
    const bool spoof = v > fasScoreThreshold;
    record.spoofnessFace = spoof ? 1.0f : 0.0f;

    // Overlap is the intersection area divided by the face area. For example, a 100x100 face half
    // covered by an attack box gives 0.5, above 0.4.
    const float faceArea = static_cast<float>(faceRect.area());
    for (const VxObject &attack : attackObjects) {
        const cv::Rect r = TruncateRect(attack.box);
        const float ratio = faceArea > 0.0f ? static_cast<float>((r & faceRect).area()) / faceArea : 0.0f;
        const auto name = s_VxObjectTypeToString.find(attack.type);
        VX_LOG_DEBUG("attackObj type {} with confidence: {}",
                     name != s_VxObjectTypeToString.end() ? name->second : std::string("unknown"), attack.confidence);
        VX_LOG_DEBUG("intersectRatio: {}", ratio);
        if (attack.confidence > kAttackMinConfidence && ratio > kAttackMinOverlap) {
            record.attack_object_found = true;
            record.spoofnessFace = 1.0f;
            // Returning here skips the counter step, so the context scale is not advanced after an
            // attack object is found.
            return;
        }
    }
    // Only a live decision advances the counter, which shifts the context scale used for the next
    // face.
    if (!spoof) {
        fasEnlargeCounter += kContextScaleStep;
    }
}

// Each pending picture is handed out once. The pointer refers to faceUnlockFrame's buffer, which a
// later capture overwrites.
const uint8_t *VxFaceRecognizer::GetFasProcessTargetFaceIfAny() {
    if (!faceUnlockMode || !fasTargetPending) {
        return nullptr;
    }
    if (faceUnlockFrame.empty()) {
        VX_LOG_WARN("Face unlock is enabled but Fas process target face is empty");
        return nullptr;
    }
    fasTargetPending = false;
    return faceUnlockFrame.data;
}

}  // namespace optiva
}  // namespace qelt
