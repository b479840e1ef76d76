/*
 * Two-dimensional anti-spoof classifier whose role is fixed at Init. A model path containing
 * "context" makes Process read a spoof score plus one score per attack type into the context
 * fields. Any other path reads only the spoof score, into the face field.
 */
#include "qelt/optiva/vx_face_antispoof_2d.h"

#include "qelt/common/logging.h"

namespace qelt {
namespace optiva {

namespace {

const FaceModelIO kAntiSpoofDefaults{224, 224, {"actual_input_1"}, {"output1"}};

}  // namespace

VxFaceAntiSpoofClassifier2D::~VxFaceAntiSpoofClassifier2D() { DestroyEngine(); }

int VxFaceAntiSpoofClassifier2D::Init(const std::string &modelPath, int) {
    Reset();
    config = kAntiSpoofDefaults;
    VX_LOG_DEBUG("AntiSpoof2D Model infer size: {}x{}", config.inputW, config.inputH);
    CreateModelEngine("AntiSpoof2D", modelPath, config, InputChannelOrder::rgb);
    // A plain substring match anywhere in the path, directory names included.
    context = modelPath.find("context") != std::string::npos;
    return 0;
}

int VxFaceAntiSpoofClassifier2D::Process(const uint8_t *data, int width, int height, FrameColorFormat format,
                                         VxObject &object) {
    LoadAndRun(VX_MODEL_SITE, "VxFaceAntiSpoofClassifier2D", config, data, width, height, format, mean, scale);

    const int64_t start = NowNs();
    ObjectIDs &identity = IdentityOf(object);
    // In context mode o[1] is followed by attackTypeCount type scores; with 3 types, for example,
    // 5 floats are needed.
    const size_t count = context ? 2 + static_cast<size_t>(attackTypeCount) : 2;
    const char *variant = context ? "Context" : "Face";
    for (const std::string &output : GetOutputNames()) {
        // o[0] is not read, so only what follows must be finite.
        const float *o =
            OutputValues(VX_MODEL_SITE, output, count,
                         "Invalid pointer for anti-spoof2d model output buffer " + output, 1);
        const float spoofness = o[1];
        VX_LOG_DEBUG("spoofness{}: {}", variant, spoofness);
        if (!context) {
            identity.spoofnessFace = spoofness;
            continue;
        }
        // Because best starts at 0, a type is chosen only if its score is positive; if none is,
        // the type stays -1 and the score 0.
        float best = 0.0f;
        int32_t type = -1;
        for (int32_t i = 0; i < attackTypeCount; ++i) {
            // The strict comparison keeps the lowest index when scores tie.
            if (o[2 + i] > best) {
                best = o[2 + i];
                type = i;
            }
        }
        // Each output overwrites these fields, so the last output wins.
        identity.spoofnessContext = spoofness;
        identity.attackType = type;
        identity.attackScore = best;
        VX_LOG_DEBUG("spoofness{}: {}, attackType: {} with score: {}", variant, spoofness, type, best);
    }
    LogPostProcessTime(VX_MODEL_SITE, start);
    return 0;
}

}  // namespace optiva
}  // namespace qelt
