// Back-end kinds and back-end settings (stand-in for MNN's MNNForwardType.h).
// The stand-in always computes in fp32 on the CPU; the settings are accepted
// so that code written for the real library builds unchanged.
#pragma once

#include <cstddef>

typedef enum {
    MNN_FORWARD_CPU = 0,
    MNN_FORWARD_METAL = 1,
    MNN_FORWARD_CUDA = 2,
    MNN_FORWARD_OPENCL = 3,
    MNN_FORWARD_AUTO = 4,
    MNN_FORWARD_NN = 5,
    MNN_FORWARD_OPENGL = 6,
    MNN_FORWARD_VULKAN = 7,
} MNNForwardType;

namespace MNN {

struct BackendConfig {
    enum MemoryMode { Memory_Normal = 0, Memory_High, Memory_Low };
    MemoryMode memory = Memory_Normal;

    enum PowerMode { Power_Normal = 0, Power_High, Power_Low };
    PowerMode power = Power_Normal;

    enum PrecisionMode { Precision_Normal = 0, Precision_High, Precision_Low, Precision_Low_BF16 };
    PrecisionMode precision = Precision_Normal;

    union {
        void* sharedContext = nullptr;
        size_t flags;
    };
};

}  // namespace MNN
