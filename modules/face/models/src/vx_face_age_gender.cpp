/*
 * Age and gender model: a 96 x 96 RGB crop, and each output read as three floats: two gender
 * scores, then an age fraction scaled to whole years.
 */
#include "qelt/optiva/vx_face_age_gender.h"

#include <cmath>
#include <limits>

#include "qelt/common/logging.h"

namespace qelt {
namespace optiva {

namespace {

const FaceModelIO kAgeGenderDefaults{96, 96, {"data"}, {"fc1"}};

}  // namespace

// The built-in I/O is always used and the option is ignored.
int VxFaceAgeGenderModel::Init(const std::string &modelPath, int) {
    Reset();
    config = kAgeGenderDefaults;
    VX_LOG_DEBUG("Age Model infer size: {}x{}", config.inputW, config.inputH);
    CreateModelEngine("AgeGender", modelPath, config, InputChannelOrder::rgb);
    return 0;
}

int VxFaceAgeGenderModel::Process(const uint8_t *data, int width, int height, FrameColorFormat format,
                                  VxObject &object) {
    // Null mean and scale arrays are passed, unlike the other face models.
    LoadAndRun(VX_MODEL_SITE, "VxFaceAgeGenderModel", config, data, width, height, format, nullptr, nullptr);

    const int64_t start = NowNs();
    ObjectIDs &identity = IdentityOf(object);
    for (const std::string &output : GetOutputNames()) {
        const float *o =
            OutputValues(VX_MODEL_SITE, output, 3, "Invalid pointer for age gender model output buffer " + output);
        // Ties count as male, because female needs o[0] strictly larger; gender is stored as 0 for
        // female and 1 for male.
        const bool female = o[0] > o[1];
        // For example, o[2] = 0.347 gives 34.7, which rounds to 35 years.
        const float years = std::round(100.0f * o[2]);
        // The float range check keeps the conversion defined.
        if (!(years >= -2147483648.0f && years < 2147483648.0f)) {
            const std::string text = "Age estimate " + std::to_string(years) + " is outside the integer range";
            VX_LOG_ERROR("{}", text);
            throw std::runtime_error(text);
        }
        // Each output overwrites the same fields, so with several outputs the last one wins.
        identity.gender = female ? 0 : 1;
        identity.age = static_cast<int32_t>(years);
        VX_LOG_DEBUG("Age: {}, Gender: {}", identity.age, female ? "Female" : "Male");
    }
    LogPostProcessTime(VX_MODEL_SITE, start);
    return 0;
}

}  // namespace optiva
}  // namespace qelt
