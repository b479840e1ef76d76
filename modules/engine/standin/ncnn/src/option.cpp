#include "ncnn/option.h"

namespace ncnn {

Option::Option()
    : lightmode(true),
      num_threads(1),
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
