/*
 * Converts 8-bit interleaved pixels into a float tensor. Both create overloads copy a Config, and
 * convert works from it. convert maps the two formats to byte layouts through LayoutOf and works
 * out which source byte feeds each destination channel. It then walks the destination tensor's
 * height and width and writes each value in NHWC or NCHW order, as the tensor declares.
 */
#include "MNN/ImageProcess.hpp"

#include <algorithm>
#include <array>
#include <cstddef>

namespace MNN {
namespace CV {
namespace {

struct Layout {
    int bytes;                // per pixel
    std::array<int, 4> rgba;  // byte offset of red, green, blue, alpha; -1 when absent
};

// Formats the stand-in converts: 8-bit, one byte per channel.
bool LayoutOf(ImageFormat format, Layout& layout) {
    switch (format) {
        case RGBA: layout = {4, {0, 1, 2, 3}}; return true;
        case RGB: layout = {3, {0, 1, 2, -1}}; return true;
        case BGR: layout = {3, {2, 1, 0, -1}}; return true;
        case BGRA: layout = {4, {2, 1, 0, 3}}; return true;
        case GRAY: layout = {1, {0, -1, -1, -1}}; return true;
        default: return false;
    }
}

}  // namespace

ImageProcess::ImageProcess(const Config& config) : mConfig(config) {}

ImageProcess::~ImageProcess() = default;

ImageProcess* ImageProcess::create(const Config& config, const Tensor* /*dstTensor*/) {
    return new ImageProcess(config);
}

ImageProcess* ImageProcess::create(const ImageFormat sourceFormat, const ImageFormat destFormat,
                                   const float* means, const int meanCount, const float* normals,
                                   const int normalCount, const Tensor* dstTensor) {
    Config config;
    config.sourceFormat = sourceFormat;
    config.destFormat = destFormat;
    // A null pointer or a count of 0 or less keeps the defaults, and counts above 4 stop at 4.
    for (int k = 0; means && k < std::min(meanCount, 4); ++k) config.mean[k] = means[k];
    for (int k = 0; normals && k < std::min(normalCount, 4); ++k) config.normal[k] = normals[k];
    return create(config, dstTensor);
}

void ImageProcess::destroy(ImageProcess* imageProcess) { delete imageProcess; }

ErrorCode ImageProcess::convert(const uint8_t* source, int iw, int ih, int stride, Tensor* dest) {
    Layout src, dst;
    if (!LayoutOf(mConfig.sourceFormat, src) || !LayoutOf(mConfig.destFormat, dst)) return NOT_SUPPORT;
    // Colour to gray would need a weighting the stand-in does not offer.
    if (dst.bytes == 1 && src.bytes != 1) return NOT_SUPPORT;
    if (!source || !dest || !dest->host<float>() || iw <= 0 || ih <= 0) return INPUT_DATA_ERROR;
    // For example, 640 RGB pixels give 1920 row bytes, the smallest stride accepted.
    const std::size_t rowBytes = static_cast<std::size_t>(iw) * src.bytes;
    if (stride == 0) stride = static_cast<int>(rowBytes);
    if (stride < 0 || static_cast<std::size_t>(stride) < rowBytes) return INPUT_DATA_ERROR;
    // Only the channel count is checked against the format; the tensor's width and height may
    // differ from iw and ih.
    if (dest->dimensions() != 4 || dest->channel() != dst.bytes) return INPUT_DATA_ERROR;

    // Source byte of each destination channel: gray into colour repeats the
    // one value, a missing alpha (-1) reads 255.
    const int channels = dst.bytes;
    std::array<int, 4> from{};
    // Example: BGR into RGBA gives from = {2, 1, 0, -1}, so red comes from byte 2 and the absent
    // alpha reads 255. Gray into RGBA gives {0, 0, 0, -1}, and gray into RGB gives {0, 0, 0}.
    for (int k = 0; k < channels; ++k) {
        if (src.bytes == 1) {
            from[k] = (dst.rgba[3] == k) ? -1 : 0;
            continue;
        }
        int colour = 0;
        while (colour < 4 && dst.rgba[static_cast<std::size_t>(colour)] != k) ++colour;
        from[k] = src.rgba[static_cast<std::size_t>(colour)];
    }

    const int ow = dest->width(), oh = dest->height();
    const bool nhwc = dest->getDimensionType() == Tensor::TENSORFLOW;
    const std::size_t plane = static_cast<std::size_t>(ow) * oh;
    float* out = dest->host<float>();
    for (int y = 0; y < oh; ++y) {
        // Rows and columns past the source repeat its last row and column, so a tensor larger than
        // the image is filled by edge clamping.
        const uint8_t* row = source + static_cast<std::size_t>(std::min(y, ih - 1)) * stride;
        for (int x = 0; x < ow; ++x) {
            const uint8_t* pixel = row + static_cast<std::size_t>(std::min(x, iw - 1)) * src.bytes;
            // Only ow*oh*channels values are written, so with a batch above 1 only the first image
            // is filled.
            const std::size_t at = static_cast<std::size_t>(y) * ow + x;
            for (int k = 0; k < channels; ++k) {
                const float value = from[k] < 0 ? 255.0f : static_cast<float>(pixel[from[k]]);
                // mean and normal are indexed by destination channel, so for RGBA output mean[0]
                // applies to red.
                out[nhwc ? at * channels + k : k * plane + at] = (value - mConfig.mean[k]) * mConfig.normal[k];
            }
        }
    }
    return NO_ERROR;
}

}  // namespace CV
}  // namespace MNN
