// The part of every model class that owns its inference engine: chooses the
// engine from the model file, declares the tensors, loads frames, runs the
// model and hands out its outputs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "engine/engine.h"
#include "engine/tensor_desc.h"
#include "qelt/optiva/frame_color_format.h"
#include "qelt/optiva/vx_types.h"

namespace qelt {
namespace optiva {

// Engine kinds this build can create (ncnn, MNN, auto, none); fixed before main.
extern const std::set<NeuralEngineType> s_AvailableEngineTypes;

class EngineBackend {
public:
    EngineBackend();
    virtual ~EngineBackend();
    EngineBackend(const EngineBackend &) = delete;
    EngineBackend &operator=(const EngineBackend &) = delete;

    // Engine kind named by a model path: "onnx" -> onnx (tensorrt when
    // available), "engine" -> tensorrt, "mnn" -> mnn, base.bin + base.param
    // present -> ncnn, else auto.
    static NeuralEngineType ParseModelExtForEngineType(const std::string &modelPath);

    // Creates the engine; throws std::invalid_argument when none is available.
    void InitEngine(NeuralEngineType type, const std::string &modelName, const std::string &modelPath);
    // Declares the tensors and loads the model; every failure throws.
    bool BindEngineParams(const std::string &modelPath, const std::vector<std::string> &inputNames,
                          const std::vector<std::string> &outputNames, const std::vector<TensorDesc> &inputDescs,
                          const std::vector<TensorDesc> &outputDescs,
                          const std::vector<InputChannelOrder> &channelOrders, uint8_t padValue);
    // Single-input set-up: InitEngine then BindEngineParams with one CHW descriptor.
    bool CreateEngine(NeuralEngineType type, const std::string &modelName, const std::string &modelPath,
                      const std::vector<std::string> &inputNames, const std::vector<std::string> &outputNames,
                      int32_t width, int32_t height, int32_t channels, InputChannelOrder channelOrder,
                      uint8_t padValue);

    // False when the engine reports a failed run.
    bool RunEngine();

    // Letterbox load (aspect kept); see Engine for the caller's buffer.
    bool LoadInputFrame(const uint8_t *data, const TensorDesc &frameDesc, FrameColorFormat colorFormat,
                        const float *mean, const float *scale, int32_t &fitInferW, int32_t &fitInferH);
    bool LoadInputFrame(const uint8_t *data, const TensorDesc &frameDesc, const cv::Rect &roi,
                        FrameColorFormat colorFormat, const float *mean, const float *scale, int32_t &fitInferW,
                        int32_t &fitInferH);
    // Stretch load.
    bool LoadInputFrame(const uint8_t *data, const TensorDesc &frameDesc, FrameColorFormat colorFormat,
                        const float *mean, const float *scale, int interpolation);

    // Null without an engine or before a run has finished.
    const float *GetOutputBuffer(const std::string &outputName, int32_t channel);
    // Floats readable from GetOutputBuffer(outputName, channel); 0 when it gives null.
    size_t GetOutputBufferLength(const std::string &outputName, int32_t channel);
    std::vector<uint32_t> GetOutputDims(const std::string &outputName);
    std::vector<std::string> GetOutputNames();
    int32_t GetInputWidth();
    int32_t GetInputHeight();
    NeuralEngineType GetEngineType() const { return engineType; }
    int32_t AlignOutputStride(int32_t n) const;
    bool DestroyEngine();

protected:
    NeuralEngineType engineType = NeuralEngineType::none;
    std::unique_ptr<Engine> engine;

private:
    Engine &RequireEngine(const char *operation);
};

}  // namespace optiva
}  // namespace qelt
