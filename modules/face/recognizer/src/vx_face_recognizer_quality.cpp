// Quality gates: the sharpness score, the embedding validity rating, the
// mask-based quality estimate, and the process-wide boundary margin and
// alignment-failure log limiter.
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "qelt/common/logging.h"
#include "qelt/optiva/face_rect_ops.h"
#include "vx_face_recognizer.h"

namespace qelt {
namespace optiva {

namespace {

// These are the limits used by EvaluateValidityOfFaceEmbeddings: a minimum detector confidence, a
// minimum box side and a minimum blur score.
constexpr float kMinEmbeddingConfidence = 0.6f;
constexpr float kMinEmbeddingBoxSide = 10.0f;
constexpr float kMinEmbeddingBlurScore = 16.0f;

// Zeroes the low frequencies of an unshifted spectrum: the 2r x 2r square
// about the centre of the spectrum with its cx x cy quadrants exchanged
// ((0, 0) with (cx, cy), (cx, 0) with (0, cy)) is, before that exchange, the
// four r x r blocks at the corners of the 2cx x 2cy area. Zeroing them in
// place spares the two exchanges and gives the same spectrum.
void ZeroLowFrequencies(cv::Mat &spectrum, int cx, int cy, int radius) {
    // A zero radius leaves the whole spectrum untouched.
    if (radius == 0) {
        return;
    }
    // For a 64x64 image with radius 10, cx = cy = 32, so the blocks start at x and y in {0, 54}
    // and each covers 10x10 bins.
    for (int x : {0, 2 * cx - radius}) {
        for (int y : {0, 2 * cy - radius}) {
            spectrum(cv::Rect(x, y, radius, radius)).setTo(cv::Scalar::all(0));
        }
    }
}

}  // namespace

// Returns 0 with a warning when the radius is negative or larger than half the smaller image side;
// for example, radius 10 on a 64x64 image passes because 32 >= 10. Otherwise the image is
// high-pass filtered in the frequency domain, and the score is 20 times the mean natural log of
// the filtered magnitude. A sharper image keeps more high-frequency energy and scores higher.
double BlurScore(const cv::Mat &image, int radius) {
    const int cx = image.cols / 2;
    const int cy = image.rows / 2;
    if (std::min(cx, cy) < radius || radius < 0) {
        VX_LOG_WARN("Input image is too small to restrict low freq");
        return 0.0;
    }
    cv::Mat real;
    image.convertTo(real, CV_32F);
    cv::Mat spectrum;
    // DFT_SCALE on the forward transform divides by the pixel count, so the unscaled inverse below
    // returns values at the original intensity scale.
    cv::dft(real, spectrum, cv::DFT_COMPLEX_OUTPUT | cv::DFT_SCALE);
    ZeroLowFrequencies(spectrum, cx, cy, radius);
    cv::Mat highPass;
    cv::dft(spectrum, highPass, cv::DFT_INVERSE | cv::DFT_REAL_OUTPUT);
    cv::Mat magnitude = cv::abs(highPass);
    // Flooring the magnitude keeps the log finite where the filtered value is zero.
    cv::max(magnitude, kBlurMagnitudeFloor, magnitude);
    cv::log(magnitude, magnitude);
    const double score = 20.0 * cv::mean(magnitude)[0];
    VX_LOG_DEBUG("Blur Score: {}", score);
    return score;
}

int BoundaryMargin::Get(int32_t minFaceSideMax, float factor) {
    // The margin is computed only on the first call to each BoundaryMargin object. Later calls
    // return that first value whatever arguments they pass. For example, 112 and 0.25 give 28.
    std::call_once(once, [&] { value = static_cast<int>(static_cast<float>(minFaceSideMax) * factor); });
    return value;
}

BoundaryMargin &ProcessBoundaryMargin() {
    // A function-local static: a single instance per process, initialised on first use, and C++
    // guarantees thread-safe initialisation.
    static BoundaryMargin margin;
    return margin;
}

// A lock-free log limiter. A report is logged when nothing has been logged yet, when the clock
// went backwards, or when intervalMs has passed. Otherwise it is only counted. For example, with a
// 1000 ms interval and a last log at 5000, a report at 5400 is counted, and a report at 6000 logs
// together with the count.
bool AlignmentFailureLogLimiter::Report(uint64_t nowMs, const AlignmentQualityMetrics &metrics) {
    uint64_t last = lastLogMs.load();
    while (last == kNever || nowMs < last || nowMs - last >= intervalMs) {
        // compare_exchange_weak may also fail spuriously. On any failure `last` is reloaded with
        // the stored time, so the while condition is tested again against the real value.
        if (!lastLogMs.compare_exchange_weak(last, nowMs)) {
            continue;  // `last` now holds the winner's time: decide again
        }
        // The exchange reads and clears the count in one step, so repeats counted by other threads
        // after this point go into the next report.
        const uint64_t held = suppressed.exchange(0);
        if (held > 0) {
            VX_LOG_WARN("Alignment quality check failed (suppressed {} repeats)", held);
        } else {
            VX_LOG_WARN("Alignment quality check failed");
        }
        VX_LOG_WARN("  alignment_error={:.3f}px max_landmark_error={:.3f}px det={:.6f} brightness={:.2f} "
                    "laplacian_var={:.2f}",
                    metrics.alignment_error, metrics.max_landmark_error, metrics.det, metrics.brightness,
                    metrics.laplacian_var);
        return true;
    }
    suppressed.fetch_add(1);
    return false;
}

AlignmentFailureLogLimiter &ProcessAlignmentFailureLimiter() {
    static AlignmentFailureLogLimiter limiter;
    return limiter;
}

void VxFaceRecognizer::EvaluateValidityOfFaceEmbeddings(std::vector<VxObject> &faces) {
    // The caller's vector shrinks: objects that are not faces, have no identity, or have an empty
    // embedding are erased before rating.
    faces.erase(std::remove_if(faces.begin(), faces.end(),
                               [](const VxObject &o) {
                                   return !o.identity || o.identity->embed.empty() || o.type != VxObjectType::face;
                               }),
                faces.end());
    for (VxObject &face : faces) {
        // Starts from the current flag, and each check can only clear it, so an invalid embedding
        // never becomes valid here.
        bool valid = face.validEmbedding;
        if (face.confidence < kMinEmbeddingConfidence) {
            VX_LOG_DEBUG("Embedding Validation: confidence too low: {}", face.confidence);
            valid = false;
        }
        // A box is rejected only when both sides are under 10; for example, 8x40 passes.
        if (face.box.width < kMinEmbeddingBoxSide && face.box.height < kMinEmbeddingBoxSide) {
            VX_LOG_DEBUG("Embedding Validation: size too small: width = {}, height = {}", face.box.width,
                         face.box.height);
            valid = false;
        }
        if (IsInvalidPose(face, embeddingPoseLimits)) {
            VX_LOG_DEBUG("Embedding Validation: pose invalide: yaw = {}, roll = {}, pitch = {}", face.identity->yaw,
                         face.identity->roll, face.identity->pitch);
            valid = false;
        }
        const float blur = face.identity->blurness;
        // A blur score of zero or below counts as not measured and is not held against the face.
        if (blur > 0.0f && blur < kMinEmbeddingBlurScore) {
            VX_LOG_DEBUG("Embedding Validation: blur score {} < 16", blur);
            valid = false;
        }
        face.validEmbedding = valid;
    }
}

void VxFaceRecognizer::EstimateFaceQuality(const uint8_t *frame, int width, int height, FrameColorFormat format,
                                           uint64_t option, std::vector<VxObject> &objects) {
    // Without a mask detector nothing is checked, so even a bad frame returns quietly.
    if (!maskDetector) {
        return;
    }
    const bool knownFormat =
        format == FrameColorFormat::rgb || format == FrameColorFormat::bgr || format == FrameColorFormat::nv12;
    // NV12 needs even sides because the frame is read as height * 3 / 2 single-byte rows with
    // half-size chroma.
    const bool usableFrame = frame != nullptr && width > 0 && height > 0 &&
                             (format != FrameColorFormat::nv12 || (width % 2 == 0 && height % 2 == 0));
    if (!knownFormat) {
        VX_LOG_ERROR("Only support YUV / BGR input");
        throw std::runtime_error("Assertion error.");
    }
    if (!usableFrame) {
        VX_LOG_ERROR("Invalid frame: {}x{} in format {}", width, height, static_cast<int>(format));
        throw std::runtime_error("Assertion error.");
    }
    auto *data = const_cast<uint8_t *>(frame);
    cv::Mat working;
    if (format == FrameColorFormat::nv12) {
        cv::cvtColor(cv::Mat(height * 3 / 2, width, CV_8UC1, data), working, cv::COLOR_YUV2RGB_NV12);
    } else if (format == FrameColorFormat::rgb) {
        // An RGB frame is wrapped in place without a copy; the crop taken below is cloned anyway.
        working = cv::Mat(height, width, CV_8UC3, data);
    } else {
        cv::cvtColor(cv::Mat(height, width, CV_8UC3, data), working, cv::COLOR_BGR2RGB);
    }
    const cv::Rect frameRect(0, 0, width, height);
    for (VxObject &object : objects) {
        if (!IsUsableBox(object.box)) {
            continue;
        }
        // The box is truncated to integers, grown 1.5 times about its centre and clipped to the
        // frame. A box wholly outside the frame comes out empty and is skipped.
        cv::Rect r(static_cast<int>(object.box.x), static_cast<int>(object.box.y), static_cast<int>(object.box.width),
                   static_cast<int>(object.box.height));
        ScaleRectAboutCenter(r, 1.5f, 1.5f);
        r &= frameRect;
        if (r.empty()) {
            continue;
        }
        // The clone gives a contiguous buffer. Process receives only a data pointer with columns
        // and rows, so a row step cannot be passed to it.
        const cv::Mat crop = working(r).clone();
        std::vector<VxObject> found;
        maskDetector->Process(crop.data, crop.cols, crop.rows, FrameColorFormat::rgb, option, found);
        if (found.empty()) {
            continue;
        }
        // Sorting is by descending confidence, and the stable sort keeps detector order among
        // ties. An unknown top type is named "none". The object's type is overwritten with the top
        // class, unlike in AnalyzeFace.
        std::stable_sort(found.begin(), found.end(),
                         [](const VxObject &a, const VxObject &b) { return a.confidence > b.confidence; });
        const VxObject &top = found.front();
        const auto name = s_VxObjectTypeToString.find(top.type);
        const std::string className = name != s_VxObjectTypeToString.end() ? name->second : "none";
        object.SetFaceMaskAttribute(className, true, top.confidence);
        object.type = top.type;
        VX_LOG_DEBUG("Quality type: {}, conf: {}", className, top.confidence);
    }
}

}  // namespace optiva
}  // namespace qelt
