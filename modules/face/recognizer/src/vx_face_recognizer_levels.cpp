// Accuracy levels, anti-spoofing levels and the stage switches.
#include <mutex>
#include <unordered_map>

#include "qelt/common/logging.h"
#include "vx_face_recognizer.h"

namespace qelt {
namespace optiva {

namespace {

using LevelTable = std::unordered_map<int32_t, float>;

// One table per accuracy band. GetFaceLevelThreshold maps five levels onto these three: medium and
// automatic read `medium`, and high and critical read `high`.
struct LevelTables {
    LevelTable low;
    LevelTable medium;
    LevelTable high;
};

// Keys 0 to 15 take the values in their listed order. A threshold is therefore found by its
// position in the initialiser, because GetFaceLevelThreshold looks it up by the integer value of
// its Name.
LevelTable MakeTable(const float (&values)[16]) {
    LevelTable table;
    for (int32_t id = 0; id < 16; ++id) {
        table.emplace(id, values[id]);
    }
    return table;
}

// Built once per process; a function-local static is thread-safe to initialise.
const LevelTables &Tables() {
    // Rows fill the members in declaration order: low, then medium, then high. Whole numbers are
    // stored as floats, and SetRecognitionAccuracy casts the pixel sizes back to int.
    static const LevelTables tables{
        MakeTable({0.5f, 32, 32, 0.01f, 0.016f, 85, 80, 70, 0.985f, 0.65f, 0.65f, 0.85f, 1.0f, 0.45f, 1.3f, 1.35f}),
        MakeTable({0.5f, 40, 40, 0.02f, 0.033f, 45, 45, 45, 0.985f, 0.65f, 0.65f, 0.85f, 0.9f, 0.35f, 1.35f, 1.45f}),
        MakeTable({0.65f, 64, 64, 0.03f, 0.05f, 45, 30, 30, 0.985f, 0.65f, 0.45f, 0.65f, 0.8f, 0.25f, 1.45f, 1.67f}),
    };
    // The reference stays valid for the life of the process, so callers may keep the pointer taken
    // from it.
    return tables;
}

// Gives the word printed after each switch in the configuration logs.
const char *EnabledText(bool on) { return on ? "ENABLED" : "DISABLED"; }

}  // namespace

// Picks the band table for `level`, then looks up `id` in it. A level outside the five handled
// cases gives 0.0f, and so does an id with no entry. For example, (minFaceWidth, automatic)
// returns the medium row's value.
float GetFaceLevelThreshold(FaceLevelThresholds::Name id, RecognitionLevel level) {
    const LevelTables &tables = Tables();
    const LevelTable *table = nullptr;
    switch (level) {
    case RecognitionLevel::low:
        table = &tables.low;
        break;
    case RecognitionLevel::medium:
    case RecognitionLevel::automatic:
        table = &tables.medium;
        break;
    case RecognitionLevel::high:
    case RecognitionLevel::critical:
        table = &tables.high;
        break;
    default:
        return 0.0f;
    }
    // The lookup key is the enum's integer value, so only ids 0 to 15 can be found.
    const auto found = table->find(static_cast<int32_t>(id));
    return found == table->end() ? 0.0f : found->second;
}

// Applies a named accuracy level. An unknown name logs a warning and changes nothing. Asking for
// the level already set returns early, so the thresholds below keep whatever values they held.
void VxFaceRecognizer::SetRecognitionAccuracy(const std::string &levelName) {
    const auto found = s_StringToRecognitionLevel.find(levelName);
    if (found == s_StringToRecognitionLevel.end()) {
        VX_LOG_WARN("Invalid face accuracy level: {}", levelName);
        return;
    }
    const RecognitionLevel level = found->second;
    if (level == recognitionLevel) {
        return;
    }
    VX_LOG_INFO("Setting face recognition accuracy level from {} to {}", static_cast<int>(recognitionLevel),
                static_cast<int>(level));
    recognitionLevel = level;
    // This runs after `recognitionLevel` is stored, so the rule sees the new level.
    ApplyStrictModeRule();

    using T = FaceLevelThresholds;
    // Binds `level` so that every threshold below comes from the same band table.
    const auto value = [level](T::Name id) { return GetFaceLevelThreshold(id, level); };
    minDetectionConfidence = value(T::minDetectionConfidence);
    // The float is truncated toward zero when converted to int.
    minFaceWidth = static_cast<int32_t>(value(T::minFaceWidth));
    minFaceHeight = static_cast<int32_t>(value(T::minFaceHeight));
    minFaceWidthRatio = value(T::minFaceWidthRatio);
    minFaceHeightRatio = value(T::minFaceHeightRatio);
    // This must follow both assignments above. It is the larger of the two minimum sides just set.
    minFaceSideMax = std::max(minFaceWidth, minFaceHeight);
    poseLimits.pitch = value(T::maxPitch);
    poseLimits.roll = value(T::maxRoll);
    poseLimits.yaw = value(T::maxYaw);
    // The map is replaced as a whole with these six verifier entries, so any entry not listed here
    // is dropped.
    verifierThresholds = {
        {FaceVerifyType::is_invalid_cropped, value(T::invalidCroppedThreshold)},
        {FaceVerifyType::occluded, value(T::occludedThreshold)},
        {FaceVerifyType::blur_motion, value(T::blurMotionThreshold)},
        {FaceVerifyType::blur_focus, value(T::blurFocusThreshold)},
        {FaceVerifyType::bad_pose, value(T::badPoseThreshold)},
        {FaceVerifyType::non_face, value(T::nonFaceThreshold)},
    };
    recognitionThreshold = value(T::recognitionThreshold);
    recognitionAcceptSimilarity = value(T::recognitionAcceptSimilarity);
}

// An unknown name falls back to automatic, which selects the critical settings below. Setting the
// same level again returns before any field is rewritten.
void VxFaceRecognizer::SetAntiSpoofingAccuracy(const std::string &levelName) {
    RecognitionLevel level = RecognitionLevel::automatic;
    const auto found = s_StringToRecognitionLevel.find(levelName);
    if (found == s_StringToRecognitionLevel.end()) {
        VX_LOG_WARN("Unknown face anti-spoofing accuracy level '{}', defaulting to AUTO", levelName);
    } else {
        VX_LOG_INFO("Settingface anti-spoofing accuracy level to: {}", levelName);
        level = found->second;
    }
    if (level == antiSpoofingLevel) {
        return;
    }
    antiSpoofingLevel = level;

    // Writes every anti-spoofing field in one place, so each case sets them all. Both stage
    // switches follow `stages`.
    const auto write = [this](bool stages, float fas, float context, float attackFree, float minRatio,
                              float access, int32_t maxCount, int32_t minCount) {
        enableLiveness2D = stages;
        enableAntiSpoofing = stages;
        fasScoreThreshold = fas;
        contextSpoofThreshold = context;
        attackFreeScoreThreshold = attackFree;
        faceUnlockMinFaceRatio = minRatio;
        accessRecognitionThreshold = access;
        tracker.fasMaxCount = maxCount;
        tracker.fasMinCount = minCount;
    };
    switch (level) {
    case RecognitionLevel::low:
        // Low turns both stages off. It passes the current values back in so that the three score
        // thresholds and the access threshold are kept, while the FAS window shrinks to a single
        // sample.
        write(false, fasScoreThreshold, contextSpoofThreshold, attackFreeScoreThreshold, 0.05f,
              accessRecognitionThreshold, 1, 1);
        break;
    case RecognitionLevel::medium:
        write(true, 0.5f, 0.5f, 0.5f, 0.065f, 1.35f, 10, 2);
        VX_LOG_INFO("Setting face anti-spoofing accuracy level to MEDIUM");
        break;
    case RecognitionLevel::high:
        write(true, 0.5f, 0.5f, 0.5f, 0.065f, 1.45f, 100, 3);
        VX_LOG_INFO("Setting face anti-spoofing accuracy level to HIGH");
        break;
    case RecognitionLevel::critical:
    case RecognitionLevel::automatic:
        write(true, 0.5f, 0.25f, 0.9f, 0.08f, 1.45f, 100, 5);
        VX_LOG_INFO("Setting face anti-spoofing accuracy level to CRITICAL");
        break;
    // Reached only for a level value outside the four cases. `antiSpoofingLevel` has already been
    // stored at that point.
    default:
        VX_LOG_WARN("Invalid face anti-spoofing accuracy level: {}", levelName);
        return;
    }
    // The tracker copy is refreshed on every path except the default, including low, which keeps
    // the old threshold.
    tracker.fasThreshold = fasScoreThreshold;
}

void VxFaceRecognizer::SetSystemConfig(RecognitionPipelineConfig config) {
    if (config.poseEstimation && poseModel) {
        enablePoseEstimation = true;
    }
    if (config.ageGender && ageGenderModel) {
        enableAgeGender = true;
    }
    if (config.maskDetection && maskDetector) {
        enableMaskDetection = true;
    }
    if (!config.poseEstimation) {
        enablePoseEstimation = false;
    }
    if (!config.ageGender) {
        enableAgeGender = false;
    }
    if (!config.maskDetection) {
        enableMaskDetection = false;
    }
    VX_LOG_INFO("Face recognition pipeline configuration:");
    VX_LOG_INFO("  - Pose Estimation:      {}", EnabledText(enablePoseEstimation));
    VX_LOG_INFO("  - Age/Gender Analysis:  {}", EnabledText(enableAgeGender));
    VX_LOG_INFO("  - Mask Detection:       {}", EnabledText(enableMaskDetection));
}

void VxFaceRecognizer::EnableFakeFace(bool on) {
    VX_LOG_INFO("Fake face event is {}", EnabledText(on));
    if (on) {
        savedSwitches[3] = enableMaskDetection;
        enableBoundaryFilter = false;
        enableCropQualityFilter = false;
        enableBlurFilter = false;
        enableMaskDetection = false;
        enableSmallFaceFilter = false;
        enableNonFaceCheck = false;
        enableEmbeddingValidity = false;
        fakeFaceMode = true;
    } else {
        enableSmallFaceFilter = savedSwitches[0];
        enableBoundaryFilter = savedSwitches[1];
        enableBlurFilter = savedSwitches[2];
        enableCropQualityFilter = savedSwitches[4];
        enableNonFaceCheck = savedSwitches[5];
        enableEmbeddingValidity = savedSwitches[6];
        if (fakeFaceMode) {
            enableMaskDetection = savedSwitches[3];
        }
        fakeFaceMode = false;
    }
    ApplyStrictModeRule();
}

void VxFaceRecognizer::EnableFaceRecognition() {
    if (enableRecognition) {
        return;
    }
    if (landmarkModel && extractorModel) {
        enableRecognition = true;
    } else {
        VX_LOG_WARN("Landmark or extractor are not initialized, enable recognition failed.");
    }
}

}  // namespace optiva
}  // namespace qelt
