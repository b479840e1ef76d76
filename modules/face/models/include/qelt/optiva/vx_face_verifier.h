// Crop-quality verifier (five defect scores) and non-face verifier (one
// score): one class, the role chosen by the model path at Init.
#pragma once

#include "qelt/optiva/face_attr_model.h"

namespace qelt {
namespace optiva {

class VxFaceCropQualityVerifier : public FaceAttrModel {
public:
    int Init(const std::string &modelPath, int option) override;
    // Stores the first float of every output under the verify type of the
    // output's name in `verifier_score`.
    int Process(const uint8_t *data, int width, int height, FrameColorFormat format, VxObject &object) override;

    const std::string &DisplayName() const { return displayName; }

private:
    FaceModelIO config;
    std::string displayName;
    float mean[3] = {127.5f, 127.5f, 127.5f};
    float scale[3] = {0.0175070017f, 0.0175070017f, 0.0175070017f};
};

}  // namespace optiva
}  // namespace qelt
