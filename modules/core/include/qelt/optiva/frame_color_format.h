// Pixel layout of a caller's frame buffer (rows tightly packed).
#pragma once

#include <cstdint>

namespace qelt {
namespace optiva {

enum class FrameColorFormat : uint8_t {
    gray = 0,  // one channel
    rgb = 1,   // interleaved R, G, B
    bgr = 2,   // interleaved B, G, R
    nv12 = 5,  // Y plane, then interleaved U, V at half resolution
};

}  // namespace optiva
}  // namespace qelt
