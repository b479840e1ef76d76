// Shape of one model input or output tensor, and the two small enumerations
// that describe model inputs.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qelt {
namespace optiva {

// Layout codes of TensorDesc::layout; the letters name the dimensions in order.
enum TensorLayout : uint8_t {
    kLayoutC = 0,
    kLayoutNC = 1,
    kLayoutCHW = 2,
    kLayoutHWC = 3,
    kLayoutBCHW = 4,
    kLayoutBHWC = 5,
    kLayoutLNHWC = 6,
};

// How an input frame goes into the model's tensor.
enum class InputChannelOrder : uint8_t {
    raw = 0,  // the frame already holds 32-bit floats
    rgb = 1,  // 8-bit channels in frame order
    bgr = 2,  // 8-bit channels, first and third exchanged
};

struct TensorDesc {
    static constexpr uint32_t kMaxDims = 5;

    TensorDesc() = default;
    // Layout by the number of dims (C, NC, CHW, BCHW, LNHWC). Throws
    // std::runtime_error "Assertion error." for no dims, more than five, or a
    // dimension count the layout does not fit.
    TensorDesc(const std::string &name, const std::vector<uint32_t> &dims);

    // Fills nDim, n, c, h, w, l and count from dims according to `layout`.
    void Init(const std::vector<uint32_t> &dims);

    uint32_t nDim = 0;
    uint32_t n = 1;
    uint32_t c = 0;
    uint32_t h = 0;
    uint32_t w = 0;
    uint32_t l = 0;
    std::string name;
    uint8_t layout = kLayoutC;
    uint32_t count = 0;
};

// The dimensions in the descriptor's layout order; empty (after an error
// line) for a 3- or 4-dim descriptor whose layout does not fit.
std::vector<uint32_t> GetDims(const TensorDesc &desc);

}  // namespace optiva
}  // namespace qelt
