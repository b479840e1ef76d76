/*
 * Head pose estimator: a 64 x 64 BGR crop gives three 66-bin score vectors. Each vector becomes an
 * angle in degrees through a softmax expectation over 3-degree bins, and the angles are stored as
 * yaw, pitch and roll by output position.
 */
#include "qelt/optiva/vx_face_pose.h"

#include <algorithm>
#include <cmath>
#include <map>

#include "qelt/common/logging.h"

namespace qelt {
namespace optiva {

namespace {

constexpr uint32_t kBinCount = 66;
constexpr uint32_t kBinWidth = 3;

}  // namespace

VxFacePoseEstimator::~VxFacePoseEstimator() { DestroyEngine(); }

int VxFacePoseEstimator::Init(const std::string &modelPath, int) {
    Reset();
    config = PoseIO();
    // Only the FaceModelIO part is replaced; the bin fields are set just after.
    static_cast<FaceModelIO &>(config) = FaceModelIO{64, 64, {"input"}, {"fc_yaw", "fc_pitch", "fc_roll"}};
    config.binCount = kBinCount;
    config.binWidth = kBinWidth;
    binCount = config.binCount;
    binWidth = config.binWidth;
    // This centres the bins on zero: 66 / 2 * 3 = 99 degrees.
    angleOffset = binCount / 2 * binWidth;
    VX_LOG_DEBUG("Pose Model infer size: {}x{}", config.inputW, config.inputH);
    CreateModelEngine("HeadPose", modelPath, config, InputChannelOrder::bgr);
    return 0;
}

int VxFacePoseEstimator::Process(const uint8_t *data, int width, int height, FrameColorFormat format,
                                 VxObject &object) {
    LoadAndRun(VX_MODEL_SITE, "VxFacePoseEstimator", config, data, width, height, format, mean, scale);

    const int64_t start = NowNs();
    ObjectIDs &identity = IdentityOf(object);
    const std::vector<std::string> outputs = GetOutputNames();
    std::map<std::string, float> angles;
    for (const std::string &output : outputs) {
        const float *s = OutputValues(VX_MODEL_SITE, output, binCount,
                                      "Invalid pointer for face pose model output buffer " + output);
        // Softmax with the largest score subtracted, so scores of any size stay finite.
        const float top = *std::max_element(s, s + binCount);
        float sum = 0.0f, expected = 0.0f;
        for (uint32_t i = 0; i < binCount; ++i) {
            const float e = std::exp(s[i] - top);
            sum += e;
            expected += static_cast<float>(i) * e;
        }
        // The expected bin index times the bin width, minus the offset. For example, all weight on
        // bin 33 gives 3 * 33 - 99 = 0 degrees, and all on bin 65 gives 96, so angles fall in
        // [-99, 96].
        const float angle = static_cast<float>(binWidth) * (expected / sum) - static_cast<float>(angleOffset);
        angles[output] = angle;
        VX_LOG_DEBUG("{} = {} Deg", output, angle);
    }
    // Angles are assigned in the order GetOutputNames returns them; with fewer than three outputs
    // the identity's angles are left unchanged.
    if (outputs.size() >= 3) {
        identity.yaw = angles[outputs[0]];
        identity.pitch = angles[outputs[1]];
        identity.roll = angles[outputs[2]];
    }
    LogPostProcessTime(VX_MODEL_SITE, start);
    return 0;
}

}  // namespace optiva
}  // namespace qelt
