/*
 * Runs a small face-crop model on one image and stores the first value of each model output as a
 * verifier score in the object's identity record. Init picks one of two fixed input/output layouts
 * from a substring of the model path, then creates the engine. Process loads the image, runs the
 * model, reads every output and maps its name to a FaceVerifyType. Init must come first, because
 * Process reads the config and displayName that Init sets.
 */
#include "qelt/optiva/vx_face_verifier.h"

#include <utility>
#include <vector>

#include "qelt/common/logging.h"

namespace qelt {
namespace optiva {

namespace {

const FaceModelIO kCropQualityDefaults{64,
                                       64,
                                       {"input"},
                                       {"is_invalid_cropped", "occluded", "blur_motion", "blur_focus", "bad_pose"}};
const FaceModelIO kNonFaceDefaults{64, 64, {"input"}, {"non_face"}};

}  // namespace

int VxFaceCropQualityVerifier::Init(const std::string &modelPath, int) {
    Reset();
    // A path containing "Mirrim_nonface_verifier" gets the single non_face output; any other path
    // gets the five crop-quality outputs.
    if (modelPath.find("Mirrim_nonface_verifier") != std::string::npos) {
        config = kNonFaceDefaults;
        displayName = "NonFaceQualityVerifier";
    } else {
        config = kCropQualityDefaults;
        displayName = "CropQualityVerifier";
    }
    VX_LOG_DEBUG("{} Model infer size: {}x{}", displayName, config.inputW, config.inputH);
    CreateModelEngine(displayName, modelPath, config, InputChannelOrder::rgb);
    return 0;
}

int VxFaceCropQualityVerifier::Process(const uint8_t *data, int width, int height, FrameColorFormat format,
                                       VxObject &object) {
    const char *kClass = "VxFaceCropQualityVerifier";
    // An empty inputNames list yields an empty input name rather than an out-of-range index.
    const std::string inputName = config.inputNames.empty() ? std::string() : config.inputNames[0];
    const cv::Size fit = LoadImage(VX_MODEL_SITE, kClass, inputName, data, width, height, format, mean, scale);
    // The logged ratios are model input size over fitted size; for example, a 64-pixel input
    // fitted from 128 pixels logs 0.5.
    VX_LOG_DEBUG("data: w={}, h={}, inferScaleW={}, inferScaleH={}", width, height,
                 static_cast<float>(GetInputWidth()) / fit.width, static_cast<float>(GetInputHeight()) / fit.height);
    RunTimed(VX_MODEL_SITE, kClass);

    const int64_t start = NowNs();
    ObjectIDs &identity = IdentityOf(object);
    // Every output is read before any score is stored, so a failed one leaves the record as it was.
    std::vector<std::pair<FaceVerifyType, float>> scores;
    for (const std::string &output : GetOutputNames()) {
        const float *values =
            OutputValues(VX_MODEL_SITE, output, 1,
                         "Invalid pointer for " + displayName + " model output buffer " + output);
        // at() throws for an output name the map lacks; only element 0 of each output is read.
        scores.emplace_back(s_StringToFaceVerifyType.at(output), values[0]);
        VX_LOG_DEBUG("{} verify type = {}, output = {}", displayName, output, values[0]);
    }
    for (const auto &score : scores) {
        identity.verifier_score[score.first] = score.second;
    }
    LogPostProcessTime(VX_MODEL_SITE, start);
    return 0;
}

}  // namespace optiva
}  // namespace qelt
