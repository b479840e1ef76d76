// The sixteen built-in YoloX records, built before main and never changed.
#pragma once

#include <vector>

#include "detect_model_config.h"

namespace qelt {
namespace optiva {

// Record k (1 to 16) is element k - 1.
const std::vector<YoloXV2Config> &BuiltinYoloXV2Configs();

}  // namespace optiva
}  // namespace qelt
