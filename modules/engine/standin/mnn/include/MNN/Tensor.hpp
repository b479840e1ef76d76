// Host tensor of 32-bit floats (stand-in for MNN's Tensor). Session tensors
// are NCHW (`CAFFE`); a tensor made from another one in `TENSORFLOW` order
// holds the same data as NHWC, and copyToHostTensor converts between the two.
#pragma once

#include <vector>

namespace MNN {

class Tensor {
public:
    enum DimensionType {
        TENSORFLOW,  // NHWC
        CAFFE,       // NCHW
        CAFFE_C4,    // NC4HW4 in the real library; the stand-in keeps NCHW
    };

    // An empty tensor of `dimSize` extents of 1.
    explicit Tensor(int dimSize = 4, DimensionType type = CAFFE);
    // A tensor shaped like `tensor` in `type` order, with memory of its own
    // when `allocMemory` (zero-filled).
    Tensor(const Tensor* tensor, DimensionType type = CAFFE, bool allocMemory = true);
    ~Tensor();
    Tensor(const Tensor&) = delete;
    Tensor& operator=(const Tensor&) = delete;

    // A float tensor of `shape`; `data` (copied when given) must hold the
    // product of the extents.
    template <typename T>
    static Tensor* create(const std::vector<int>& shape, void* data = nullptr,
                          DimensionType dimType = TENSORFLOW) {
        static_assert(sizeof(T) == sizeof(float), "the stand-in holds 32-bit floats only");
        return createFloat(shape, data, dimType);
    }
    static void destroy(Tensor* tensor);

    // False when the element counts differ or either side has no memory.
    bool copyToHostTensor(Tensor* hostTensor) const;
    bool copyFromHostTensor(const Tensor* hostTensor);

    DimensionType getDimensionType() const { return mDimType; }

    template <typename T>
    T* host() const {
        return reinterpret_cast<T*>(mHost);
    }

    int dimensions() const { return static_cast<int>(mShape.size()); }
    std::vector<int> shape() const { return mShape; }
    int length(int index) const;
    // Bytes and elements of the data.
    int size() const { return elementSize() * static_cast<int>(sizeof(float)); }
    int elementSize() const;

    // Extents by meaning, whatever the order; 1 when the tensor has no such extent.
    int batch() const;
    int channel() const;
    int height() const;
    int width() const;

private:
    static Tensor* createFloat(const std::vector<int>& shape, void* data, DimensionType dimType);

    std::vector<int> mShape;
    DimensionType mDimType;
    std::vector<float> mStorage;
    float* mHost = nullptr;
};

}  // namespace MNN
