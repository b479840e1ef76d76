// libFuzzer: the .bin weights of a fixed model that reads every weight kind.
#include "ncnn_fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const std::string param = model_fixtures::NcnnParamText(ncnn_fuzz::SeedModel());
    ncnn_fuzz::Exercise(param, std::string(reinterpret_cast<const char *>(data), size));
    return 0;
}
