// The 512-float face embedding, scaled to unit length, and the 112 x 112
// alignment template.
#pragma once

#include "qelt/optiva/face_attr_model.h"

namespace qelt {
namespace optiva {

class VxFaceExtractor : public FaceAttrModel {
public:
    ~VxFaceExtractor() override;
    int Init(const std::string &modelPath, int option) override;
    int Reset() override;
    // `data` is a face aligned onto GetRefAnchor() in GetInferSize() pixels.
    int Process(const uint8_t *data, int width, int height, FrameColorFormat format, VxObject &object) override;
    const float *GetRefAnchor() override { return refAnchor; }

    uint32_t EmbeddingLength() const { return embeddingLength; }

private:
    FaceModelIO config;
    uint32_t embeddingLength = 0;
    float mean[3] = {127.5f, 127.5f, 127.5f};
    float scale[3] = {0.00784313f, 0.00784313f, 0.00784313f};
    float refAnchor[10] = {38.2946f, 51.6963f, 73.5318f, 51.5014f, 56.0252f,
                           71.7366f, 41.5493f, 92.3655f, 70.7299f, 92.2041f};
};

}  // namespace optiva
}  // namespace qelt
