// libFuzzer: the .param text, with fp32 weights of 0.5 to spare.
#include <cstring>

#include "ncnn_fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const std::string weights = [] {
        std::string bytes(1 << 16, '\0');
        const float half = 0.5f;
        for (std::size_t i = 4; i + 4 <= bytes.size(); i += 4) {
            std::memcpy(&bytes[i], &half, 4);
        }
        return bytes;
    }();
    ncnn_fuzz::Exercise(std::string(reinterpret_cast<const char *>(data), size), weights);
    return 0;
}
