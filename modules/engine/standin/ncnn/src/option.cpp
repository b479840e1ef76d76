/*
 * Default options: light mode, one thread per hardware thread (at least one, since
 * hardware_concurrency may report 0), no custom allocators, Vulkan, bf16 storage and int8
 * arithmetic off, the other listed features on.
 */
#include "ncnn/option.h"

#include <algorithm>
#include <thread>

namespace ncnn {

Option::Option()
    : lightmode(true),
      num_threads(std::max(1u, std::thread::hardware_concurrency())),
      blob_allocator(nullptr),
      workspace_allocator(nullptr),
      use_winograd_convolution(true),
      use_sgemm_convolution(true),
      use_int8_inference(true),
      use_vulkan_compute(false),
      use_bf16_storage(false),
      use_fp16_packed(true),
      use_fp16_storage(true),
      use_fp16_arithmetic(true),
      use_int8_storage(true),
      use_int8_arithmetic(false),
      use_packing_layout(true) {}

}  // namespace ncnn
