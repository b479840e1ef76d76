// Faces of one photograph good enough to enrol.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <cerrno>
#include <cstring>
#include <new>

#include "qelt/common/logging.h"
#include "qelt/optiva/face_rect_ops.h"
#include "photo_limits.h"
#include "vx_face_recognizer.h"

namespace qelt {
namespace optiva {

namespace {

// Both helpers read unsigned big-endian integers, the byte order used in PNG and JPEG headers.
uint32_t BigEndian32(const uint8_t *p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

uint32_t BigEndian16(const uint8_t *p) { return (uint32_t{p[0]} << 8) | uint32_t{p[1]}; }

}  // namespace

// Reads width and height from the file header without decoding the image. For PNG, the IHDR chunk
// must start at offset 12, and width and height sit at offsets 16 and 20. For JPEG, markers are
// walked from offset 2 until a frame header is found. False means no size was found, and only the
// check after decoding applies.
bool AnnouncedImageSize(const std::vector<uint8_t> &bytes, uint64_t &width, uint64_t &height) {
    static const uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    if (bytes.size() >= 24 && std::memcmp(bytes.data(), kPngSignature, 8) == 0 &&
        std::memcmp(bytes.data() + 12, "IHDR", 4) == 0) {
        width = BigEndian32(bytes.data() + 16);
        height = BigEndian32(bytes.data() + 20);
        return true;
    }
    if (bytes.size() >= 4 && bytes[0] == 0xFF && bytes[1] == 0xD8) {
        size_t pos = 2;
        while (pos + 4 <= bytes.size()) {
            if (bytes[pos] != 0xFF) {
                return false;
            }
            const uint8_t marker = bytes[pos + 1];
            // Fill bytes pad between markers; the walk advances by one byte and looks again.
            if (marker == 0xFF) {  // fill byte
                ++pos;
                continue;
            }
            // These markers carry no length field, so only the two marker bytes are skipped.
            if (marker == 0xD8 || marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {
                pos += 2;
                continue;
            }
            const uint32_t length = BigEndian16(bytes.data() + pos + 2);
            // These are the start-of-frame markers, excluding the three codes in this range that
            // are not frames. In a frame segment, height is at offset 5 and width at offset 7 from
            // the marker, which is why nine bytes are needed.
            const bool isFrame = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 &&
                                 marker != 0xCC;
            if (isFrame) {
                if (pos + 9 > bytes.size()) {
                    return false;
                }
                height = BigEndian16(bytes.data() + pos + 5);
                width = BigEndian16(bytes.data() + pos + 7);
                return true;
            }
            // Reaching the scan or the end-of-image before any frame stops the walk. So does a
            // length below 2, since the length includes its own two bytes.
            if (marker == 0xDA || marker == 0xD9 || length < 2) {
                return false;
            }
            // Skips the two marker bytes plus the segment, whose length includes its own length
            // field.
            pos += 2 + length;
        }
    }
    return false;
}

// O_NONBLOCK keeps the open call from waiting when the path is a FIFO; fstat then rejects anything
// that is not a regular file. The byte cap is checked before memory is allocated.
PhotoReadResult ReadPhotograph(const std::string &path, cv::Mat &bgr, std::string &reason) {
    bgr.release();
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        reason = std::strerror(errno);
        return PhotoReadResult::unreadable;
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        reason = "not a regular file";
        return PhotoReadResult::unreadable;
    }
    if (static_cast<uint64_t>(info.st_size) > kMaxPhotographBytes) {
        ::close(fd);
        reason = "file larger than " + std::to_string(kMaxPhotographBytes) + " bytes";
        return PhotoReadResult::tooLarge;
    }
    std::vector<uint8_t> bytes;
    try {
        bytes.resize(static_cast<size_t>(info.st_size));
    } catch (const std::bad_alloc &) {
        ::close(fd);
        reason = "out of memory";
        return PhotoReadResult::unreadable;
    }
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
        // A read interrupted by a signal is retried. End of file or an error ends the loop with
        // whatever was read.
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        done += static_cast<size_t>(n);
    }
    ::close(fd);
    // The buffer is trimmed to the bytes actually read, in case the file shrank.
    bytes.resize(done);

