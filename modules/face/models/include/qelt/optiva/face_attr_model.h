// The face attribute models: the interface the recognizer drives, and the
// base that joins it to the engine back-end with the steps every model shares.
#pragma once

#include <cstddef>
#include <cstdint>
#include <opencv2/core.hpp>
#include <spdlog/common.h>
#include <string>
#include <vector>

#include "engine/engine_backend.h"
#include "qelt/optiva/frame_color_format.h"
#include "qelt/optiva/vx_records.h"

// The calling model's file, line and function ("Init" or "Process"): the
// shared steps below log under it, so each line names the model it ran for.
#define VX_MODEL_SITE ::spdlog::source_loc{__FILE__, __LINE__, SPDLOG_FUNCTION}

namespace qelt {
namespace optiva {

class AttrModel {
public:
    virtual ~AttrModel() = default;
    virtual int Init(const std::string &modelPath, int option) = 0;
    virtual int Reset() = 0;
    // Writes the model's results into the object's face instance record,
    // created with its defaults when the object has none.
    virtual int Process(const uint8_t *data, int width, int height, FrameColorFormat format, VxObject &object) = 0;
    virtual cv::Size GetInferSize() = 0;
};

// Input size and tensor names of one model, copied from its built-in
// defaults at every Init.
struct FaceModelIO {
    uint32_t inputH = 0;
    uint32_t inputW = 0;
    std::vector<std::string> inputNames;
    std::vector<std::string> outputNames;
};

class FaceAttrModel : public AttrModel, public EngineBackend {
public:
    int Reset() override { return 0; }
    // The engine's first input, width first; 0 x 0 without an engine.
    cv::Size GetInferSize() override;
    // Reference points of the five facial landmarks; refused unless the model has them.
    virtual const float *GetRefAnchor();

protected:
    // Creates and binds the single-input engine (engine kind from the file,
    // three channels, padding 0). The model counts as ready only once this
    // returned, so a failed Init leaves Process refusing.
    void CreateModelEngine(const std::string &engineName, const std::string &modelPath, const FaceModelIO &io,
                           InputChannelOrder channelOrder);

    // The steps below take the caller's VX_MODEL_SITE and log under it.

    // Letterbox load of the caller's image under `inputName`. Refuses (error
    // line, std::runtime_error "Assertion error.") before the engine is ready.
    cv::Size LoadImage(const spdlog::source_loc &site, const char *className, const std::string &inputName,
                       const uint8_t *data, int width, int height, FrameColorFormat format, const float *mean,
                       const float *scale);

    // Runs the engine and logs the run time; throws "<className>::Process
    // RunEngine failed" when the run fails.
    void RunTimed(const spdlog::source_loc &site, const char *className);

    // LoadImage under the first input name of `io`, a debug line with the
    // image and fitted sizes, then RunTimed.
    void LoadAndRun(const spdlog::source_loc &site, const char *className, const FaceModelIO &io, const uint8_t *data,
                    int width, int height, FrameColorFormat format, const float *mean, const float *scale);

    // The first `count` floats of channel 0 of `output`. A missing buffer logs
    // `missingLog` and throws "Invalid pointer for model output buffer"; a
    // buffer shorter than `count`, or one whose values from `firstChecked`
    // on are not all finite, is a failed inference and throws too.
    const float *OutputValues(const spdlog::source_loc &site, const std::string &output, size_t count,
                              const std::string &missingLog, size_t firstChecked = 0);

    static ObjectIDs &IdentityOf(VxObject &object);
    static void LogPostProcessTime(const spdlog::source_loc &site, int64_t startNs);
    static int64_t NowNs();

private:
    bool ready = false;
};

}  // namespace optiva
}  // namespace qelt
