/*
 * Shared plumbing for the single-crop face models: building the engine, loading a crop into the
 * input tensor, running it with timing, and fetching checked output buffers. A model's Init calls
 * CreateModelEngine. Its Process calls LoadAndRun (or LoadImage then RunTimed), then OutputValues
 * for each output, IdentityOf to reach the object's identity record, and LogPostProcessTime. The
 * `ready` flag set by CreateModelEngine and checked by LoadImage makes Process throw unless an
 * engine was built. Each shared step logs to both loggers under the calling model's source
 * location.
 */
#include "qelt/optiva/face_attr_model.h"

#include <cmath>
#include <stdexcept>

#include "model_timing.h"
#include "qelt/common/logging.h"

namespace qelt {
namespace optiva {

namespace {

// A line of a shared step, written as the model that called it.
template <typename... Args>
void LogAs(const spdlog::source_loc &site, spdlog::level::level_enum level, spdlog::format_string_t<Args...> format,
           const Args &...args) {
    // The same line goes to both loggers so a failure shows the caller's site in each.
    logging_detail::LogTo(kConsoleLogger, site, level, format, args...);
    logging_detail::LogTo(kCvLogger, site, level, format, args...);
}

}  // namespace

// Read from the engine, so it only means something after CreateModelEngine has run.
cv::Size FaceAttrModel::GetInferSize() { return cv::Size(GetInputWidth(), GetInputHeight()); }

// This base version always logs and throws, so callers cannot rely on it returning.
const float *FaceAttrModel::GetRefAnchor() {
    VX_LOG_INFO("{}: Not implemented yet.", "GetRefAnchor");
    throw std::runtime_error("Not implemented yet.");
}

void FaceAttrModel::CreateModelEngine(const std::string &engineName, const std::string &modelPath,
                                      const FaceModelIO &io, InputChannelOrder channelOrder) {
    // Cleared first: if CreateEngine throws, the flag stays false and a later LoadImage refuses to
    // run.
    ready = false;
    // The input is always three channels at io.inputW x io.inputH, with the sizes cast to the
    // engine's signed type.
    CreateEngine(NeuralEngineType::automatic, engineName, modelPath, io.inputNames, io.outputNames,
                 static_cast<int32_t>(io.inputW), static_cast<int32_t>(io.inputH), 3, channelOrder, 0);
    ready = true;
}

cv::Size FaceAttrModel::LoadImage(const spdlog::source_loc &site, const char *className, const std::string &inputName,
                                  const uint8_t *data, int width, int height, FrameColorFormat format,
                                  const float *mean, const float *scale) {
    // Either check failing means Init did not complete; the error is logged as the calling model's
    // Process.
    if (!ready || !engine) {
        LogAs(site, spdlog::level::err, "{}::Process called without a successful Init", className);
        throw std::runtime_error("Assertion error.");
    }
    // Described at the caller's crop size (channels, height, width); LoadInputFrame reports back
    // the fitted width and height, which callers use to map results.
    const TensorDesc desc(inputName, {3, static_cast<uint32_t>(height), static_cast<uint32_t>(width)});
    int32_t fitW = 0, fitH = 0;
    LoadInputFrame(data, desc, format, mean, scale, fitW, fitH);
    return cv::Size(fitW, fitH);
}

void FaceAttrModel::LoadAndRun(const spdlog::source_loc &site, const char *className, const FaceModelIO &io,
                               const uint8_t *data, int width, int height, FrameColorFormat format, const float *mean,
                               const float *scale) {
    // An empty input-name list gives an empty name rather than indexing past the end.
    const std::string inputName = io.inputNames.empty() ? std::string() : io.inputNames[0];
    const cv::Size fit = LoadImage(site, className, inputName, data, width, height, format, mean, scale);
    LogAs(site, spdlog::level::debug, "data: w={}, h={}, scaleW={}, scaleH={}", width, height, fit.width, fit.height);
    RunTimed(site, className);
}

int64_t FaceAttrModel::NowNs() { return ModelClockNs(); }

// Throws with the class name in the message when RunEngine reports failure; otherwise it logs the
// elapsed run time.
void FaceAttrModel::RunTimed(const spdlog::source_loc &site, const char *className) {
    const int64_t start = NowNs();
    if (!RunEngine()) {
        const std::string text = std::string(className) + "::Process RunEngine failed";
        LogAs(site, spdlog::level::err, "{}", text);
        throw std::runtime_error(text);
    }
    LogAs(site, spdlog::level::debug, "Run Engine Time: {} ms", ModelElapsedMs(start));
}

void FaceAttrModel::LogPostProcessTime(const spdlog::source_loc &site, int64_t startNs) {
    LogAs(site, spdlog::level::debug, "PostProcess Time: {} ms", ModelElapsedMs(startNs));
}

const float *FaceAttrModel::OutputValues(const spdlog::source_loc &site, const std::string &output, size_t count,
                                         const std::string &missingLog, size_t firstChecked) {
    // Validates output 0 of the named output before any caller indexes it. A null pointer, fewer
    // than `count` floats, or a non-finite value in [firstChecked, count) each log and throw. For
    // example, count 3 with firstChecked 1 checks only values[1] and values[2].
    const float *values = GetOutputBuffer(output, 0);
    if (values == nullptr) {
        LogAs(site, spdlog::level::err, "{}", missingLog);
        throw std::runtime_error("Invalid pointer for model output buffer");
    }
    const size_t length = GetOutputBufferLength(output, 0);
    if (length < count) {
        const std::string text = "Model output " + output + " holds " + std::to_string(length) + " floats, " +
                                 std::to_string(count) + " expected";
        LogAs(site, spdlog::level::err, "{}", text);
        throw std::runtime_error(text);
    }
    for (size_t i = firstChecked; i < count; ++i) {
        if (!std::isfinite(values[i])) {
            const std::string text =
                "Model output " + output + " holds a value that is not finite at " + std::to_string(i);
            LogAs(site, spdlog::level::err, "{}", text);
            throw std::runtime_error(text);
        }
    }
    return values;
}

// Creates the record on first use, so every model writes into one record on the object and later
// models see earlier results.
ObjectIDs &FaceAttrModel::IdentityOf(VxObject &object) {
    if (!object.identity) {
        object.identity = std::make_shared<ObjectIDs>();
    }
    return *object.identity;
}

}  // namespace optiva
}  // namespace qelt
