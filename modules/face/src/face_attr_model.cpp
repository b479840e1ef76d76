/*
 * Runs one face-attribute network through a neural engine. CreateModelEngine builds the engine for
 * a three-channel input of the model's size and sets ready. LoadAndRun then loads one frame into
 * the first named input and runs the engine with timing. After a run, OutputValues gives a
 * subclass a checked pointer to an output's floats, and IdentityOf gives the identity record that
 * a result is written to. LoadImage refuses to run until CreateModelEngine has returned and an
 * engine exists, and each failure these methods detect is logged and thrown as std::runtime_error.
 */
#include "qelt/optiva/face_attr_model.h"

#include <cmath>
#include <stdexcept>

#include "model_timing.h"
#include "qelt/common/logging.h"

namespace qelt {
namespace optiva {

cv::Size FaceAttrModel::GetInferSize() { return cv::Size(GetInputWidth(), GetInputHeight()); }

const float *FaceAttrModel::GetRefAnchor() {
    VX_LOG_INFO("{}: Not implemented yet.", "GetRefAnchor");
    throw std::runtime_error("Not implemented yet.");
}

void FaceAttrModel::CreateModelEngine(const std::string &engineName, const std::string &modelPath,
                                      const FaceModelIO &io, InputChannelOrder channelOrder) {
    // Cleared first so that, if CreateEngine throws, ready stays false and LoadImage keeps
    // refusing; it becomes true only once CreateEngine returns.
    ready = false;
    // The input is fixed at three channels in the given order, with io's width and height narrowed
    // to int32_t.
    CreateEngine(NeuralEngineType::automatic, engineName, modelPath, io.inputNames, io.outputNames,
                 static_cast<int32_t>(io.inputW), static_cast<int32_t>(io.inputH), 3, channelOrder, 0);
    ready = true;
}

cv::Size FaceAttrModel::LoadImage(const char *className, const std::string &inputName, const uint8_t *data, int width,
                                  int height, FrameColorFormat format, const float *mean, const float *scale) {
    // Both the flag and a live engine are required, so a model whose CreateModelEngine threw or
    // was never called fails here; className only labels the log line.
    if (!ready || !engine) {
        VX_LOG_ERROR("{}::Process called without a successful Init", className);
        throw std::runtime_error("Assertion error.");
    }
    // The descriptor gives the incoming frame's size in channel, height, width order, always with
    // three channels whatever the pixel format. LoadInputFrame reports two sizes back through fitW
    // and fitH, which are returned as a cv::Size and stay 0 x 0 if it sets neither.
    const TensorDesc desc(inputName, {3, static_cast<uint32_t>(height), static_cast<uint32_t>(width)});
    int32_t fitW = 0, fitH = 0;
    LoadInputFrame(data, desc, format, mean, scale, fitW, fitH);
    return cv::Size(fitW, fitH);
}

void FaceAttrModel::LoadAndRun(const char *className, const FaceModelIO &io, const uint8_t *data, int width,
                               int height, FrameColorFormat format, const float *mean, const float *scale) {
    // A model with no input names loads into an empty-named input instead of indexing past the end
    // of the list.
    const std::string inputName = io.inputNames.empty() ? std::string() : io.inputNames[0];
    const cv::Size fit = LoadImage(className, inputName, data, width, height, format, mean, scale);
    VX_LOG_DEBUG("data: w={}, h={}, scaleW={}, scaleH={}", width, height, fit.width, fit.height);
    RunTimed(className);
}

int64_t FaceAttrModel::NowNs() { return ModelClockNs(); }

void FaceAttrModel::RunTimed(const char *className) {
    // The start time is taken just before RunEngine, so the logged time covers only the engine
    // run. On failure nothing is timed, and the message, prefixed with className, is both logged
    // and thrown.
    const int64_t start = NowNs();
    if (!RunEngine()) {
        const std::string text = std::string(className) + "::Process RunEngine failed";
        VX_LOG_ERROR("{}", text);
        throw std::runtime_error(text);
    }
    VX_LOG_DEBUG("Run Engine Time: {} ms", ModelElapsedMs(start));
}

void FaceAttrModel::LogPostProcessTime(int64_t startNs) {
    VX_LOG_DEBUG("PostProcess Time: {} ms", ModelElapsedMs(startNs));
}

// Checks batch 0 of `output` in three steps: the buffer must exist (missingLog is the text logged
// when it does not), it must hold at least count floats, and the entries from firstChecked up to
// count - 1 must be finite. For example, count 4 and firstChecked 2 tests only indices 2 and 3,
// and a firstChecked at or above count tests none. A longer buffer passes, with its extra values
// unchecked.
const float *FaceAttrModel::OutputValues(const std::string &output, size_t count, const std::string &missingLog,
                                         size_t firstChecked) {
    const float *values = GetOutputBuffer(output, 0);
    if (values == nullptr) {
        VX_LOG_ERROR("{}", missingLog);
        throw std::runtime_error("Invalid pointer for model output buffer");
    }
    const size_t length = GetOutputBufferLength(output, 0);
    if (length < count) {
        const std::string text = "Model output " + output + " holds " + std::to_string(length) + " floats, " +
                                 std::to_string(count) + " expected";
        VX_LOG_ERROR("{}", text);
        throw std::runtime_error(text);
    }
    for (size_t i = firstChecked; i < count; ++i) {
        if (!std::isfinite(values[i])) {
            const std::string text =
                "Model output " + output + " holds a value that is not finite at " + std::to_string(i);
            VX_LOG_ERROR("{}", text);
            throw std::runtime_error(text);
        }
    }
    return values;
}

ObjectIDs &FaceAttrModel::IdentityOf(VxObject &object) {
    // The record is created on first use, so the returned reference always refers to a live
    // ObjectIDs owned through object.identity; later calls return the same record.
    if (!object.identity) {
        object.identity = std::make_shared<ObjectIDs>();
    }
    return *object.identity;
}

}  // namespace optiva
}  // namespace qelt
