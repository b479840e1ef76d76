// Recognition on detector output: each selected face of a frame is mapped into
// the frame, gated, cut out and analysed (blur, pose, mask, crop verdicts,
// non-face check, landmarks, alignment, embedding, database match, age and
// gender), then the frame's faces go to the tracker.
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <bitset>
#include <cmath>
#include <stdexcept>

#include "qelt/common/logging.h"
#include "qelt/optiva/alignment_quality.h"
#include "qelt/optiva/face_rect_ops.h"
#include "qelt/optiva/object_detector.h"
#include "vx_face_recognizer.h"

namespace qelt {
namespace optiva {

namespace {

// The blur score is computed on a 64x64 grey image with low-frequency radius 10, and faces scoring
// under 32 are filtered.
constexpr int kBlurImageSide = 64;
constexpr int kBlurRadius = 10;
constexpr double kMinBlurScore = 32.0;
constexpr float kRoiScale = 1.5f;
// The dewarp radius is width times 0.4948. For example, a 1920-pixel-wide frame gives a radius of
// 950.
constexpr float kEptzRadiusFactor = 0.5f * 0.9896f;
constexpr int kEptzFovDegrees = 175;
constexpr int kEptzAlignSide = 96;
constexpr int kAlignmentPoints = 5;

// Restores a detector's confidence threshold when the scope ends, also when
// its run throws.
class ConfidenceRestorer {
public:
    ConfidenceRestorer(ObjectDetector &detector, float value) : detector(detector), value(value) {}
    ~ConfidenceRestorer() { detector.SetConfidence(value); }
    // Copying is deleted so that two restorers can never both write the threshold back.
    ConfidenceRestorer(const ConfidenceRestorer &) = delete;
    ConfidenceRestorer &operator=(const ConfidenceRestorer &) = delete;

private:
    ObjectDetector &detector;
    float value;
};

// The casts truncate toward zero: 10.9 becomes 10 and -0.5 becomes 0.
cv::Rect TruncateRect(const cv::Rect2f &r) {
    return cv::Rect(static_cast<int>(r.x), static_cast<int>(r.y), static_cast<int>(r.width),
                    static_cast<int>(r.height));
}

cv::Rect2f ToFloatRect(const cv::Rect &r) {
    return cv::Rect2f(static_cast<float>(r.x), static_cast<float>(r.y), static_cast<float>(r.width),
                      static_cast<float>(r.height));
}

// Beyond this a frame coordinate cannot be a pixel; integer conversions of
// such boxes would overflow.
constexpr float kCoordinateLimit = 1.0e8f;

// The limit of 1e8 is far below the int maximum of about 2.1e9, so casting a box that passes
// cannot overflow.
bool IsMappableBox(const cv::Rect2f &box) {
    return IsUsableBox(box) && std::fabs(box.x) < kCoordinateLimit && std::fabs(box.y) < kCoordinateLimit &&
           box.width < kCoordinateLimit && box.height < kCoordinateLimit;
}

// Marked noreturn, so callers need no code after the call.
[[noreturn]] void RefuseFrame() { throw std::runtime_error("Assertion error."); }

}  // namespace

// The unnamed second buffer is not read. Empty lists and lists without faces return before the
// format is checked, so a bad frame goes unreported then. Only RGB and NV12 are accepted here; BGR
// is refused.
void VxFaceRecognizer::ProcessFaceRoI(const uint8_t *frame, const uint8_t *, int32_t width, int32_t height,
                                      int32_t stride, float scaleX, float scaleY, bool flipHorizontal,
                                      bool flipVertical, FrameColorFormat colorFormat, uint64_t timestampMs,
                                      std::vector<VxObject> &objects) {
    if (objects.empty()) {
        VX_LOG_DEBUG("Skip ProcessFaceRoI due to empty objectList");
        return;
    }
    const auto faceCount = std::count_if(objects.begin(), objects.end(),
                                         [](const VxObject &o) { return o.type == VxObjectType::face; });
    if (faceCount == 0) {
        VX_LOG_DEBUG("Skip ProcessFaceRoI due to no face objects");
        return;
    }
    if (colorFormat != FrameColorFormat::rgb && colorFormat != FrameColorFormat::nv12) {
        VX_LOG_ERROR("Only support YUV / RGB input");
        RefuseFrame();
    }
    const bool isNv12 = colorFormat == FrameColorFormat::nv12;
    // For NV12 a stride of 0 means tightly packed rows of width bytes. The stride is used only on
    // the NV12 path.
    const int32_t rowStep = isNv12 && stride == 0 ? width : stride;
    const bool badScale = !(std::isfinite(scaleX) && std::isfinite(scaleY) && scaleX > 0.0f && scaleY > 0.0f);
    const bool badSize = frame == nullptr || width <= 0 || height <= 0 ||
                         (isNv12 && (width % 2 != 0 || height % 2 != 0 || rowStep < width));
    // Boxes in `objects` are in detection space, which is the frame divided by the scales. For
    // example, a 1920x1080 frame with scales of 3 gives 640x360.
    const int detWidth = badScale ? 0 : static_cast<int>(static_cast<float>(width) / scaleX);
    const int detHeight = badScale ? 0 : static_cast<int>(static_cast<float>(height) / scaleY);
    if (badScale || badSize || detWidth <= 0 || detHeight <= 0) {
        VX_LOG_ERROR("Invalid frame: {}x{}, stride {}, scales {}, {}", width, height, stride, scaleX, scaleY);
        RefuseFrame();
    }

    // The dewarpers are built once, from the first frame seen with EPTZ on. Later frames reuse the
    // first frame's centre and radius.
    if (eptzEnabled && !eptzDewarpersReady) {
        const EPTZMount mount = s_StringToEPTZMount.at(eptzMount);
        const int radius = static_cast<int>(static_cast<float>(width) * kEptzRadiusFactor);
        eptzDewarper112.Init(width / 2, height / 2, radius, kEptzFovDegrees, mount, 112, 112);
        eptzDewarper96.Init(width / 2, height / 2, radius, kEptzFovDegrees, mount, 96, 96);
        eptzDewarpersReady = true;
    }

    // The caller's list changes only when the whole frame went through.
    std::vector<VxObject> work = objects;
    std::vector<VxObject> selected;
    // A negative face limit is clamped to 0 before the unsigned cast; otherwise it would wrap to a
    // huge count.
    SelectBoxes(static_cast<uint32_t>(std::max(maxFacesPerFrame, 0)), work, false, true, selected, detWidth,
                detHeight);
    VX_LOG_DEBUG("ObjectLists with {} => {} faces selected from {}", work.size(), selected.size(), faceCount);

    auto *data = const_cast<uint8_t *>(frame);
    const cv::Rect2f frameRectF(0.0f, 0.0f, static_cast<float>(width), static_cast<float>(height));
    for (VxObject &face : selected) {
        VX_LOG_DEBUG("Face Confidence {}", face.confidence);
        // Flips are undone in detection space, and only then is the box scaled to frame pixels.
        cv::Rect2f box = face.box;
        if (flipVertical) {
            FlipRectVertical(box, static_cast<float>(detHeight));
        }
        if (flipHorizontal) {
            FlipRectHorizontal(box, static_cast<float>(detWidth));
        }
        ScaleRect(box, scaleX, scaleY);
        if (!IsMappableBox(box)) {
            VX_LOG_DEBUG("Skip empty ROI");
            continue;
        }
        if (enableSmallFaceFilter) {
            // Each minimum is the smaller of the absolute size and the frame-relative size. For
            // example, with minFaceWidth 48 and 1920 * 0.02 = 38, minW is 38. The test compares
            // areas, so a wide, short box can still pass.
            const int minW = std::min(minFaceWidth, static_cast<int>(static_cast<float>(width) * minFaceWidthRatio));
            const int minH =
                std::min(minFaceHeight, static_cast<int>(static_cast<float>(height) * minFaceHeightRatio));
            if (static_cast<float>(minW * minH) > box.width * box.height) {
                VX_LOG_DEBUG("Skip small face ({}x{} < {}x{})", box.width, box.height, minW, minH);
                continue;
            }
        }
        if (eptzEnabled) {
            // Under EPTZ the box is first made square and moved inside the frame, so the 1.5 times
            // region below covers a rotation-safe area.
            ExpandRectForRotation(box, static_cast<float>(width), static_cast<float>(height), 0.0f);
            MakeSquareRect(box, static_cast<float>(height));
            ShiftRectInside(box, static_cast<float>(width), static_cast<float>(height));
        }
        ScaleRectAboutCenter(box, kRoiScale, kRoiScale);
        box &= frameRectF;
        if (box.width <= 0.0f || box.height <= 0.0f) {
            VX_LOG_DEBUG("Skip empty ROI");
            continue;
        }

        // Truncation can empty the ROI even when the float box is positive; for example, a width
        // of 0.7 becomes 0. In that case roiImage stays empty and the face is dropped by the
        // relative-rectangle check below.
        cv::Rect roiRect = TruncateRect(box);
        cv::Mat roiImage;
        if (!roiRect.empty()) {
            if (isNv12) {
                // The NV12 frame is read with rowStep as its byte step, so padded rows are
                // handled.
                const cv::Mat yuv(height * 3 / 2, width, CV_8UC1, data, static_cast<size_t>(rowStep));
                cv::Mat nv12;
                CropNV12(yuv, nv12, cv::Size(width, height), roiRect);
                if (!nv12.empty() && !roiRect.empty()) {
                    cv::cvtColor(nv12, roiImage, cv::COLOR_YUV2RGB_NV12);
                }
            } else {
                // The RGB frame is wrapped without a step, so its rows are assumed to be exactly
                // width * 3 bytes.
                roiImage = cv::Mat(height, width, CV_8UC3, data)(roiRect).clone();
            }
        }
        // The cut pixels are flipped with the same flags that were applied to the boxes.
        if ((flipHorizontal || flipVertical) && !roiImage.empty()) {
            FlipImage(roiImage, flipHorizontal, flipVertical);
        }

        // faceRect is the unenlarged face mapped the same way in integers. For example, with
        // detHeight 360, y 100 and height 50, the vertical flip gives y 210.
        cv::Rect faceRect = TruncateRect(face.box);
        if (flipVertical) {
            faceRect.y = detHeight - faceRect.height - faceRect.y;
        }
        if (flipHorizontal) {
            faceRect.x = detWidth - faceRect.width - faceRect.x;
        }
        ScaleRect(faceRect, scaleX, scaleY);
        if (eptzEnabled && eptzDewarpersReady) {
            ExpandRectForRotation(faceRect, width, height, 0.0f);
            MakeSquareRect(faceRect, height);
            ShiftRectInside(faceRect, width, height);
        }
        if (enableBoundaryFilter) {
            // The margin is fixed by the first call in the process. The face must lie at least m
            // pixels inside every edge; for example, with width 1920 and m 28, it needs x >= 28
            // and x + width <= 1892.
            const int m = boundaryMargin->Get(minFaceSideMax, boundaryMarginFactor);
            if (faceRect.x < m || faceRect.x + faceRect.width > width - m || faceRect.y < m ||
                faceRect.y + faceRect.height > height - m) {
                VX_LOG_DEBUG("Skip bbox nears the boundary");
                continue;
            }
        }
        // Moves the face into ROI coordinates and clips it to the ROI image. If the ROI came out
        // empty, this clip is empty too.
        cv::Rect relative = faceRect - roiRect.tl();
        relative &= cv::Rect(0, 0, roiImage.cols, roiImage.rows);
        if (relative.empty()) {
            VX_LOG_WARN("Skip empty RoI in box");
            continue;
        }
        cv::Mat faceImage = roiImage(relative).clone();
        if (faceImage.empty()) {
            VX_LOG_WARN("Skip empty cropBoxImg");
            continue;
        }
        // A face that AnalyzeFace returns from early stays in `selected` with whatever it has
        // gathered so far, and still reaches the tracker.
        AnalyzeFace(face, roiImage, roiRect, faceRect, relative, faceImage, timestampMs);
    }

    if (enableEmbeddingValidity) {
        // Validity rating erases non-face and embedding-less entries from `selected` before the
        // tracker sees them.
        EvaluateValidityOfFaceEmbeddings(selected);
    }
    std::vector<VxObject> tracked;
    // Tracker output is appended to the working copy, and only then does the swap replace the
    // caller's list.
    tracker.Process(selected, work, detWidth, detHeight, timestampMs, tracked);
    work.insert(work.end(), tracked.begin(), tracked.end());
    objects.swap(work);
    VX_LOG_DEBUG("After faceTracker processFaces: {}, return objectList with {} objs", selected.size(),
                 objects.size());
}

// The stages run in a fixed order, and any rejecting gate returns at once, leaving the remaining
// stages unrun. faceImage is taken by value as a header sharing pixels, so reassigning it in the
// dewarp path leaves the caller's image alone.
void VxFaceRecognizer::AnalyzeFace(VxObject &face, const cv::Mat &roiImage, const cv::Rect &roiRect,
                                   const cv::Rect &faceRect, const cv::Rect &relativeFaceRect, cv::Mat faceImage,
                                   uint64_t timestampMs) {
    (void)faceRect;
    if (enableBlurScore) {
        cv::Mat grey;
        cv::cvtColor(faceImage, grey, cv::COLOR_RGB2GRAY);
        cv::resize(grey, grey, cv::Size(kBlurImageSide, kBlurImageSide), 0, 0, cv::INTER_LINEAR);
        const double score = BlurScore(grey, kBlurRadius);
        // An identity record is created if needed, so the blur score is kept even when the filter
        // then drops the face.
        if (!face.identity) {
            face.identity = std::make_shared<ObjectIDs>();
        }
        face.identity->blurness = static_cast<float>(score);
        if (enableBlurFilter && score < kMinBlurScore) {
            VX_LOG_DEBUG("Skip due to blur score {} < {}", score, kMinBlurScore);
            return;
        }
    }

    if (enablePoseEstimation && poseModel) {
        // The pose model runs on the whole 1.5 times ROI, not on the tight face crop.
        poseModel->Process(roiImage.data, roiImage.cols, roiImage.rows, FrameColorFormat::rgb, face);
        if (enablePoseFilter && IsInvalidPose(face, poseLimits)) {
            VX_LOG_DEBUG("Skip recognition due to large head pose");
            return;
        }
    }

    if (enableMaskDetection && maskDetector) {
        // For a tilted face the confidence is halved for this one run; for example, 0.6 becomes
        // 0.3. The restorer exists only when the face is tilted. It puts the configured value back
        // at the end of the inner block, before the results are read, and also if Process throws.
        const bool tilted = face.identity && std::fabs(face.identity->roll) >= maskRollLimit;
        std::vector<VxObject> found;
        {
            const float configured = maskDetector->GetConfidence();
            std::unique_ptr<ConfidenceRestorer> restore;
            if (tilted) {
                restore = std::make_unique<ConfidenceRestorer>(*maskDetector, configured);
                maskDetector->SetConfidence(configured * 0.5f);
            }
            maskDetector->Process(roiImage.data, roiImage.cols, roiImage.rows, FrameColorFormat::rgb, timestampMs,
                                  found);
        }
        if (found.empty()) {
            // When the mask detector finds nothing, the embedding is marked invalid, but
            // processing continues.
            face.validEmbedding = false;
        } else {
            std::stable_sort(found.begin(), found.end(),
                             [](const VxObject &a, const VxObject &b) { return a.confidence > b.confidence; });
            const VxObject &top = found.front();
            const auto name = s_VxObjectTypeToString.find(top.type);
            const std::string className = name != s_VxObjectTypeToString.end() ? name->second : "none";
            // The face keeps the type face, and the mask outcome is carried only in the attribute.
            face.type = VxObjectType::face;
            face.SetFaceMaskAttribute(className, true, top.confidence);
            VX_LOG_DEBUG("face mask detects {} top =  {} ({})", found.size(), className, top.confidence);
            if (enableMaskFilter && top.type == VxObjectType::face_mask) {
                VX_LOG_DEBUG("Skip face due to mask conf = {}", top.confidence);
                return;
            }
        }
    }
    if (!face.GetAttributeText(ObjectAttrType::faceMask)) {
        // A face with no mask attribute gets "face" with confidence 0.
        face.SetFaceMaskAttribute("face", true, 0.0f);
    }

    if (enableCropQualityVerifier && cropQualityVerifier) {
        cropQualityVerifier->Process(faceImage.data, faceImage.cols, faceImage.rows, FrameColorFormat::rgb, face);
        unsigned invalidCropCode = 0;
        if (face.identity) {
            for (const auto &[type, score] : face.identity->verifier_score) {
                const auto threshold = verifierThresholds.find(type);
                if (type != FaceVerifyType::occluded && threshold != verifierThresholds.end() &&
                    score > threshold->second) {
                    // Each verifier type whose score exceeds its threshold sets the bit at its
                    // enum value, except occluded. A code of exactly 1 does not filter; for
                    // example, a type of value 2 over threshold gives code 4 and the face is
                    // skipped.
                    invalidCropCode |= 1u << static_cast<unsigned>(type);
                }
            }
        }
        if (enableCropQualityFilter && invalidCropCode > 1) {
            VX_LOG_DEBUG("Skip due to invalid crop, code {}", std::bitset<7>(invalidCropCode).to_string());
            return;
        }
    }

    if (enableNonFaceVerifier && nonFaceVerifier) {
        nonFaceVerifier->Process(faceImage.data, faceImage.cols, faceImage.rows, FrameColorFormat::rgb, face);
        // The check needs three switches and an identity record.
        if (enableNonFaceCheck && enableNonFaceFilter && face.identity) {
            // A record without a non-face score has no verdict.
            const auto &scores = face.identity->verifier_score;
            const auto score = scores.find(FaceVerifyType::non_face);
            const auto threshold = verifierThresholds.find(FaceVerifyType::non_face);
            if (score != scores.end() && threshold != verifierThresholds.end() && score->second > threshold->second) {
                VX_LOG_DEBUG("Skip face due to non-face");
                return;
            }
        }
    }

    if (!enableRecognition) {
        return;
    }
    if (face.box.width <= 0.0f || face.box.height <= 0.0f) {
        VX_LOG_DEBUG("Skip recognition due to empty face bbox");
        return;
    }
    if (!landmarkModel || !extractorModel) {
        VX_LOG_WARN("Skip recognition: no landmark or extractor model");
        return;
    }
    // The rectangle of the image actually cut: at the frame edge it is smaller
    // than faceRect, and the landmark model maps its points through it.
    const cv::Rect cutRect = relativeFaceRect + roiRect.tl();
    const bool dewarp = eptzEnabled && eptzDewarpersReady;
    cv::Mat source = roiImage;
    if (dewarp) {
        cv::Mat view;
        // In dewarp mode the face is dewarped and resized to 96x96. That image replaces faceImage
        // as both the landmark input and the alignment source.
        eptzDewarper112.CropBBox(faceImage, cutRect, view);
        if (view.empty()) {
            VX_LOG_WARN("Skip recognition: no valid dewarped pixels");
            return;
        }
        cv::resize(view, faceImage, cv::Size(kEptzAlignSide, kEptzAlignSide), 0, 0, cv::INTER_LINEAR);
        source = faceImage;
    }
    // The landmark model writes into a copy carrying cutRect as its box. Copying the identity back
    // shares the record, including any record the model created.
    VxObject view = face;
    view.box = ToFloatRect(cutRect);
    landmarkModel->Process(faceImage.data, faceImage.cols, faceImage.rows, FrameColorFormat::rgb, view);
    face.identity = view.identity;
    // At least five landmarks are needed, because alignment uses the first five.
    if (!face.identity || face.identity->landmarks.size() < static_cast<size_t>(kAlignmentPoints)) {
        VX_LOG_WARN("Skip recognition: fewer than five landmarks");
        return;
    }
    std::vector<cv::Point2f> points(face.identity->landmarks.begin(),
                                    face.identity->landmarks.begin() + kAlignmentPoints);
    for (cv::Point2f &p : points) {
        if (dewarp) {
            // Frame points are moved into the 96x96 dewarped image. For example, with cutRect x
            // 100 and a relative width of 48, a point at x 124 maps to 24 * 96 / 48 = 48.
            p.x = (p.x - static_cast<float>(cutRect.x)) * static_cast<float>(source.cols) /
                  static_cast<float>(relativeFaceRect.width);
            p.y = (p.y - static_cast<float>(cutRect.y)) * static_cast<float>(source.rows) /
                  static_cast<float>(relativeFaceRect.height);
        } else {
            // Without dewarping, points are made relative to the ROI, which is the alignment
            // source.
            p.x -= static_cast<float>(roiRect.x);
            p.y -= static_cast<float>(roiRect.y);
        }
    }
    cv::Mat alignedFace;
    cv::Mat transform;
    AlignmentQualityMetrics metrics;
    const bool ok = AlignFaceWithQuality(source, alignedFace, transform, points, extractorModel->GetRefAnchor(),
                                         extractorModel->GetInferSize(), static_cast<int>(recognitionLevel), metrics,
                                         FrameColorFormat::rgb);
    // An empty aligned image ends recognition. A failed quality check still extracts an embedding,
    // but marks it invalid and reports the failure through the process-wide limiter.
    if (alignedFace.empty()) {
        VX_LOG_WARN("Skip recognition: empty alignedBoxImg");
        return;
    }
    if (!ok) {
        alignmentFailureLimiter->Report(timestampMs, metrics);
        face.validEmbedding = false;
    }
    extractorModel->Process(alignedFace.data, alignedFace.cols, alignedFace.rows, FrameColorFormat::rgb, face);
    // Matching runs only against a consolidated database with at least one instance.
    if (faceDB && faceDB->IsConsolidated() && faceDB->GetInstanceCount() > 0) {
        MatchFaceInDB(face);
    }
    if (enableAgeGender && ageGenderModel) {
        ageGenderModel->Process(alignedFace.data, alignedFace.cols, alignedFace.rows, FrameColorFormat::rgb, face);
    }
}

}  // namespace optiva
}  // namespace qelt
