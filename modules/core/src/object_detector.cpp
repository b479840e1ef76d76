/*
 * Base object detector plus two NV12 image helpers. The constructor sets up the OpenCV logger and
 * logs the build version and commit. The Init and Process overloads, SetConfidence, GetInferSize
 * and GetDetectorIndices all log their name and throw through Refuse, while other members store or
 * return plain fields or do nothing. BGRToNV12 turns a BGR image into an NV12 buffer, and CropNV12
 * cuts a region aligned to even coordinates out of such a buffer.
 */
#include "qelt/optiva/object_detector.h"

#include <cstring>
#include <stdexcept>

#include <opencv2/imgproc.hpp>

#include "qelt/common/logging.h"

#ifndef VEXA_SDK_VERSION
// The build may define these two macros; without them, the constructor's log lines print
// "unknown".
#define VEXA_SDK_VERSION "unknown"
#endif
#ifndef VEXA_SDK_COMMIT
#define VEXA_SDK_COMMIT "unknown"
#endif

namespace qelt {
namespace optiva {

ObjectDetector::ObjectDetector() {
    InitCvLogger("");
    VX_LOG_INFO("Detector version: {}", VEXA_SDK_VERSION);
    VX_LOG_INFO("Detector commit sha: {}", VEXA_SDK_COMMIT);
}

ObjectDetector::~ObjectDetector() = default;

// Logs the operation name and then throws std::runtime_error, so a method routed here ends in that
// exception.
void ObjectDetector::Refuse(const char *operation) {
    VX_LOG_INFO("{}: Not implemented yet.", operation);
    throw std::runtime_error("Not implemented yet.");
}

int ObjectDetector::Init(const std::string &, const std::string &, float) { Refuse("Init"); }

int ObjectDetector::Init(const unsigned char *, size_t, float) { Refuse("Init"); }

int ObjectDetector::Process(const unsigned char *, int, int, FrameColorFormat, std::vector<VxObject> &) {
    Refuse("Process");
}

int ObjectDetector::Process(const unsigned char *, int, int, FrameColorFormat, uint64_t, std::vector<VxObject> &) {
    Refuse("Process");
}

int ObjectDetector::Process(const cv::Mat &, uint64_t, std::vector<VxObject> &) { Refuse("Process"); }

int ObjectDetector::Process(const unsigned char *, int, int, const cv::Mat &, FrameColorFormat, uint64_t,
                            std::vector<VxObject> &) {
    Refuse("Process");
}

void ObjectDetector::SetInferSize(int, int) {
    VX_LOG_WARN("SetInferSize not implemented. Actual infer size depends on each detector's impl.");
}

void ObjectDetector::SetConfidence(float) { Refuse("SetConfidence"); }

void ObjectDetector::ReservedHookA() {}

void ObjectDetector::SetNmsEnabled(bool enabled) { nmsEnabled = enabled; }

void ObjectDetector::ReservedHookB() {}

void ObjectDetector::ReservedHookC() {}

void ObjectDetector::EnableEPTZ(bool) {}

void ObjectDetector::ReservedHookD() {}

void ObjectDetector::ReservedHookE() {}

cv::Mat ObjectDetector::GetImage() { return cv::Mat(); }

cv::Size ObjectDetector::GetInferSize() { Refuse("GetInferSize"); }

float ObjectDetector::GetConfidence() { return confidence; }

std::map<VxObjectType, int32_t> ObjectDetector::GetDetectorIndices() { Refuse("GetDetectorIndices"); }

// The low bit is cleared so that an odd size rounds down to even, because 4:2:0 chroma covers 2x2
// blocks: 641x481 becomes 640x480. width and height report the size actually converted.
// destination has height*3/2 rows of width bytes, with the luma plane first and then interleaved
// U,V pairs.
void BGRToNV12(const cv::Mat &source, cv::Mat &destination, int &width, int &height) {
    width = source.cols & ~1;
    height = source.rows & ~1;
    if (width == 0 || height == 0) {
        // Nothing to convert; the colour conversion refuses empty images.
        destination.release();
        return;
    }
    cv::Mat yv12;
    cv::cvtColor(source(cv::Rect(0, 0, width, height)), yv12, cv::COLOR_BGR2YUV_YV12);

    // For 640x480 this gives 307200 luma bytes and 76800 samples in each chroma plane.
    const size_t lumaBytes = static_cast<size_t>(width) * height;
    const size_t chromaSamples = lumaBytes / 4;
    destination.create(height * 3 / 2, width, CV_8UC1);
    std::memcpy(destination.data, yv12.data, lumaBytes);
    // YV12 holds the V plane before the U plane; NV12 interleaves U, V.
    const unsigned char *vPlane = yv12.data + lumaBytes;
    const unsigned char *uPlane = vPlane + chromaSamples;
    unsigned char *uv = destination.data + lumaBytes;
    for (size_t i = 0; i < chromaSamples; ++i) {
        uv[2 * i] = uPlane[i];
        uv[2 * i + 1] = vPlane[i];
    }
}

// source must hold frameSize.height luma rows followed by the chroma rows. roi is clipped to the
// frame and snapped to even values, then written back so the caller sees the region actually cut.
void CropNV12(const cv::Mat &source, cv::Mat &destination, const cv::Size &frameSize, cv::Rect &roi) {
    cv::Rect r = roi & cv::Rect(0, 0, frameSize.width, frameSize.height);
    if (r.width <= 0 || r.height <= 0) {
        // An empty intersection becomes an all-zero rect, so roi comes back empty and destination
        // is left untouched.
        r = cv::Rect(0, 0, 0, 0);
    }
    // Chroma is subsampled 2x2: edges and sizes must be even.
    if (r.x % 2 != 0) {
        r.x -= 1;
        r.width += 1;
    }
    if (r.y % 2 != 0) {
        r.y -= 1;
        r.height += 1;
    }
    if (r.width % 2 != 0) {
        // An odd size grows by one if that stays inside the frame, and otherwise shrinks by one.
        // For example, x=3,w=4 first becomes x=2,w=5; since 2+5<640, it ends as w=6.
        r.width += (r.x + r.width < frameSize.width) ? 1 : -1;
    }
    if (r.height % 2 != 0) {
        r.height += (r.y + r.height < frameSize.height) ? 1 : -1;
    }
    roi = r;
    if (r.width > 0 && r.height > 0) {
        const cv::Mat luma = source(cv::Rect(r.x, r.y, r.width, r.height));
        // Chroma rows begin at frameSize.height and each one covers two luma rows, so the crop
        // takes r.height/2 rows from r.y/2 onward over the same column range. vconcat then stacks
        // them under the luma rows.
        const cv::Mat chroma = source(cv::Rect(r.x, frameSize.height + r.y / 2, r.width, r.height / 2));
        cv::vconcat(luma, chroma, destination);
    }
}

}  // namespace optiva
}  // namespace qelt
