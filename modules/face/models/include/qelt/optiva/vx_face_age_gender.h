// Age in years and gender of an aligned face, and the 96 x 96 alignment template.
#pragma once

#include "qelt/optiva/face_attr_model.h"

namespace qelt {
namespace optiva {

class VxFaceAgeGenderModel : public FaceAttrModel {
public:
    int Init(const std::string &modelPath, int option) override;
    // `data` is a face aligned onto GetRefAnchor() in GetInferSize() pixels.
    int Process(const uint8_t *data, int width, int height, FrameColorFormat format, VxObject &object) override;
    const float *GetRefAnchor() override { return refAnchor; }

private:
    FaceModelIO config;
    float refAnchor[10] = {32.8239f, 44.3111f, 63.0268f, 44.1439f, 48.0216f,
                           61.4884f, 35.6136f, 79.1703f, 60.6255f, 79.0320f};
};

}  // namespace optiva
}  // namespace qelt
