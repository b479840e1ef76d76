// The abstract inference engine: one loaded model, its tensor names and
// shapes, one input frame per input into which caller images are converted,
// and the operations that feed, run and read the model.
//
// Caller buffers are raw pointers: their length cannot be checked here. The
// caller must hand a buffer of at least the size its descriptor and colour
// format imply (gray w*h, rgb/bgr w*h*3, nv12 w*h*3/2 bytes) that stays valid
// until the load returns (the raw forms keep a view of it until the next run).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "engine/tensor_desc.h"
#include "qelt/optiva/frame_color_format.h"

namespace qelt {
namespace optiva {

class Engine {
public:
    Engine();
    virtual ~Engine();
    Engine(const Engine &) = delete;
    Engine &operator=(const Engine &) = delete;

    // --- Operations each engine provides ---------------------------------
    virtual bool Initialize(const std::string &modelPath) = 0;
    virtual int ReservedQuery();
    virtual bool SetInferShape(const TensorDesc &desc) = 0;
    virtual bool Release() = 0;
    // (frame - mean[k]) * scale[k] per channel into the named input; either
    // pointer may be null.
    virtual bool CopyFrameToInputBuffer(const std::string &inputName, const float *mean, const float *scale) = 0;
    virtual bool CopyFrameToInputBuffer(const std::string &inputName, uint32_t value) = 0;
    virtual bool CopyBufferToInputBuffer(const std::string &inputName, const void *data, size_t size) = 0;
    virtual bool Run() = 0;
    virtual const float *GetOutputBuffer(const std::string &outputName) = 0;
    virtual const float *GetOutputChannelBuffer(const std::string &outputName, int32_t channel) = 0;
    virtual const float *GetCompactOutputBuffer(const std::string &outputName);

    // --- Sizes of the inputs (0 where there is no such input) -----------
    virtual uint32_t GetInputWidth(uint32_t index);
    virtual uint32_t GetInputHeight(uint32_t index);
    virtual uint32_t GetInputChannels(uint32_t index);
    virtual uint32_t GetInputWidth();
    virtual uint32_t GetInputHeight();
    virtual uint32_t GetInputChannels();

    virtual bool SetDynamicInferShape(const std::vector<TensorDesc> &descs);
    virtual bool SetIONames(const std::vector<std::string> &inputNames, const std::vector<std::string> &outputNames);
    virtual bool AllocateInferFrame(uint8_t padValue);

    // --- Loading caller data into an input --------------------------------
    virtual bool PrepareInputFrame(const uint8_t *data, const TensorDesc &frameDesc, const cv::Mat &auxImage,
                                   FrameColorFormat colorFormat, int32_t &fitInferW, int32_t &fitInferH,
                                   const float *mean, const float *scale);
    // Letterbox: aspect kept, image in the top-left corner, the rest padValue.
    virtual bool LoadInputFrame(const uint8_t *data, const TensorDesc &frameDesc, const cv::Rect &roi,
                                FrameColorFormat colorFormat, int32_t &fitInferW, int32_t &fitInferH,
                                const float *mean, const float *scale);
    // Stretch to the whole input frame.
    virtual bool LoadInputFrame(const uint8_t *data, const TensorDesc &frameDesc, FrameColorFormat colorFormat,
                                const float *mean, const float *scale, int interpolation);
    // Raw float load: the input frame becomes a view of `data`. With channel
    // order raw the ncnn engine applies mean and scale in that memory, so it
    // must be writable then.
    virtual bool LoadInputFrame(const float *data, const TensorDesc &desc, const float *ignored, const float *mean,
                                const float *scale, bool reshape);
    virtual bool LoadInputFrame(const int32_t *data, const TensorDesc &desc, uint32_t value, bool reshape);

    // How many floats can be read from GetOutputChannelBuffer(outputName,
    // channel) after a run; 0 when there is no such buffer.
    virtual size_t GetOutputChannelLength(const std::string &outputName, int32_t channel) = 0;

    // --- Base operations ---------------------------------------------------
    bool SetModelName(const std::string &name);
    bool SetModelInputDesc(const std::vector<TensorDesc> &descs);
    bool SetModelOutputDesc(const std::vector<TensorDesc> &descs);
    std::vector<uint32_t> GetOutputDims(const std::string &outputName);

    bool SetInferFrame(const uint8_t *data, const TensorDesc &frameDesc, const cv::Mat &auxImage, const cv::Rect &roi,
                       FrameColorFormat colorFormat, int32_t &fitInferW, int32_t &fitInferH);
    bool SetInferFrame(const uint8_t *data, const TensorDesc &frameDesc, FrameColorFormat colorFormat,
                       int interpolation);
    bool SetInferFrame(const float *data, const TensorDesc &desc);
    bool SetInferFrame(const int32_t *data, const TensorDesc &desc);

    std::string modelName;
    std::vector<std::string> inputNames;
    std::vector<std::string> outputNames;
    std::vector<TensorDesc> inputDescs;
    std::vector<TensorDesc> outputDescs;
    std::vector<InputChannelOrder> channelOrders;
    std::vector<cv::Mat> inputFrames;
    cv::Mat auxFrame;
    uint32_t inferWidth = 0;
    uint32_t inferHeight = 0;
    uint32_t inferChannels = 0;
    uint8_t padValue = 0;
    bool hasAuxInput = false;
    bool outputsReady = false;

protected:
    // Logs "<operation>: Not implemented yet." and throws std::runtime_error.
    [[noreturn]] static void Refuse(const char *operation);

private:
    size_t InputIndex(const std::string &name) const;
    cv::Mat WrapCallerFrame(const uint8_t *data, const TensorDesc &frameDesc, FrameColorFormat colorFormat);
    void ResizeInto(const cv::Mat &source, FrameColorFormat colorFormat, cv::Mat &target, int interpolation);

    cv::Mat converted_;  // nv12 converted to RGB, reused between loads
    cv::Mat resizedGray_;
};

// Size of the letterboxed image: the largest size with the frame's aspect
// ratio that fits the input, computed in single precision; never 0.
cv::Size FitInferSize(uint32_t inputWidth, uint32_t inputHeight, uint32_t frameWidth, uint32_t frameHeight);

}  // namespace optiva
}  // namespace qelt
