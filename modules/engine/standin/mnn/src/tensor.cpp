/*
 * Implements a float-only tensor that owns its shape and storage. Product checks and sizes every
 * shape, and the accessors read batch, channel, height and width through Reordered and
 * ChannelAxis. Those helpers handle either channel-first or TENSORFLOW (channel-last) layout.
 * copyToHostTensor moves values between two tensors, transposing only when they are 4-D and
 * exactly one of them is channel-last. Tensors made by createFloat are freed with destroy.
 */
#include "MNN/Tensor.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace MNN {
namespace {

// Extents beyond int are refused when a tensor is made; products are taken in
// 64 bits so a forged shape cannot wrap.
std::int64_t Product(const std::vector<int>& shape) {
    // An empty shape yields 1, which makes a one-element scalar.
    std::int64_t n = 1;
    for (int e : shape) {
        if (e <= 0) return 0;
        n *= e;
        // Before this step n was at most INT32_MAX and e fits in an int, so the 64-bit product
        // cannot wrap before this check. For example, {2,3,4} gives 24, while any extent of 0 or
        // less gives 0, which callers treat as refusal.
        if (n > INT32_MAX) return 0;
    }
    return n;
}

// Only a 4-D shape that crosses layouts changes, and any type other than TENSORFLOW counts as
// channel-first. For example, {1,3,224,224} going to NHWC gives {1,224,224,3}.
std::vector<int> Reordered(const std::vector<int>& shape, Tensor::DimensionType from, Tensor::DimensionType to) {
    const bool fromNhwc = from == Tensor::TENSORFLOW;
    const bool toNhwc = to == Tensor::TENSORFLOW;
    if (shape.size() != 4 || fromNhwc == toNhwc) return shape;
    if (toNhwc) return {shape[0], shape[2], shape[3], shape[1]};
    return {shape[0], shape[3], shape[1], shape[2]};
}

// Index of the channel extent, -1 when there is none.
int ChannelAxis(const std::vector<int>& shape, Tensor::DimensionType type) {
    // Channel-last tensors keep the channel last only when they are 4-D; every other rank uses
    // axis 1.
    if (shape.size() < 2) return -1;
    return (type == Tensor::TENSORFLOW && shape.size() == 4) ? 3 : 1;
}

}  // namespace

// Makes a shape of dimSize ones, with a negative count treated as zero, and allocates no storage.
Tensor::Tensor(int dimSize, DimensionType type) : mShape(std::max(dimSize, 0), 1), mDimType(type) {}

// Takes the source's shape, reordered into `type`, but never its values; with allocMemory the
// storage is zero-filled. A null source gives an empty shape, which Product sizes as one element.
Tensor::Tensor(const Tensor* tensor, DimensionType type, bool allocMemory)
    : mShape(tensor ? Reordered(tensor->mShape, tensor->mDimType, type) : std::vector<int>{}), mDimType(type) {
    if (allocMemory) {
        mStorage.assign(static_cast<std::size_t>(Product(mShape)), 0.0f);
        mHost = mStorage.data();
    }
}

Tensor::~Tensor() = default;

// Returns null when Product refuses the shape. Otherwise it copies n floats from data, when data
// is given, into storage the tensor owns, so the caller keeps ownership of data.
Tensor* Tensor::createFloat(const std::vector<int>& shape, void* data, DimensionType dimType) {
    const std::int64_t n = Product(shape);
    if (n == 0) return nullptr;
    auto* t = new Tensor(static_cast<int>(shape.size()), dimType);
    t->mShape = shape;
    t->mStorage.assign(static_cast<std::size_t>(n), 0.0f);
    if (data) std::memcpy(t->mStorage.data(), data, static_cast<std::size_t>(n) * sizeof(float));
    t->mHost = t->mStorage.data();
    return t;
}

void Tensor::destroy(Tensor* tensor) { delete tensor; }

// An index outside the shape reports extent 1, as the other accessors do for missing axes.
int Tensor::length(int index) const {
    return (index >= 0 && index < dimensions()) ? mShape[static_cast<std::size_t>(index)] : 1;
}

int Tensor::elementSize() const { return static_cast<int>(Product(mShape)); }

int Tensor::batch() const { return mShape.empty() ? 1 : mShape[0]; }

int Tensor::channel() const {
    const int axis = ChannelAxis(mShape, mDimType);
    return axis < 0 ? 1 : mShape[static_cast<std::size_t>(axis)];
}

int Tensor::height() const {
    if (mShape.size() < 3) return 1;
    // A 3-D shape reads index 2, whatever its layout.
    return mDimType == TENSORFLOW && mShape.size() == 4 ? mShape[1] : mShape[2];
}

int Tensor::width() const {
    if (mShape.size() < 4) return 1;
    return mDimType == TENSORFLOW ? mShape[2] : mShape[3];
}

// Fails unless both tensors have host storage and the same non-zero element count; the shapes
// themselves are never compared.
bool Tensor::copyToHostTensor(Tensor* hostTensor) const {
    if (!hostTensor || !mHost || !hostTensor->mHost || hostTensor->elementSize() != elementSize() ||
        elementSize() == 0) {
        return false;
    }
    const bool fromNhwc = mDimType == TENSORFLOW;
    const bool toNhwc = hostTensor->mDimType == TENSORFLOW;
    // When the layouts match or the shape is not 4-D, the values are copied flat with no
    // reordering.
    if (mShape.size() != 4 || fromNhwc == toNhwc) {
        std::memcpy(hostTensor->mHost, mHost, static_cast<std::size_t>(elementSize()) * sizeof(float));
        return true;
    }
    // 4-D between NCHW and NHWC.
    const int n = batch(), c = channel(), h = height(), w = width();
    const std::size_t plane = static_cast<std::size_t>(h) * w;
    for (int b = 0; b < n; ++b) {
        const std::size_t base = static_cast<std::size_t>(b) * c * plane;
        for (int k = 0; k < c; ++k) {
            for (std::size_t p = 0; p < plane; ++p) {
                const std::size_t nchw = base + k * plane + p;
                const std::size_t nhwc = base + p * c + k;
                if (toNhwc) {
                    hostTensor->mHost[nhwc] = mHost[nchw];
                } else {
                    hostTensor->mHost[nchw] = mHost[nhwc];
                }
            }
        }
    }
    return true;
}

// Delegates with the roles swapped, so this tensor is the destination.
bool Tensor::copyFromHostTensor(const Tensor* hostTensor) {
    return hostTensor && hostTensor->copyToHostTensor(this);
}

}  // namespace MNN
