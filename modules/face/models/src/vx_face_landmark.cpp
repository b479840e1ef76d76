/*
 * Five-point facial landmark model: a 96 x 96 BGR crop yields ten floats as (x, y) pairs. They are
 * fractions of the model input and are mapped into frame coordinates through the object's box.
 */
#include "qelt/optiva/vx_face_landmark.h"

#include "qelt/common/logging.h"

namespace qelt {
namespace optiva {

namespace {

const FaceModelIO kLandmarkDefaults{96, 96, {"input.1"}, {"81"}};
constexpr uint32_t kLandmarkPoints = 5;

}  // namespace

// Only the point count is cleared; the base reset is not called.
int VxFaceLandmark::Reset() {
    pointCount = 0;
    return 0;
}

int VxFaceLandmark::Init(const std::string &modelPath, int) {
    Reset();
    config = kLandmarkDefaults;
    pointCount = kLandmarkPoints;
    VX_LOG_DEBUG("Landmark Model infer size: {}x{}", config.inputW, config.inputH);
    CreateModelEngine("FacialLandmark", modelPath, config, InputChannelOrder::bgr);
    return 0;
}

int VxFaceLandmark::Process(const uint8_t *data, int width, int height, FrameColorFormat format, VxObject &object) {
    const char *kClass = "VxFaceLandmark";
    const std::string inputName = config.inputNames.empty() ? std::string() : config.inputNames[0];
    const cv::Size fit = LoadImage(VX_MODEL_SITE, kClass, inputName, data, width, height, format, mean, scale);
    // These factors undo the fit, turning a fraction of the input into a fraction of the crop. For
    // example, an input 96 wide with a fitted width of 48 gives scaleW 2.
    const float scaleW = static_cast<float>(GetInputWidth()) / fit.width;
    const float scaleH = static_cast<float>(GetInputHeight()) / fit.height;
    VX_LOG_DEBUG("data: w={}, h={}, scaleW={}, scaleH={}", width, height, scaleW, scaleH);
    RunTimed(VX_MODEL_SITE, kClass);

    const int64_t start = NowNs();
    ObjectIDs &identity = IdentityOf(object);
    for (const std::string &output : GetOutputNames()) {
        const float *out =
            OutputValues(VX_MODEL_SITE, output, 2 * size_t{pointCount},
                         "Invalid pointer for landmark model output buffer " + output);
        // Overwritten for each output, so the last output's points are kept.
        identity.landmarks.resize(pointCount);
        const cv::Rect2f &box = object.box;
        for (uint32_t i = 0; i < pointCount; ++i) {
            // For example, out x 0.25, scaleW 2, box x 100 and box width 80 give 0.25 * 2 * 80 +
            // 100 = 140.
            const float x = out[2 * i] * scaleW * box.width + box.x;
            const float y = out[2 * i + 1] * scaleH * box.height + box.y;
            identity.landmarks[i] = cv::Point2f(x, y);
            VX_LOG_DEBUG("Landmark: ({}, {})", x, y);
        }
    }
    LogPostProcessTime(VX_MODEL_SITE, start);
    return 0;
}

}  // namespace optiva
}  // namespace qelt
