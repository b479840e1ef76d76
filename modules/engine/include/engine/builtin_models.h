// The two MNN model images compiled into the program. They are supplied at
// build time (CMake cache paths VEXA_BUILTIN_PTZ_MODEL and
// VEXA_BUILTIN_KEENSIGHT_MODEL); without them an image is empty (length 0).
#pragma once

#include <cstdint>

namespace qelt {
namespace optiva {

struct BuiltinModelImage {
    const unsigned char *data;
    uint32_t length;
};

// Expected lengths of the images the detectors were trained with.
inline constexpr uint32_t kBuiltinPtzModelLength = 4423848;
inline constexpr uint32_t kBuiltinKeenSightModelLength = 4417800;

BuiltinModelImage BuiltinPtzModel();
BuiltinModelImage BuiltinKeenSightModel();

}  // namespace optiva
}  // namespace qelt
