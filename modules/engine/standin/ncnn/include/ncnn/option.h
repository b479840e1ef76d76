// Run-time settings of a network (stand-in for the ncnn library's Option).
#pragma once

namespace ncnn {

class Allocator;

class Option {
public:
    Option();

    bool lightmode;
    int num_threads;
    Allocator *blob_allocator;
    Allocator *workspace_allocator;

    // Accepted for compatibility; the stand-in always computes in fp32 on the CPU
    // and hands out planar data.
    bool use_winograd_convolution;
    bool use_sgemm_convolution;
    bool use_int8_inference;
    bool use_vulkan_compute;
    bool use_bf16_storage;
    bool use_fp16_packed;
    bool use_fp16_storage;
    bool use_fp16_arithmetic;
    bool use_int8_storage;
    bool use_int8_arithmetic;
    bool use_packing_layout;
};

}  // namespace ncnn
