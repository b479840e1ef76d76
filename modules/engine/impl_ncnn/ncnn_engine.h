// Engine over ncnn: a .param text graph plus a .bin weight file. Outputs are
// planar 32-bit floats, channel k at k * cstep floats from the start.
#pragma once

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <ncnn/mat.h>
#include <ncnn/net.h>

#include "engine/engine.h"

namespace qelt {
namespace optiva {

class NcnnEngine : public Engine {
public:
    NcnnEngine();
    ~NcnnEngine() override;

    bool Initialize(const std::string &modelPath) override;
    bool SetInferShape(const TensorDesc &desc) override;
    bool Release() override;
    bool CopyFrameToInputBuffer(const std::string &inputName, const float *mean, const float *scale) override;
    bool CopyFrameToInputBuffer(const std::string &inputName, uint32_t value) override;
    bool CopyBufferToInputBuffer(const std::string &inputName, const void *data, size_t size) override;
    bool Run() override;
    const float *GetOutputBuffer(const std::string &outputName) override;
    const float *GetOutputChannelBuffer(const std::string &outputName, int32_t channel) override;
    size_t GetOutputChannelLength(const std::string &outputName, int32_t channel) override;

private:
    void LogModelOutputs();
    void DropNetwork();

    // Replaced whole after a failed load: ncnn's clear() leaves the input and
    // output name lists pointing into the blobs it frees.
    std::unique_ptr<ncnn::Net> network;
    std::vector<ncnn::Mat> inputMats;
    std::unordered_map<std::string, ncnn::Mat> outputs;
};

}  // namespace optiva
}  // namespace qelt
