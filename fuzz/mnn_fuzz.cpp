// libFuzzer: an .mnn model buffer, loaded, made into a session and run.
#include "mnn_fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    mnn_fuzz::Exercise(data, size);
    return 0;
}
