/*
 * Owned buffers come from Allocate as one 16-byte-aligned block that stores the reference count
 * right after the data. Copies and assignment share that block and raise the count atomically, and
 * release frees the block when the last holder drops it. Views built over external pointers, or by
 * channel, carry no count and never free anything, so their memory must outlive them. create lays
 * out every shape as c planes spaced cstep elements apart, padded to 16 bytes when the matrix is
 * 3-D. The pixel and normalization helpers then work plane by plane over float elements.
 */
#include "ncnn/mat.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace ncnn {

namespace {

constexpr std::size_t kAlign = 16;

// For example, 50 bytes round up to 64.
std::size_t AlignUp(std::size_t bytes) { return (bytes + kAlign - 1) / kAlign * kAlign; }

// One allocation holds the data, then the reference count; null when it fails.
void *Allocate(std::size_t bytes, int *&refcount) {
    const std::size_t dataBytes = AlignUp(bytes);
    // aligned_alloc needs a size that is a multiple of the alignment. dataBytes already is one,
    // and the extra 16 bytes hold the count at an aligned address just past the data.
    void *p = std::aligned_alloc(kAlign, dataBytes + kAlign);
    if (p == nullptr) {
        return nullptr;
    }
    refcount = reinterpret_cast<int *>(static_cast<unsigned char *>(p) + dataBytes);
    *refcount = 1;
    return p;
}

// Larger requests leave the matrix empty, as a failed allocation does.
constexpr std::uint64_t kMaxBytes = std::uint64_t{1} << 40;

}  // namespace

Mat::Mat()
    : data(nullptr),
      refcount(nullptr),
      elemsize(0),
      elempack(0),
      allocator(nullptr),
      dims(0),
      w(0),
      h(0),
      d(0),
      c(0),
      cstep(0) {}

Mat::Mat(int _w, size_t _elemsize, Allocator *_allocator) : Mat() { create(_w, _elemsize, _allocator); }

Mat::Mat(int _w, int _h, size_t _elemsize, Allocator *_allocator) : Mat() { create(_w, _h, _elemsize, _allocator); }

Mat::Mat(int _w, int _h, int _c, size_t _elemsize, Allocator *_allocator) : Mat() {
    create(_w, _h, _c, _elemsize, _allocator);
}

// refcount stays null, so release never frees the external data.
Mat::Mat(int _w, void *_data, size_t _elemsize, Allocator *_allocator) : Mat() {
    data = _data;
    elemsize = _elemsize;
    elempack = 1;
    allocator = _allocator;
    dims = 1;
    w = _w;
    h = d = c = 1;
    cstep = w;
}

Mat::Mat(int _w, int _h, void *_data, size_t _elemsize, Allocator *_allocator) : Mat() {
    data = _data;
    elemsize = _elemsize;
    elempack = 1;
    allocator = _allocator;
    dims = 2;
    w = _w;
    h = _h;
    d = c = 1;
    cstep = static_cast<size_t>(w) * h;
}

Mat::Mat(int _w, int _h, int _c, void *_data, size_t _elemsize, Allocator *_allocator) : Mat() {
    data = _data;
    elemsize = _elemsize;
    elempack = 1;
    allocator = _allocator;
    dims = 3;
    w = _w;
    h = _h;
    d = 1;
    c = _c;
    // Planes are padded to 16 bytes and counted in elements. For example, w=5, h=3 and elemsize 4
    // give 60 bytes, which round to 64, so cstep is 16. An elemsize of 0 gives 0 rather than
    // dividing by zero.
    cstep = _elemsize == 0 ? 0 : AlignUp(static_cast<size_t>(w) * h * _elemsize) / _elemsize;
}

Mat::Mat(const Mat &m)
    : data(m.data),
      refcount(m.refcount),
      elemsize(m.elemsize),
      elempack(m.elempack),
      allocator(m.allocator),
      dims(m.dims),
      w(m.w),
      h(m.h),
      d(m.d),
      c(m.c),
      cstep(m.cstep) {
    if (refcount != nullptr) {
        __atomic_add_fetch(refcount, 1, __ATOMIC_ACQ_REL);
    }
}

Mat &Mat::operator=(const Mat &m) {
    if (this == &m) {
        return *this;
    }
    // The count is raised before release drops the old buffer, so assigning a matrix that shares
    // this buffer never frees it in between.
    if (m.refcount != nullptr) {
        __atomic_add_fetch(m.refcount, 1, __ATOMIC_ACQ_REL);
    }
    release();
    data = m.data;
    refcount = m.refcount;
    elemsize = m.elemsize;
    elempack = m.elempack;
    allocator = m.allocator;
    dims = m.dims;
    w = m.w;
    h = m.h;
    d = m.d;
    c = m.c;
    cstep = m.cstep;
    return *this;
}

Mat::~Mat() { release(); }

void Mat::create(int _w, size_t _elemsize, Allocator *_allocator) {
    // Allocates a 3-D matrix with one plane, then removes the padding from cstep; the buffer is at
    // least that large. If the 3-D create fails, w is 0, so cstep stays 0 and the matrix stays
    // empty.
    create(_w, 1, 1, _elemsize, _allocator);
    dims = 1;
    cstep = w;
}

void Mat::create(int _w, int _h, size_t _elemsize, Allocator *_allocator) {
    create(_w, _h, 1, _elemsize, _allocator);
    dims = 2;
    cstep = static_cast<size_t>(w) * h;
}

