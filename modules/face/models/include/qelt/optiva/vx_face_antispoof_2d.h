// 2-D anti-spoofing: the face variant scores the face crop, the context
// variant (model path containing "context") also names the attack type.
#pragma once

#include "qelt/optiva/face_attr_model.h"

namespace qelt {
namespace optiva {

class VxFaceAntiSpoofClassifier2D : public FaceAttrModel {
public:
    ~VxFaceAntiSpoofClassifier2D() override;
    int Init(const std::string &modelPath, int option) override;
    int Process(const uint8_t *data, int width, int height, FrameColorFormat format, VxObject &object) override;

    bool IsContext() const { return context; }

private:
    FaceModelIO config;
    float mean[3] = {123.675f, 116.28f, 103.53f};
    float scale[3] = {1.0f / 58.395f, 1.0f / 57.12f, 1.0f / 57.375f};
    bool context = false;
    int32_t attackTypeCount = 6;
};

}  // namespace optiva
}  // namespace qelt
