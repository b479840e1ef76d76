// Head pose (yaw, pitch, roll in degrees) from three 66-bin distributions.
#pragma once

#include "qelt/optiva/face_attr_model.h"

namespace qelt {
namespace optiva {

class VxFacePoseEstimator : public FaceAttrModel {
public:
    // `unusedParameter` is the recognizer's 180, kept for its callers and read by nothing.
    explicit VxFacePoseEstimator(int unusedParameter = 180) : unusedParameter(unusedParameter) {}
    ~VxFacePoseEstimator() override;
    int Init(const std::string &modelPath, int option) override;
    int Process(const uint8_t *data, int width, int height, FrameColorFormat format, VxObject &object) override;

private:
    struct PoseIO : FaceModelIO {
        uint32_t binCount = 0;
        uint32_t binWidth = 0;
    };
    PoseIO config;
    uint32_t binCount = 0;
    uint32_t binWidth = 0;
    uint32_t angleOffset = 0;
    float mean[3] = {127.5f, 127.5f, 127.5f};
    float scale[3] = {0.0078125f, 0.0078125f, 0.0078125f};
    int unusedParameter;
};

}  // namespace optiva
}  // namespace qelt
