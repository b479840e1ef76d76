// Engine over MNN: a .mnn model file, or one of the built-in model images
// when the file cannot be opened. Outputs are read from host copies of the
// session's output tensors, allocated once at Initialize.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <MNN/ImageProcess.hpp>
#include <MNN/Interpreter.hpp>
#include <MNN/Tensor.hpp>

#include "engine/engine.h"

namespace qelt {
namespace optiva {

class MNNEngine : public Engine {
public:
    MNNEngine();
    ~MNNEngine() override;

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
    bool CreateInterpreter(const std::string &modelPath);
    bool BindInputs();
    bool BindOutputs();
    void DropSession();

    std::shared_ptr<MNN::Interpreter> interpreter;
    MNN::Session *session = nullptr;
    std::vector<MNN::Tensor *> inputTensors;
    std::vector<std::shared_ptr<MNN::CV::ImageProcess>> imageProcesses;
    std::unordered_map<std::string, MNN::Tensor *> hostOutputs;
    std::map<std::string, MNN::Tensor *> sessionOutputs;
};

}  // namespace optiva
}  // namespace qelt
