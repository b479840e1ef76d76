// Conversion of 8-bit pixels into a float tensor (stand-in for MNN's
// CV::ImageProcess): value = (pixel - mean[k]) * normal[k] for channel k.
// Identity transform only: tensor pixel (x, y) reads source pixel (x, y),
// clamped to the source's edge.
#pragma once

#include <cstdint>
#include <memory>

#include "ErrorCode.hpp"
#include "Tensor.hpp"

namespace MNN {
namespace CV {

enum ImageFormat {
    RGBA = 0,
    RGB = 1,
    BGR = 2,
    GRAY = 3,
    BGRA = 4,
    YCrCb = 5,
    YUV = 6,
    HSV = 7,
    XYZ = 8,
    BGR555 = 9,
    BGR565 = 10,
    YUV_NV21 = 11,
    YUV_NV12 = 12,
    YUV_I420 = 13,
    HSV_FULL = 14,
};

enum Filter { NEAREST = 0, BILINEAR = 1, BICUBIC = 2 };

enum Wrap { CLAMP_TO_EDGE = 0, ZERO = 1, REPEAT = 2 };

class ImageProcess {
public:
    struct Config {
        Filter filterType = NEAREST;
        ImageFormat sourceFormat = RGBA;
        ImageFormat destFormat = RGBA;
        float mean[4] = {0.0f, 0.0f, 0.0f, 0.0f};
        float normal[4] = {1.0f, 1.0f, 1.0f, 1.0f};
        Wrap wrap = CLAMP_TO_EDGE;
    };

    static ImageProcess* create(const Config& config, const Tensor* dstTensor = nullptr);
    // Means and normals beyond the counts given (at most 4) keep 0 and 1.
    static ImageProcess* create(const ImageFormat sourceFormat = RGBA, const ImageFormat destFormat = RGBA,
                                const float* means = nullptr, const int meanCount = 0,
                                const float* normals = nullptr, const int normalCount = 0,
                                const Tensor* dstTensor = nullptr);
    static void destroy(ImageProcess* imageProcess);
    ~ImageProcess();

    // `stride` is the source row length in bytes (0: packed rows). The
    // destination tensor gives the output size; its channel count must be
    // the destination format's. The source's length cannot be checked: it
    // must hold `ih` rows of `stride` bytes. Formats other than RGB, BGR,
    // RGBA, BGRA and GRAY (without colour-to-gray) give NOT_SUPPORT.
    ErrorCode convert(const uint8_t* source, int iw, int ih, int stride, Tensor* dest);

private:
    explicit ImageProcess(const Config& config);
    Config mConfig;
};

}  // namespace CV
}  // namespace MNN
