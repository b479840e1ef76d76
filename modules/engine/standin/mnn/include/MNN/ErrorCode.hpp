// Result codes of sessions and image conversions (stand-in for MNN's ErrorCode).
#pragma once

namespace MNN {

enum ErrorCode {
    NO_ERROR = 0,
    OUT_OF_MEMORY = 1,
    NOT_SUPPORT = 2,
    COMPUTE_SIZE_ERROR = 3,
    NO_EXECUTION = 4,
    INVALID_VALUE = 5,
    INPUT_DATA_ERROR = 10,
    CALL_BACK_STOP = 11,
    TENSOR_NOT_SUPPORT = 20,
    TENSOR_NEED_DIVIDE = 21,
};

}  // namespace MNN
