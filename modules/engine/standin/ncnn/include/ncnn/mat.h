// Reference-counted n-dimensional matrix (stand-in for the ncnn library's Mat):
// dims 1 (w), 2 (w, h) or 3 (w, h, c); planes of a 3-dimensional matrix are
// `cstep` elements apart, w * h rounded up to a multiple of 16 bytes.
#pragma once

#include <cstddef>

namespace ncnn {

class Allocator;

class Mat {
public:
    Mat();
    explicit Mat(int w, size_t elemsize = 4u, Allocator *allocator = nullptr);
    Mat(int w, int h, size_t elemsize = 4u, Allocator *allocator = nullptr);
    Mat(int w, int h, int c, size_t elemsize = 4u, Allocator *allocator = nullptr);
    // Views over external data: nothing is copied or freed; planes `cstep` apart.
    Mat(int w, void *data, size_t elemsize = 4u, Allocator *allocator = nullptr);
    Mat(int w, int h, void *data, size_t elemsize = 4u, Allocator *allocator = nullptr);
    Mat(int w, int h, int c, void *data, size_t elemsize = 4u, Allocator *allocator = nullptr);
    Mat(const Mat &m);
    Mat &operator=(const Mat &m);
    ~Mat();

    void create(int w, size_t elemsize = 4u, Allocator *allocator = nullptr);
    void create(int w, int h, size_t elemsize = 4u, Allocator *allocator = nullptr);
    void create(int w, int h, int c, size_t elemsize = 4u, Allocator *allocator = nullptr);
    void release();
    void fill(float v);
    Mat clone(Allocator *allocator = nullptr) const;

    bool empty() const;
    size_t total() const;

    // Plane `c` as a two-dimensional view (w, h) sharing this matrix's data.
    Mat channel(int c);
    const Mat channel(int c) const;
    float *row(int y);
    const float *row(int y) const;

    template <typename T>
    operator T *() {
        return static_cast<T *>(data);
    }
    template <typename T>
    operator const T *() const {
        return static_cast<const T *>(data);
    }
    float &operator[](size_t i) { return static_cast<float *>(data)[i]; }
    const float &operator[](size_t i) const { return static_cast<const float *>(data)[i]; }

    enum PixelType {
        PIXEL_CONVERT_SHIFT = 16,
        PIXEL_FORMAT_MASK = 0x0000ffff,
        PIXEL_CONVERT_MASK = 0xffff0000,

        PIXEL_RGB = 1,
        PIXEL_BGR = 2,
        PIXEL_GRAY = 3,

        PIXEL_RGB2BGR = PIXEL_RGB | (PIXEL_BGR << PIXEL_CONVERT_SHIFT),
        PIXEL_BGR2RGB = PIXEL_BGR | (PIXEL_RGB << PIXEL_CONVERT_SHIFT),
    };

    // 8-bit interleaved pixels (rows of w * channels bytes) to float planes,
    // converted as `type` says. An unsupported type gives an empty matrix.
    static Mat from_pixels(const unsigned char *pixels, int type, int w, int h, Allocator *allocator = nullptr);

    // In place, plane k: (x - mean[k]) * norm[k]; either pointer may be null.
    void substract_mean_normalize(const float *mean_vals, const float *norm_vals);

    void *data;
    int *refcount;  // null for external data
    size_t elemsize;
    int elempack;
    Allocator *allocator;
    int dims;
    int w;
    int h;
    int d;
    int c;
    size_t cstep;
};

}  // namespace ncnn
