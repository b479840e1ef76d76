// Five facial points in a face box, stored in frame pixels.
#pragma once

#include "qelt/optiva/face_attr_model.h"

namespace qelt {
namespace optiva {

class VxFaceLandmark : public FaceAttrModel {
public:
    int Init(const std::string &modelPath, int option) override;
    int Reset() override;
    // `data` shows exactly the object's box; the box maps the points back.
    int Process(const uint8_t *data, int width, int height, FrameColorFormat format, VxObject &object) override;

    uint32_t PointCount() const { return pointCount; }

private:
    FaceModelIO config;
    uint32_t pointCount = 0;
    float mean[3] = {0.0f, 0.0f, 0.0f};
    float scale[3] = {1.0f, 1.0f, 1.0f};
};

}  // namespace optiva
}  // namespace qelt