    uint64_t width = 0;
    uint64_t height = 0;
    // Both dimensions are at most 32 bits wide, so their product fits in 64 bits. The check runs
    // before decoding so an oversized image is refused without decoding it.
    if (AnnouncedImageSize(bytes, width, height) && width * height > kMaxPhotographPixels) {
        reason = "image of " + std::to_string(width) + "x" + std::to_string(height) + " pixels is above " +
                 std::to_string(kMaxPhotographPixels);
        return PhotoReadResult::tooLarge;
    }
    try {
        bgr = cv::imdecode(bytes, cv::IMREAD_COLOR);
    } catch (const cv::Exception &e) {
        reason = e.what();
        bgr.release();
    } catch (const std::bad_alloc &) {
        reason = "out of memory";
        bgr.release();
    }
    if (bgr.empty() || bgr.type() != CV_8UC3) {
        if (reason.empty()) {
            reason = "not a decodable image";
        }
        bgr.release();
        return PhotoReadResult::unreadable;
    }
    // Checked again after decoding, since the header may have had no readable size or may not
    // match the decoded image.
    if (static_cast<uint64_t>(bgr.cols) * static_cast<uint64_t>(bgr.rows) > kMaxPhotographPixels) {
        reason = "decoded image above the pixel cap";
        bgr.release();
        return PhotoReadResult::tooLarge;
    }
    return PhotoReadResult::ok;
}

// This public entry point rebuilds the enrolment detector for each call and releases it
// afterwards.
int VxFaceRecognizer::InferenceOnImage(const std::string &imagePath, std::vector<VxObject> &faces) {
    return InferOnImage(imagePath, faces, true);
}

// Found faces are appended to faces, not substituted for its contents.
void VxFaceRecognizer::DetectFaceEnroll(const uint8_t *frame, int width, int height, FrameColorFormat format,
                                        uint64_t option, std::vector<VxObject> &faces) {
    if (!enrollDetector) {
        VX_LOG_ERROR("Enrollment detector not initialized");
        return;
    }
    std::vector<VxObject> found;
    enrollDetector->Process(frame, width, height, format, option, found);
    faces.insert(faces.end(), found.begin(), found.end());
}

// Flow: read, convert to RGB, detect with the enrolment detector, and fall back to the primary
// detector if it finds nothing. Then select up to five faces, optionally filter by pose, and
// compute landmarks and features. The result is left empty on every failure path.
int VxFaceRecognizer::InferOnImage(const std::string &imagePath, std::vector<VxObject> &faces,
                                   bool rebuildEnrollDetector) {
    faces.clear();
    cv::Mat image;
    std::string reason;
    if (ReadPhotograph(imagePath, image, reason) != PhotoReadResult::ok) {
        VX_LOG_ERROR("Failed to open image: {}", imagePath);
        VX_LOG_ERROR("{}: {}", imagePath, reason);
        return kInferenceUnreadable;
    }
    VX_LOG_DEBUG("Image path: {} with size: {}x{}", imagePath, image.cols, image.rows);
    // Every model below is called with the RGB format, so the image is converted once here.
    cv::cvtColor(image, image, cv::COLOR_BGR2RGB);
    const int width = image.cols;
    const int height = image.rows;

    if (rebuildEnrollDetector) {
        InitEnrollDetector(enrollDetectorModelPath, 1, enrollDetectorConfidence);
    }
    std::vector<VxObject> candidates;
    if (enrollDetector) {
        try {
            DetectFaceEnroll(image.data, width, height, FrameColorFormat::rgb, 0, candidates);
        } catch (...) {
            if (rebuildEnrollDetector) {
                // The detector is released even when Process throws, and the exception is then
                // passed on.
                enrollDetector.reset();
            }
            throw;
        }
        if (rebuildEnrollDetector) {
            enrollDetector.reset();
        }
        VX_LOG_DEBUG("Enrollment detector: {} faces detected", candidates.size());
    }
    if (candidates.empty()) {
        DetectFace(image.data, width, height, FrameColorFormat::rgb, 0, true, candidates);
        VX_LOG_DEBUG("Primary detector: {} faces detected", candidates.size());
        if (candidates.empty()) {
            VX_LOG_DEBUG("Early return due to faces.empty");
            return kInferenceNoFace;
        }
    }
    for (size_t i = 0; i < candidates.size(); ++i) {
        const VxObject &c = candidates[i];
        const auto typeName = s_VxObjectTypeToString.find(c.type);
        VX_LOG_DEBUG("face[{}] = {}, {}, {}, {}, conf: {}, type: {}", i, c.box.x, c.box.y, c.box.width,
                     c.box.height, c.confidence,
                     typeName == s_VxObjectTypeToString.end() ? std::string("?") : typeName->second);
    }
    std::vector<VxObject> selected;
    // At most five faces are kept, and masked faces are skipped when enrollMaskFilter is set.
    SelectBoxes(5, candidates, enrollMaskFilter, false, selected, width, height);
    VX_LOG_DEBUG("Number of face after box selection: {}", selected.size());
    if (selected.empty()) {
        VX_LOG_WARN("No face qualified to enroll");
        return kInferenceNoQualifiedFace;
    }
    if (enrollPoseEstimation) {
        EstimateFacePose(image.data, width, height, FrameColorFormat::rgb, 0, selected);
        if (enrollPoseFilter) {
            selected.erase(std::remove_if(selected.begin(), selected.end(),
                                          [this](const VxObject &f) { return IsInvalidPose(f, poseLimits); }),
                           selected.end());
            if (selected.empty()) {
                VX_LOG_WARN("Skip all faces due to invalid poses");
                return kInferenceLargePose;
            }
        }
    }
    // Landmarks are predicted before features are extracted, and only for the faces that remain
    // after filtering.
    PredictFaceLandmark(image.data, width, height, FrameColorFormat::rgb, 0, selected);
    ExtractFaceFeature(image.data, width, height, FrameColorFormat::rgb, 0, selected);

    // These factors map the image width and height to 1000. For example, a width of 640 gives toX
    // = 1.5625, since 640 × 1.5625 = 1000.
    const float toX = 1000.0f / static_cast<float>(width);
    const float toY = 1000.0f / static_cast<float>(height);
    for (VxObject &face : selected) {
        ScaleRectAboutCenter(face.box, 1.75f, 1.75f);
        ScaleRect(face.box, toX, toY);
        VX_LOG_DEBUG("Face bbox after scaling: x={}, y={}, w={}, h={}", face.box.x, face.box.y, face.box.width,
                     face.box.height);
    }
    for (VxObject &face : selected) {
        // Each returned face gets a fresh tracker id from NextTrackletId.
        face.trackerID = static_cast<uint32_t>(NextTrackletId());
    }
    faces = std::move(selected);
    VX_LOG_INFO("Number of extracted face embeddings after inference on image: {}", faces.size());
    return kInferenceSuccess;
}

}  // namespace optiva
}  // namespace qelt

namespace qelt {
namespace optiva {

// directDetectionMinConfidence always uses the high recognition level's threshold, whatever
// recognitionLevel is set to.
BoxSelectionParams VxFaceRecognizer::SelectionParams() const {
    BoxSelectionParams params;
    params.minDetectionConfidence = minDetectionConfidence;
    params.largeFaceMinConfidence = largeFaceMinConfidence;
    params.directDetection = directDetection;
    params.recognitionLevel = recognitionLevel;
    params.directDetectionMinConfidence =
        GetFaceLevelThreshold(FaceLevelThresholds::minDetectionConfidence, RecognitionLevel::high);
    return params;
}

void VxFaceRecognizer::SelectBoxes(uint32_t maxFaces, std::vector<VxObject> &objects, bool skipMasked,
                                   bool checkLargeFaces, std::vector<VxObject> &selected, int detWidth,
                                   int detHeight) {
    // Only objects of face type are considered, using the thresholds from SelectionParams.
    optiva::BoxSelection(SelectionParams(), maxFaces, objects, {VxObjectType::face}, skipMasked, checkLargeFaces,
                         selected, detWidth, detHeight);
}

}  // namespace optiva
}  // namespace qelt
