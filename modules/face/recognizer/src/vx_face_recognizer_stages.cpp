// Detection and attribute stages: each crops the objects of a caller's frame
// and hands the crops to one model, which writes into the face records.
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <stdexcept>

#include "qelt/common/logging.h"
#include "qelt/optiva/face_rect_ops.h"
#include "qelt/optiva/file_utils.h"
#include "vx_face_recognizer.h"

namespace qelt {
namespace optiva {

namespace {

// Beyond this a coordinate is treated as garbage: integer crops of it would
// overflow long before it could mean a pixel.
constexpr float kCoordinateLimit = 1.0e8f;

// The isfinite checks are needed because an infinite width passes `> 0`. Negative positions are
// allowed within the limit, because later clipping trims them.
bool IsCroppableBox(const cv::Rect2f &box) {
    const bool finite = std::isfinite(box.x) && std::isfinite(box.y) && std::isfinite(box.width) &&
                        std::isfinite(box.height);
    return finite && box.width > 0 && box.height > 0 && std::fabs(box.x) < kCoordinateLimit &&
           std::fabs(box.y) < kCoordinateLimit && box.width < kCoordinateLimit && box.height < kCoordinateLimit;
}

// The frame as an RGB image; the caller's rgb buffer is used in place. Bad
// formats and sizes are refused before OpenCV would assert on them.
cv::Mat RgbWorkingImage(const uint8_t *frame, int width, int height, FrameColorFormat format,
                        const char *formatRefusal) {
    // An NV12 buffer is read tightly packed, with no stride. An RGB result is only a header over
    // the caller's buffer, so it is valid only while that buffer lives.
    const bool knownFormat =
        format == FrameColorFormat::rgb || format == FrameColorFormat::bgr || format == FrameColorFormat::nv12;
    if (!knownFormat) {
        VX_LOG_ERROR("{}", formatRefusal);
        throw std::runtime_error("Assertion error.");
    }
    if (frame == nullptr || width <= 0 || height <= 0 ||
        (format == FrameColorFormat::nv12 && (width % 2 != 0 || height % 2 != 0))) {
        VX_LOG_ERROR("Invalid frame: {}x{} in format {}", width, height, static_cast<int>(format));
        throw std::runtime_error("Assertion error.");
    }
    auto *data = const_cast<uint8_t *>(frame);
    switch (format) {
    case FrameColorFormat::rgb:
        return cv::Mat(height, width, CV_8UC3, data);
    case FrameColorFormat::bgr: {
        cv::Mat rgb;
        cv::cvtColor(cv::Mat(height, width, CV_8UC3, data), rgb, cv::COLOR_BGR2RGB);
        return rgb;
    }
    // Only NV12 can reach this branch, since unknown formats were refused above.
    default: {
        cv::Mat rgb;
        cv::cvtColor(cv::Mat(height * 3 / 2, width, CV_8UC1, data), rgb, cv::COLOR_YUV2RGB_NV12);
        return rgb;
    }
    }
}

cv::Rect FrameRect(const cv::Mat &image) { return cv::Rect(0, 0, image.cols, image.rows); }

cv::Rect TruncateRect(const cv::Rect2f &r) {
    return cv::Rect(static_cast<int>(r.x), static_cast<int>(r.y), static_cast<int>(r.width),
                    static_cast<int>(r.height));
}

cv::Rect RoundRect(const cv::Rect2f &r) {
    // nearbyint uses the current rounding mode, which is normally round-half-to-even: 2.5 gives 2
    // and 3.5 gives 4.
    return cv::Rect(static_cast<int>(std::nearbyint(r.x)), static_cast<int>(std::nearbyint(r.y)),
                    static_cast<int>(std::nearbyint(r.width)), static_cast<int>(std::nearbyint(r.height)));
}

cv::Rect2f FrameRectF(const cv::Mat &image) {
    return cv::Rect2f(0.0f, 0.0f, static_cast<float>(image.cols), static_cast<float>(image.rows));
}

// The box intersected with the frame, rounded to the nearest integers.
cv::Rect ClippedRoundedRect(const cv::Rect2f &box, const cv::Mat &image) {
    return RoundRect(squeezeRect(box, FrameRectF(image))) & FrameRect(image);
}

bool HasAlignmentPoints(const VxObject &object) {
    // The first five landmarks must exist and be finite, because AlignFace uses them.
    if (!object.identity || object.identity->landmarks.size() < 5) {
        return false;
    }
    for (size_t i = 0; i < 5; ++i) {
        const cv::Point2f &p = object.identity->landmarks[i];
        if (!std::isfinite(p.x) || !std::isfinite(p.y)) {
            return false;
        }
    }
    return true;
}

// Runs a model on the crop. The landmark model maps its points through the
// object's box, so it must see the box of the crop it is given: a copy of
// the object with that box, sharing the record.
void RunOnCrop(AttrModel &model, const cv::Mat &rgb, const cv::Rect &crop, VxObject &object, bool boxIsCrop) {
    // The clone gives the model a contiguous buffer, since only a pointer and size are passed.
    const cv::Mat part = rgb(crop).clone();
    if (!boxIsCrop) {
        model.Process(part.data, part.cols, part.rows, FrameColorFormat::rgb, object);
        return;
    }
    VxObject view = object;
    view.box = cv::Rect2f(static_cast<float>(crop.x), static_cast<float>(crop.y), static_cast<float>(crop.width),
                          static_cast<float>(crop.height));
    model.Process(part.data, part.cols, part.rows, FrameColorFormat::rgb, view);
    // The view holds the same record pointer; assigning it back also picks up a record the model
    // created.
    object.identity = view.identity;
}

}  // namespace

// Without a detector the list is left as it is. In a non-direct run, the existing faces are
// dropped and replaced by the detector's faces. In a direct run, new faces are appended to the
// existing ones. The mode is stored for DetectFacePyramid's warning.
void VxFaceRecognizer::DetectFace(const uint8_t *frame, int width, int height, FrameColorFormat format,
                                  uint64_t option, bool directRun, std::vector<VxObject> &objects) {
    if (!enableFaceDetection || !faceDetector) {
        if (directRun) {
            VX_LOG_WARN("Direct run face detection is enabled, but no face detector is initialized");
        } else {
            VX_LOG_WARN("Keep original detected faces without running secondary face detector due to not "
                        "initialized");
        }
        return;
    }
    if (!directRun) {
        objects.erase(std::remove_if(objects.begin(), objects.end(),
                                     [](const VxObject &o) { return o.type == VxObjectType::face; }),
                      objects.end());
    }
    directDetection = directRun;
    std::vector<VxObject> found;
    faceDetector->Process(frame, width, height, format, option, found);
    objects.insert(objects.end(), found.begin(), found.end());
}

void VxFaceRecognizer::DetectFacePyramid(const uint8_t *frame, int width, int height, int stride,
                                         const uint8_t *detectionFrame, int detectionWidth, int detectionHeight,
                                         int detectionStride, FrameColorFormat format, uint64_t option,
                                         std::vector<VxObject> &objects, float scaleX, float scaleY) {
    if (!enableFaceDetection || !faceDetector) {
        if (directDetection) {
            VX_LOG_WARN("Direct run face detection is enabled, but no face detector is initialized");
        } else {
            VX_LOG_WARN("Keep original detected faces without running secondary face detector due to not "
                        "initialized");
        }
        return;
    }
    // Validation comes before any change to `objects`, so a refused call leaves the caller's list
    // intact.
    const bool badScale = !(std::isfinite(scaleX) && std::isfinite(scaleY) && scaleX > 0 && scaleY > 0);
    const bool badSize = width <= 0 || height <= 0 || detectionWidth <= 0 || detectionHeight <= 0 ||
                         (format == FrameColorFormat::nv12 &&
                          (width % 2 != 0 || height % 2 != 0 || detectionWidth % 2 != 0 || detectionHeight % 2 != 0));
    if (badScale || badSize || frame == nullptr || detectionFrame == nullptr) {
        VX_LOG_ERROR("Invalid frames for pyramid detection: {}x{}, {}x{}, scales {}, {}", width, height,
                     detectionWidth, detectionHeight, scaleX, scaleY);
        throw std::runtime_error("Assertion error.");
    }
    std::vector<VxObject> persons;
    // Person boxes are copied before the faces are erased and before the boxes are scaled, so the
    // caller's persons keep their detection-space boxes.
    for (const VxObject &o : objects) {
        if (o.type == VxObjectType::person) {
            persons.push_back(o);
        }
    }
    objects.erase(std::remove_if(objects.begin(), objects.end(),
                                 [](const VxObject &o) { return o.type == VxObjectType::face; }),
                  objects.end());
    if (persons.empty()) {
        // With no person present, the detector runs on the whole detection frame, and its boxes
        // are already in detection space.
        VX_LOG_DEBUG("No existing person object to use for pyramid detection, running full frame detection");
        std::vector<VxObject> found;
        faceDetector->Process(detectionFrame, detectionWidth, detectionHeight, format, option, found);
        objects.insert(objects.end(), found.begin(), found.end());
        return;
    }
    cv::Rect2f region;
    bool first = true;
    // Person boxes are scaled to the full frame and united. The first box is taken as is; a region
    // that is not croppable is replaced by the next box; non-croppable boxes are skipped when the
    // region is croppable.
    for (VxObject &p : persons) {
        ScaleRect(p.box, scaleX, scaleY);
        if (first) {
            region = p.box;
            first = false;
        } else if (!IsCroppableBox(region)) {
            region = p.box;
        } else if (IsCroppableBox(p.box)) {
            region = region | p.box;
        }
    }
    // The union is enlarged 1.1 times, made square on its longer side, moved inside the frame and
    // clipped to it.
    ScaleRectAboutCenter(region, 1.1f, 1.1f);
    MakeSquareRect(region, std::max(region.width, region.height));
    ShiftRectInside(region, static_cast<float>(width), static_cast<float>(height));
    region = squeezeRect(region, cv::Rect2f(0.0f, 0.0f, static_cast<float>(width), static_cast<float>(height)));
    if (!IsCroppableBox(region)) {
        VX_LOG_WARN("Empty crop region for pyramid detection");
        return;
    }
    cv::Rect crop = TruncateRect(region);
    // A crop over 1100 on either side is not cut. Instead the whole detection frame is used, and
    // its boxes need no mapping back.
    const bool isLargeCrop = crop.width > 1100 || crop.height > 1100;
    cv::Mat working;
    // OpenCV failures while building the image are logged and swallowed. Faces were already erased
    // by then, so the caller gets no faces for this frame.
    try {
        if (format == FrameColorFormat::nv12) {
            if (isLargeCrop) {
                // A positive stride is used as the row step; otherwise OpenCV computes the step
                // from the width.
                const cv::Mat yuv(detectionHeight * 3 / 2, detectionWidth, CV_8UC1,
                                  const_cast<uint8_t *>(detectionFrame),
                                  detectionStride > 0 ? static_cast<size_t>(detectionStride) : static_cast<size_t>(cv::Mat::AUTO_STEP));
                cv::cvtColor(yuv, working, cv::COLOR_YUV2RGB_NV12);
            } else {
                const cv::Mat yuv(height * 3 / 2, width, CV_8UC1, const_cast<uint8_t *>(frame),
                                  stride > 0 ? static_cast<size_t>(stride) : static_cast<size_t>(cv::Mat::AUTO_STEP));
                cv::Mat part;
                CropNV12(yuv, part, cv::Size(width, height), crop);
                if (!part.empty()) {
                    cv::cvtColor(part, working, cv::COLOR_YUV2RGB_NV12);
                }
            }
        } else if (format == FrameColorFormat::rgb || format == FrameColorFormat::bgr) {
            if (isLargeCrop) {
                // The RGB and BGR paths ignore both strides and read the rows tightly packed.
                working = cv::Mat(detectionHeight, detectionWidth, CV_8UC3, const_cast<uint8_t *>(detectionFrame))
                              .clone();
            } else {
                working = cv::Mat(height, width, CV_8UC3, const_cast<uint8_t *>(frame))(crop).clone();
            }
            if (format == FrameColorFormat::bgr) {
                cv::cvtColor(working, working, cv::COLOR_BGR2RGB);
            }
        } else {
            // Other formats return with the faces already erased.
            VX_LOG_ERROR("Unsupported color format for pyramid detection: {}", static_cast<int>(format));
            return;
        }
    } catch (const std::exception &e) {
        VX_LOG_ERROR("Error cropping image for pyramid detection: {}", e.what());
        return;
    }
    if (working.empty()) {
        VX_LOG_WARN("Failed to crop image for pyramid detection");
        return;
    }
    VX_LOG_DEBUG("Pyramid detection: cropped region {}x{} from {}x{} at ({}, {})", working.cols, working.rows, width,
                 height, crop.x, crop.y);
    std::vector<VxObject> found;
    faceDetector->Process(working.data, working.cols, working.rows, FrameColorFormat::rgb, option, found);
    // Small-crop boxes are shifted by the crop origin into frame pixels, then divided by the
    // scales into detection space. For example, a crop at x 400, a face at x 30 and scale 3 give
    // (30 + 400) / 3 = 143.3.
    if (!isLargeCrop) {
        for (VxObject &face : found) {
            const cv::Rect2f before = face.box;
            face.box.x += static_cast<float>(crop.x);
            face.box.y += static_cast<float>(crop.y);
            ScaleRect(face.box, 1.0f / scaleX, 1.0f / scaleY);
            VX_LOG_DEBUG("Pyramid detection: transformed face bbox from ({}, {}, {}, {}) to ({}, {}, {}, {})",
                         before.x, before.y, before.width, before.height, face.box.x, face.box.y, face.box.width,
                         face.box.height);
        }
    }
    VX_LOG_DEBUG("Pyramid detection: found {} faces in cropped region, isLargeCrop {}", found.size(), isLargeCrop);
    objects.insert(objects.end(), found.begin(), found.end());
}

namespace {

// Runs `model` on the crop `cropOf` picks for each object with a croppable
// box; an object whose crop comes out empty is left alone.
template <typename CropOf>
void RunOnEachCrop(AttrModel &model, const cv::Mat &rgb, std::vector<VxObject> &objects, bool boxIsCrop,
                   CropOf &&cropOf) {
    for (VxObject &object : objects) {
        if (!IsCroppableBox(object.box)) {
            continue;
        }
        const cv::Rect crop = cropOf(object);
        if (!crop.empty()) {
            RunOnCrop(model, rgb, crop, object, boxIsCrop);
        }
    }
}

}  // namespace

void VxFaceRecognizer::PredictFaceLandmark(const uint8_t *frame, int width, int height, FrameColorFormat format,
                                           uint64_t, std::vector<VxObject> &objects) {
    if (!landmarkModel) {
        return;
    }
    const cv::Mat rgb = RgbWorkingImage(frame, width, height, format, "Only support YUV / BGR / RGB input");
    // The landmark crop is truncated rather than rounded, and the model sees the crop as the
    // object's box, so its points come out in frame coordinates.
    RunOnEachCrop(*landmarkModel, rgb, objects, true, [&rgb](const VxObject &object) {
        return TruncateRect(squeezeRect(object.box, FrameRectF(rgb))) & FrameRect(rgb);
    });
}

void VxFaceRecognizer::EstimateFacePose(const uint8_t *frame, int width, int height, FrameColorFormat format,
                                        uint64_t, std::vector<VxObject> &objects) {
    if (!poseModel) {
        return;
    }
    const cv::Mat rgb = RgbWorkingImage(frame, width, height, format, "Only support YUV / BGR input");
    RunOnEachCrop(*poseModel, rgb, objects, false, [&rgb](const VxObject &object) {
        // The pose crop is the rounded box grown 1.5 times about its centre. The model still sees
        // the object's own box.
        cv::Rect crop = RoundRect(object.box);
        ScaleRectAboutCenter(crop, 1.5f, 1.5f);
        return crop & FrameRect(rgb);
    });
}

void VxFaceRecognizer::VerifyFaceQuality(const uint8_t *frame, int width, int height, FrameColorFormat format,
                                         uint64_t, std::vector<VxObject> &objects) {
    if (!cropQualityVerifier) {
        return;
    }
    const cv::Mat rgb = RgbWorkingImage(frame, width, height, format, "Only support YUV / BGR input");
    RunOnEachCrop(*cropQualityVerifier, rgb, objects, false,
                  [&rgb](const VxObject &object) { return ClippedRoundedRect(object.box, rgb); });
}

void VxFaceRecognizer::VerifyNonFace(const uint8_t *frame, int width, int height, FrameColorFormat format, uint64_t,
                                     std::vector<VxObject> &objects) {
    if (!nonFaceVerifier) {
        return;
    }
    const cv::Mat rgb = RgbWorkingImage(frame, width, height, format, "Only support YUV / BGR input");
    RunOnEachCrop(*nonFaceVerifier, rgb, objects, false,
                  [&rgb](const VxObject &object) { return ClippedRoundedRect(object.box, rgb); });
}

void VxFaceRecognizer::EstimateFaceLiveness2D(const uint8_t *frame, int width, int height, FrameColorFormat format,
                                              uint64_t, std::vector<VxObject> &objects) {
    if (!antiSpoofModel || objects.empty()) {
        return;
    }
    const cv::Mat rgb = RgbWorkingImage(frame, width, height, format, "Only support YUV / BGR input");
    RunOnEachCrop(*antiSpoofModel, rgb, objects, false, [&rgb](const VxObject &object) {
        // Non-face objects get an empty rectangle, which RunOnEachCrop skips.
        if (object.type != VxObjectType::face) {
            return cv::Rect();
        }
        // The liveness crop is three times the face box, squared with the smaller image side
        // passed as the size argument, then clipped to the frame.
        cv::Rect crop = TruncateRect(object.box);
        ScaleRectAboutCenter(crop, 3.0f, 3.0f);
        MakeSquareRect(crop, std::min(rgb.cols, rgb.rows));
        return crop & FrameRect(rgb);
    });
}

namespace {

// Aligns each face on the model's template and runs the model on it; faces
// without five usable landmarks (after one landmark run) are skipped.
template <typename OnAligned>
void RunAligned(AttrModel *landmarkModel, FaceAttrModel &model, const cv::Mat &rgb, std::vector<VxObject> &objects,
                OnAligned &&onAligned) {
    for (VxObject &object : objects) {
        if (!IsCroppableBox(object.box)) {
            continue;
        }
        // The landmark model runs at most once per object, and only when it has no landmarks yet.
        // Its points come back in frame coordinates because the crop is given as the box.
        if ((!object.identity || object.identity->landmarks.empty()) && landmarkModel) {
            const cv::Rect crop = ClippedRoundedRect(object.box, rgb);
            if (crop.empty()) {
                continue;
            }
            RunOnCrop(*landmarkModel, rgb, crop, object, true);
        }
        if (!HasAlignmentPoints(object)) {
            continue;
        }
        const cv::Size size = model.GetInferSize();
        // A model reporting a non-positive input size is skipped rather than aligned to an empty
        // image.
        if (size.width <= 0 || size.height <= 0) {
            continue;
        }
        cv::Mat aligned;
        // Alignment warps from the whole frame, so the landmarks must be in frame coordinates.
        AlignFace(rgb, aligned, object.identity->landmarks, model.GetRefAnchor(), size);
        if (aligned.empty()) {
            continue;
        }
        model.Process(aligned.data, aligned.cols, aligned.rows, FrameColorFormat::rgb, object);
        // The callback runs after the model has written its results into the object.
        onAligned(object, aligned);
    }
}

}  // namespace

void VxFaceRecognizer::ExtractFaceFeature(const uint8_t *frame, int width, int height, FrameColorFormat format,
                                          uint64_t, std::vector<VxObject> &objects) {
    if (!extractorModel) {
        return;
    }
    const cv::Mat rgb = RgbWorkingImage(frame, width, height, format, "Only support YUV / BGR input");
    RunAligned(landmarkModel.get(), *extractorModel, rgb, objects, [this](VxObject &object, const cv::Mat &aligned) {
        if (keepThumbnails && object.identity) {
            // The aligned Mat is assigned, not copied, so the record shares the buffer through
            // OpenCV's reference count and keeps it alive after this call.
            object.identity->face_image = aligned;
        }
    });
}

void VxFaceRecognizer::EstimateFaceAttribute(const uint8_t *frame, int width, int height, FrameColorFormat format,
                                             uint64_t, std::vector<VxObject> &objects) {
    if (!ageGenderModel) {
        return;
    }
    const cv::Mat rgb = RgbWorkingImage(frame, width, height, format, "Only support YUV / BGR input");
    // Age and gender need only the model's own output, so the callback does nothing.
    RunAligned(landmarkModel.get(), *ageGenderModel, rgb, objects, [](VxObject &, const cv::Mat &) {});
}

}  // namespace optiva
}  // namespace qelt