void Mat::create(int _w, int _h, int _c, size_t _elemsize, Allocator *_allocator) {
    // The old data is dropped even when the new extents are refused.
    release();
    if (_w <= 0 || _h <= 0 || _c <= 0 || _elemsize == 0 || _elemsize > 64) {
        return;
    }
    // The size is computed in 64 bits so the limit is checked before the size_t arithmetic below.
    const std::uint64_t plane = AlignUp(static_cast<std::uint64_t>(_w) * _h * _elemsize);
    if (plane * static_cast<std::uint64_t>(_c) > kMaxBytes) {
        return;
    }
    elemsize = _elemsize;
    elempack = 1;
    allocator = _allocator;
    dims = 3;
    w = _w;
    h = _h;
    d = 1;
    c = _c;
    cstep = AlignUp(static_cast<size_t>(w) * h * elemsize) / elemsize;
    data = Allocate(cstep * c * elemsize, refcount);
    if (data == nullptr) {
        // Resets every field, so a failed allocation leaves an empty matrix.
        release();
    }
}

void Mat::release() {
    // A view has a null count and is never freed, while the last holder of a counted buffer frees
    // it. The allocator pointer is left as it was.
    if (refcount != nullptr && __atomic_sub_fetch(refcount, 1, __ATOMIC_ACQ_REL) == 0) {
        std::free(data);
    }
    data = nullptr;
    refcount = nullptr;
    elemsize = 0;
    elempack = 0;
    dims = 0;
    w = h = d = c = 0;
    cstep = 0;
}

void Mat::fill(float v) {
    // Only float elements are filled, and the padding between planes is left untouched.
    if (empty() || elemsize != 4) {
        return;
    }
    for (int q = 0; q < c; ++q) {
        float *p = static_cast<float *>(data) + cstep * q;
        std::fill(p, p + static_cast<size_t>(w) * h, v);
    }
}

Mat Mat::clone(Allocator *_allocator) const {
    Mat m;
    if (empty()) {
        return m;
    }
    m.create(w, h, c, elemsize, _allocator);
    // After the 3-D create, this restores the source's rank and, for 1-D or 2-D, its unpadded
    // stride. Each plane then copies w*h elements and skips the padding.
    m.dims = dims;
    if (dims < 3) {
        m.cstep = cstep;
    }
    for (int q = 0; q < c; ++q) {
        std::memcpy(static_cast<unsigned char *>(m.data) + m.cstep * q * elemsize,
                    static_cast<const unsigned char *>(data) + cstep * q * elemsize,
                    static_cast<size_t>(w) * h * elemsize);
    }
    return m;
}

bool Mat::empty() const { return data == nullptr || total() == 0; }

// The count includes padding: w=5, h=3, c=2 and elemsize 4 give 16*2 = 32, not 30.
size_t Mat::total() const { return cstep * c; }

Mat Mat::channel(int _c) {
    // The view holds no reference, so the parent must outlive it, and _c is not bounds-checked.
    Mat m(w, h, static_cast<unsigned char *>(data) + cstep * _c * elemsize, elemsize, allocator);
    return m;
}

const Mat Mat::channel(int _c) const {
    Mat m(w, h, static_cast<unsigned char *>(data) + cstep * _c * elemsize, elemsize, allocator);
    return m;
}

float *Mat::row(int y) {
    // Rows within a plane are unpadded and w elements apart; y counts from the start of the data,
    // which is plane 0.
    return reinterpret_cast<float *>(static_cast<unsigned char *>(data) + static_cast<size_t>(w) * y * elemsize);
}

const float *Mat::row(int y) const {
    return reinterpret_cast<const float *>(static_cast<const unsigned char *>(data) +
                                           static_cast<size_t>(w) * y * elemsize);
}

Mat Mat::from_pixels(const unsigned char *pixels, int type, int w, int h, Allocator *allocator) {
    Mat m;
    if (pixels == nullptr || w <= 0 || h <= 0) {
        return m;
    }
    int source = 0;
    bool swap = false;
    switch (type) {
        case PIXEL_RGB:
        case PIXEL_BGR:
            source = 3;
            break;
        case PIXEL_RGB2BGR:
        case PIXEL_BGR2RGB:
            source = 3, swap = true;
            break;
        case PIXEL_GRAY:
            source = 1;
            break;
        default:
            return m;
    }
    m.create(w, h, source, 4u, allocator);
    const size_t area = static_cast<size_t>(w) * h;
    for (int k = 0; k < source; ++k) {
        float *plane = static_cast<float *>(m.data) + m.cstep * k;
        // The swap reverses channel order, so with 3 channels plane 0 reads byte 2 of each pixel.
        // Values keep the 0 to 255 byte range, and each input row is read densely as w*source
        // bytes.
        const int from = swap ? source - 1 - k : k;
        for (size_t i = 0; i < area; ++i) {
            plane[i] = pixels[i * source + from];
        }
    }
    return m;
}

void Mat::substract_mean_normalize(const float *mean_vals, const float *norm_vals) {
    // Nothing happens when both arrays are null or when the elements are not floats.
    if (empty() || elemsize != 4 || (mean_vals == nullptr && norm_vals == nullptr)) {
        return;
    }
    const size_t area = static_cast<size_t>(w) * h;
    for (int q = 0; q < c; ++q) {
        float *p = static_cast<float *>(data) + cstep * q;
        // Each non-null array needs c entries, and a null one means mean 0 or norm 1. For example,
        // x=128 with mean 127.5 and norm 1/127.5 gives about 0.0039.
        const float mean = mean_vals != nullptr ? mean_vals[q] : 0.f;
        const float norm = norm_vals != nullptr ? norm_vals[q] : 1.f;
        for (size_t i = 0; i < area; ++i) {
            p[i] = (p[i] - mean) * norm;
        }
    }
}

}  // namespace ncnn
