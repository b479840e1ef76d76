#include "engine/builtin_models.h"

// Defined by the built-in model component linked into the program.
extern "C" {
extern const unsigned char vexa_builtin_ptz_model[];
extern const uint32_t vexa_builtin_ptz_model_length;
extern const unsigned char vexa_builtin_keensight_model[];
extern const uint32_t vexa_builtin_keensight_model_length;
}

namespace qelt {
namespace optiva {

BuiltinModelImage BuiltinPtzModel() { return {vexa_builtin_ptz_model, vexa_builtin_ptz_model_length}; }

BuiltinModelImage BuiltinKeenSightModel() {
    return {vexa_builtin_keensight_model, vexa_builtin_keensight_model_length};
}

}  // namespace optiva
}  // namespace qelt
