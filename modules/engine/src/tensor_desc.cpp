/*
 * Builds a tensor descriptor from a list of extents. The constructor picks a layout from the
 * number of axes. Init reads the layout already stored, maps each extent onto the n, c, h, w and l
 * fields, and sets count to their product. Axes a layout lacks stay at 1, so a 2-axis NC shape {2,
 * 3} gives count 6. GetDims turns a 3-, 4- or 5-axis descriptor back into its extent list in
 * layout order.
 */
#include "engine/tensor_desc.h"

#include <stdexcept>

#include "qelt/common/logging.h"

namespace qelt {
namespace optiva {

namespace {

// Every refused shape in this file ends here, after its reason has been logged.
[[noreturn]] void AssertionFailed() { throw std::runtime_error("Assertion error."); }

}  // namespace

TensorDesc::TensorDesc(const std::string &descName, const std::vector<uint32_t> &dims) {
    n = 1;
    c = h = w = l = 0;
    name = descName;
    count = 0;
    // The layout comes only from the axis count, so through this constructor three axes always
    // mean CHW and four always BCHW; an empty or longer list gets no layout here, and Init refuses
    // an empty one.
    switch (dims.size()) {
    case 1: layout = kLayoutC; break;
    case 2: layout = kLayoutNC; break;
    case 3: layout = kLayoutCHW; break;
    case 4: layout = kLayoutBCHW; break;
    case 5: layout = kLayoutLNHWC; break;
    default: VX_SYSLOG_ERROR("Invalid dimension"); break;
    }
    Init(dims);
}

void TensorDesc::Init(const std::vector<uint32_t> &dims) {
    if (dims.empty()) {
        VX_SYSLOG_ERROR("Empty dimension is not valid");
        AssertionFailed();
    }
    if (dims.size() > kMaxDims) {
        VX_SYSLOG_ERROR("Assigned nDim {} > {}", dims.size(), kMaxDims);
        AssertionFailed();
    }
    nDim = static_cast<uint32_t>(dims.size());
    // Resetting every extent to 1 keeps the axes a layout lacks neutral in the product below.
    n = c = h = w = l = 1;
    switch (nDim) {
    case 1:
        if (layout != kLayoutC) {
            VX_SYSLOG_ERROR("nDim = 1, shape should be C");
            AssertionFailed();
        }
        c = dims[0];
        break;
    case 2:
        if (layout != kLayoutNC) {
            VX_SYSLOG_ERROR("nDim = 2, shape should be NC");
            AssertionFailed();
        }
        n = dims[0];
        c = dims[1];
        break;
    case 3:
        // For three and four axes a layout other than the two expected ones is only logged, and
        // the extents stay at 1.
        if (layout == kLayoutCHW) {
            c = dims[0], h = dims[1], w = dims[2];
        } else if (layout == kLayoutHWC) {
            h = dims[0], w = dims[1], c = dims[2];
        } else {
            VX_SYSLOG_ERROR("nDim = 3, shape should be CHW, HWC");
        }
        break;
    case 4:
        if (layout == kLayoutBCHW) {
            n = dims[0], c = dims[1], h = dims[2], w = dims[3];
        } else if (layout == kLayoutBHWC) {
            n = dims[0], h = dims[1], w = dims[2], c = dims[3];
        } else {
            VX_SYSLOG_ERROR("nDim = 4, shape should be BCHW, BHWC");
        }
        break;
    default:
        if (layout == kLayoutLNHWC) {
            l = dims[0], n = dims[1], h = dims[2], w = dims[3], c = dims[4];
        } else {
            VX_SYSLOG_ERROR("nDim = 5, shape should be LNHWC");
        }
        break;
    }
    // The count is a 32-bit field: a shape whose product does not fit is refused
    // rather than wrapped (each partial product of two 32-bit values fits in 64).
    uint64_t product = 1;
    // Example: BCHW {2, 3, 4, 5} gives n 2, c 3, h 4, w 5 and l 1, so the loop ends with count
    // 120.
    for (const uint32_t extent : {n, c, h, w, l}) {
        product *= extent;
        if (product > UINT32_MAX) {
            VX_SYSLOG_ERROR("Element count of tensor {} exceeds 32 bits", name);
            AssertionFailed();
        }
    }
    count = static_cast<uint32_t>(product);
}

// Axis counts 1 and 2, and 5 with any layout but LNHWC, reach the throw at the end; a 3- or 4-axis
// descriptor with an unexpected layout returns an empty list instead.
std::vector<uint32_t> GetDims(const TensorDesc &desc) {
    switch (desc.nDim) {
    case 3:
        if (desc.layout == kLayoutCHW) return {desc.c, desc.h, desc.w};
        if (desc.layout == kLayoutHWC) return {desc.h, desc.w, desc.c};
        VX_SYSLOG_ERROR("nDim = 3, shape should be CHW, HWC");
        return {};
    case 4:
        if (desc.layout == kLayoutBCHW) return {desc.n, desc.c, desc.h, desc.w};
        if (desc.layout == kLayoutBHWC) return {desc.n, desc.h, desc.w, desc.c};
        VX_SYSLOG_ERROR("nDim = 4, shape should be BCHW, BHWC");
        return {};
    case 5:
        if (desc.layout == kLayoutLNHWC) return {desc.l, desc.n, desc.h, desc.w, desc.c};
        break;
    default:
        break;
    }
    VX_SYSLOG_INFO("{}: Not implemented yet.", "GetDims");
    throw std::runtime_error("Not implemented yet.");
}

}  // namespace optiva
}  // namespace qelt
