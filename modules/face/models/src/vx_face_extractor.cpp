/*
 * Face feature extractor: a 112 x 112 BGR crop yields a 512-float embedding. The embedding is
 * scaled to unit length and stored on the object's identity, and it is left as is only when it is
 * all zeros.
 */
#include "qelt/optiva/vx_face_extractor.h"

#include <cmath>

#include "qelt/common/logging.h"

namespace qelt {
namespace optiva {

namespace {

const FaceModelIO kExtractorDefaults{112, 112, {"input"}, {"embedding"}};
constexpr uint32_t kEmbeddingLength = 512;

}  // namespace

VxFaceExtractor::~VxFaceExtractor() {
    DestroyEngine();
    Reset();
}

// Clears this class's length, then the shared state.
int VxFaceExtractor::Reset() {
    embeddingLength = 0;
    return FaceAttrModel::Reset();
}

int VxFaceExtractor::Init(const std::string &modelPath, int) {
    Reset();
    config = kExtractorDefaults;
    // Set before the engine is built; OutputValues later asks for exactly this many floats.
    embeddingLength = kEmbeddingLength;
    VX_LOG_DEBUG("Extractor Model I/O dimenesion : {}x{} -> {}", config.inputW, config.inputH, embeddingLength);
    CreateModelEngine("FeatureExtractor", modelPath, config, InputChannelOrder::bgr);
    return 0;
}

int VxFaceExtractor::Process(const uint8_t *data, int width, int height, FrameColorFormat format, VxObject &object) {
    const char *kClass = "VxFaceExtractor";
    const std::string inputName = config.inputNames.empty() ? std::string() : config.inputNames[0];
    const cv::Size fit = LoadImage(VX_MODEL_SITE, kClass, inputName, data, width, height, format, mean, scale);
    VX_LOG_DEBUG("data: w={}, h={}, fitInferW={}, fitInferH={}", width, height, fit.width, fit.height);
    RunTimed(VX_MODEL_SITE, kClass);

    const int64_t start = NowNs();
    ObjectIDs &identity = IdentityOf(object);
    for (const std::string &output : GetOutputNames()) {
        const float *out =
            OutputValues(VX_MODEL_SITE, output, embeddingLength,
                         "Invalid pointer for extractor model output buffer " + output);
        // The sum of squares is taken in double. For example, out = (3, 4, 0, ...) gives norm 5
        // and an embedding of (0.6, 0.8, 0, ...).
        double sum = 0.0;
        for (uint32_t i = 0; i < embeddingLength; ++i) {
            sum += double{out[i]} * out[i];
        }
        // Scaled in double: the norm of large finite values may not fit a float.
        const double norm = std::sqrt(sum);
        // Resized for each output, so with several outputs the last one is kept.
        identity.embed.resize(embeddingLength);
        // A zero vector cannot be scaled to unit length, so it is copied unchanged and a warning
        // is logged.
        if (norm > 0.0) {
            for (uint32_t i = 0; i < embeddingLength; ++i) {
                identity.embed[i] = static_cast<float>(out[i] / norm);
            }
        } else {
            identity.embed.assign(out, out + embeddingLength);
            VX_LOG_WARN("Embedding of {} zeros left unscaled", embeddingLength);
        }
    }
    LogPostProcessTime(VX_MODEL_SITE, start);
    return 0;
}

}  // namespace optiva
}  // namespace qelt
