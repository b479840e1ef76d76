/*
 * Prepares model inputs for an inference engine. It allocates one OpenCV matrix per named input
 * from the tensor descriptors, fills it from a caller frame, then hands it to the engine's
 * CopyFrameToInputBuffer. Image loads either letterbox the frame or stretch it over the whole
 * input. A letterbox load keeps the aspect ratio, resizes into the top-left corner and fills the
 * rest with the pad value; it can also use a clipped region of interest and a one-channel
 * auxiliary image. Float and int tensor loads wrap the caller's memory instead of copying it.
 * SetModelInputDesc and SetIONames must run before AllocateInferFrame, which must run before any
 * load.
 */
#include "engine/engine.h"

#include <algorithm>
#include <climits>
#include <new>
#include <stdexcept>

#include <opencv2/imgproc.hpp>

#include "qelt/common/logging.h"

namespace qelt {
namespace optiva {

namespace {

// Larger sides cannot come from a real buffer and would overflow OpenCV's int sizes.
constexpr uint32_t kMaxFrameSide = 1u << 20;

// Failed preconditions surface as std::runtime_error with this single message; the log line
// written before the call carries the detail.
[[noreturn]] void AssertionFailed() { throw std::runtime_error("Assertion error."); }

// Values outside the four known formats, such as an integer cast to the enum, fall out of the
// switch and return false.
bool IsKnownColorFormat(FrameColorFormat format) {
    switch (format) {
    case FrameColorFormat::gray:
    case FrameColorFormat::rgb:
    case FrameColorFormat::bgr:
    case FrameColorFormat::nv12:
        return true;
    }
    return false;
}

// Everything about a caller's image that can be checked without its length.
void CheckCallerFrame(const uint8_t *data, const TensorDesc &frameDesc, FrameColorFormat colorFormat) {
    if (!IsKnownColorFormat(colorFormat)) {
        throw std::invalid_argument("Unsupport color format");
    }
    if (data == nullptr) {
        throw std::invalid_argument("Input frame data is null");
    }
    if (frameDesc.w == 0 || frameDesc.h == 0) {
        throw std::invalid_argument("Input frame width and height must be positive, got " +
                                    std::to_string(frameDesc.w) + "x" + std::to_string(frameDesc.h));
    }
    if (frameDesc.w > kMaxFrameSide || frameDesc.h > kMaxFrameSide) {
        throw std::invalid_argument("Input frame " + std::to_string(frameDesc.w) + "x" +
                                    std::to_string(frameDesc.h) + " exceeds the largest side " +
                                    std::to_string(kMaxFrameSide));
    }
    // NV12 keeps one interleaved UV pair per 2x2 block of luma, so odd sides have no whole chroma
    // rows; WrapCallerFrame reads h*3/2 rows, e.g. 720 rows of 640 bytes for a 640x480 frame.
    if (colorFormat == FrameColorFormat::nv12 && (frameDesc.w % 2 != 0 || frameDesc.h % 2 != 0)) {
        throw std::invalid_argument("nv12 frame width and height must be even, got " + std::to_string(frameDesc.w) +
                                    "x" + std::to_string(frameDesc.h));
    }
}

// The image forms write 8-bit pixels: the input frame must have been
// allocated as an 8-bit image (three channels, or one for gray images).
void CheckImageTarget(const cv::Mat &frame, FrameColorFormat colorFormat, const std::string &name) {
    // AllocateInferFrame gives an 8-bit three-channel matrix only to inputs with 3 or 4 channels,
    // so only those inputs pass; float inputs and unallocated inputs fail here.
    const bool fits = !frame.empty() && frame.dims == 2 &&
                      (frame.type() == CV_8UC3 || (frame.type() == CV_8UC1 && colorFormat == FrameColorFormat::gray));
    if (!fits) {
        VX_SYSLOG_ERROR("Input frame of {} is not an allocated 8-bit image", name);
        AssertionFailed();
    }
}

// The region of interest clipped to the frame in 64-bit arithmetic; empty
// when it has no area inside the frame.
cv::Rect ClipRoi(const cv::Rect &roi, int width, int height) {
    // Worked example: roi (-10, 20, 100, 50) on a 64x48 frame gives left 0, top 20, right min(90,
    // 64) = 64 and bottom min(70, 48) = 48, so Rect(0, 20, 64, 28). The 64-bit sums keep x + width
    // from overflowing int.
    if (roi.width <= 0 || roi.height <= 0) {
        return {};
    }
    const int64_t left = std::max<int64_t>(roi.x, 0);
    const int64_t top = std::max<int64_t>(roi.y, 0);
    const int64_t right = std::min<int64_t>(int64_t{roi.x} + roi.width, width);
    const int64_t bottom = std::min<int64_t>(int64_t{roi.y} + roi.height, height);
    if (right <= left || bottom <= top) {
        return {};
    }
    return cv::Rect(static_cast<int>(left), static_cast<int>(top), static_cast<int>(right - left),
                    static_cast<int>(bottom - top));
}

// Fills everything of `frame` outside the top-left rectangle `keep`.
void FillOutside(cv::Mat &frame, const cv::Rect &keep, const cv::Scalar &value) {
    // The right strip spans only keep's rows and the bottom strip the full width, so the two never
    // overlap; e.g. a 640x640 frame with keep 640x360 skips the first strip and fills rows 360 to
    // 639.
    if (keep.width < frame.cols) {
        frame(cv::Rect(keep.width, 0, frame.cols - keep.width, keep.height)).setTo(value);
    }
    if (keep.height < frame.rows) {
        frame(cv::Rect(0, keep.height, frame.cols, frame.rows - keep.height)).setTo(value);
    }
}

// Converts dims to OpenCV's int sizes and throws for any above INT_MAX; an empty dims list yields
// an empty result, which callers treat as an unsupported shape.
std::vector<int> ToIntSizes(const std::vector<uint32_t> &dims, const std::string &name) {
    std::vector<int> sizes;
    for (const uint32_t d : dims) {
        if (d > static_cast<uint32_t>(INT_MAX)) {
            VX_SYSLOG_ERROR("Dimension {} of {} is too large", d, name);
            AssertionFailed();
        }
        sizes.push_back(static_cast<int>(d));
    }
    return sizes;
}

}  // namespace

// Largest size with the frame's aspect ratio that fits the input: the side with the smaller scale
// keeps its full length and the other is scaled by that ratio. E.g. a 640x640 input and a
// 1920x1080 frame: 640/1080 > 640/1920, so fitH = 640/1920*1080 = 360 and the result is 640x360; a
// 1080x1920 frame gives 360x640. Floats truncate toward zero, and frame sides must be nonzero.
cv::Size FitInferSize(uint32_t inputWidth, uint32_t inputHeight, uint32_t frameWidth, uint32_t frameHeight) {
    const float iw = static_cast<float>(inputWidth);
    const float ih = static_cast<float>(inputHeight);
    const float fw = static_cast<float>(frameWidth);
    const float fh = static_cast<float>(frameHeight);
    int64_t fitW = inputWidth;
    int64_t fitH = inputHeight;
    if (ih / fh > iw / fw) {
        fitH = static_cast<int64_t>(iw / fw * fh);
    } else {
        fitW = static_cast<int64_t>(ih / fh * fw);
    }
    // A very thin frame would truncate to 0: keep at least one pixel.
    fitW = std::clamp<int64_t>(fitW, 1, std::max<int64_t>(inputWidth, 1));
    fitH = std::clamp<int64_t>(fitH, 1, std::max<int64_t>(inputHeight, 1));
    return cv::Size(static_cast<int>(fitW), static_cast<int>(fitH));
}

Engine::Engine() = default;
Engine::~Engine() = default;

// Shared refusal for optional operations an engine does not provide: logs the operation name and
// throws std::runtime_error.
void Engine::Refuse(const char *operation) {
    VX_SYSLOG_INFO("{}: Not implemented yet.", operation);
    throw std::runtime_error("Not implemented yet.");
}

int Engine::ReservedQuery() { return 0; }

const float *Engine::GetCompactOutputBuffer(const std::string &) { Refuse("GetCompactOutputBuffer"); }

bool Engine::SetDynamicInferShape(const std::vector<TensorDesc> &) {
    VX_LOG_INFO("{}: Not implemented yet.", "SetDynamicInferShape");
    throw std::runtime_error("Not implemented yet.");
}

// The indexed getters answer 0 for an index past the declared inputs.
uint32_t Engine::GetInputWidth(uint32_t index) { return index < inputDescs.size() ? inputDescs[index].w : 0; }
uint32_t Engine::GetInputHeight(uint32_t index) { return index < inputDescs.size() ? inputDescs[index].h : 0; }
uint32_t Engine::GetInputChannels(uint32_t index) { return index < inputDescs.size() ? inputDescs[index].c : 0; }
// The unindexed getters read input 0 and fall back to the cached infer sizes before any
// descriptors are set; SetModelInputDesc keeps the two equal.
uint32_t Engine::GetInputWidth() { return inputDescs.empty() ? inferWidth : inputDescs[0].w; }
uint32_t Engine::GetInputHeight() { return inputDescs.empty() ? inferHeight : inputDescs[0].h; }
uint32_t Engine::GetInputChannels() { return inputDescs.empty() ? inferChannels : inputDescs[0].c; }

bool Engine::SetModelName(const std::string &name) {
    modelName = name;
    return true;
}

// descs[0] is read below, so an empty list is rejected before anything is stored; the first
// input's width, height and channels become the infer sizes.
bool Engine::SetModelInputDesc(const std::vector<TensorDesc> &descs) {
    if (descs.empty()) {
        VX_SYSLOG_ERROR("SetModelInputDesc: empty tensor descs are not valid");
        AssertionFailed();
    }
    inputDescs = descs;
    inferWidth = descs[0].w;
    inferHeight = descs[0].h;
    inferChannels = descs[0].c;
    return true;
}

bool Engine::SetModelOutputDesc(const std::vector<TensorDesc> &descs) {
    outputDescs = descs;
    return true;
}

// Linear search by name, first match wins; GetDims may give an empty vector for a descriptor whose
// layout does not fit, and an unknown name throws.
std::vector<uint32_t> Engine::GetOutputDims(const std::string &outputName) {
    for (const TensorDesc &desc : outputDescs) {
        if (desc.name == outputName) {
            return GetDims(desc);
        }
    }
    throw std::runtime_error("failed to get output size");
}

// Sizes inputFrames to the number of input names, and a vector resize keeps the matrices at
// surviving indices. It must run before AllocateInferFrame, which only fills indices present in
// both inputDescs and inputFrames.
bool Engine::SetIONames(const std::vector<std::string> &inputs, const std::vector<std::string> &outputs) {
    inputNames = inputs;
    outputNames = outputs;
    inputFrames.resize(inputNames.size());
    return true;
}

// Picks each matrix first by channel count and only then by dimension count. So a 4-dim BCHW
// descriptor {1, 3, 640, 640} becomes a 640x640 8-bit three-channel image, not a 4-dim float
// array. Unsupported shapes are logged and skipped, leaving that slot as it was. OpenCV and
// allocation failures return false with padValue unchanged.
bool Engine::AllocateInferFrame(uint8_t pad) {
    const cv::Scalar fill = cv::Scalar::all(pad);
    const size_t count = std::min(inputDescs.size(), inputFrames.size());
    try {
        for (size_t i = 0; i < count; ++i) {
            const TensorDesc &desc = inputDescs[i];
            // Sides are capped at INT_MAX because cv::Mat takes int sizes.
            const int rows = static_cast<int>(std::min<uint32_t>(desc.h, INT_MAX));
            const int cols = static_cast<int>(std::min<uint32_t>(desc.w, INT_MAX));
            cv::Mat frame;
            if (desc.c == 3 || desc.c == 4) {
                frame.create(rows, cols, CV_8UC3);
                // A four-channel first input gets a three-channel image plus a separate
                // one-channel auxiliary frame of the same size; the letterbox load fills that
                // frame.
                if (desc.c == 4 && i == 0) {
                    auxFrame.create(rows, cols, CV_8UC1);
                    auxFrame.setTo(fill);
                    hasAuxInput = true;
                }
            } else if (desc.c == 1) {
                frame.create(rows, cols, CV_32FC1);
            } else if (desc.nDim == 1) {
                frame.create(static_cast<int>(std::min<uint32_t>(desc.c, INT_MAX)), 1, CV_32FC1);
            } else if (desc.nDim == 2) {
                frame.create(static_cast<int>(std::min<uint32_t>(desc.c, INT_MAX)),
                             static_cast<int>(std::min<uint32_t>(desc.n, INT_MAX)), CV_32FC1);
            } else if (desc.nDim == 3 && desc.c <= CV_CN_MAX) {
                frame.create(rows, cols, CV_32FC(static_cast<int>(desc.c)));
            } else if (desc.nDim == 4 || desc.nDim == 5) {
                const std::vector<int> sizes = ToIntSizes(GetDims(desc), desc.name);
                if (sizes.empty()) {
                    VX_SYSLOG_ERROR("Create inference frame does not support dimension {}", desc.nDim);
                    continue;
                }
                frame.create(static_cast<int>(sizes.size()), sizes.data(), CV_32F);
            } else {
                VX_SYSLOG_ERROR("Create inference frame does not support dimension {}", desc.nDim);
                continue;
            }
            // Each created matrix starts filled with the pad byte, converted for float matrices,
            // so unused area matches the letterbox padding.
            frame.setTo(fill);
            inputFrames[i] = frame;
        }
    } catch (const cv::Exception &e) {
        VX_SYSLOG_ERROR("Cannot allocate the input frames: {}", e.what());
        return false;
    } catch (const std::bad_alloc &) {
        VX_SYSLOG_ERROR("Cannot allocate the input frames: out of memory");
        return false;
    }
    // Stored only after every input is allocated; the letterbox load pads with it.
    padValue = pad;
    return true;
}

// Position of name in inputNames, first match for duplicates; it must also index an existing
// frame, otherwise an error is logged and the call throws.
size_t Engine::InputIndex(const std::string &name) const {
    const auto it = std::find(inputNames.begin(), inputNames.end(), name);
    if (it == inputNames.end() || static_cast<size_t>(it - inputNames.begin()) >= inputFrames.size()) {
        VX_SYSLOG_ERROR("{} does not exists in input nodes", name);
        AssertionFailed();
    }
    return static_cast<size_t>(it - inputNames.begin());
}

// Builds a cv::Mat header over the caller's pixels without copying, except for NV12. NV12 is
// converted to RGB into converted_, so the returned header shares that member buffer and the next
// NV12 load overwrites it. The caller's buffer must hold w*h bytes for gray, w*h*3 for rgb and
// bgr, and w*h*3/2 for nv12.
cv::Mat Engine::WrapCallerFrame(const uint8_t *data, const TensorDesc &frameDesc, FrameColorFormat colorFormat) {
    const int rows = static_cast<int>(frameDesc.h);
    const int cols = static_cast<int>(frameDesc.w);
    auto *pixels = const_cast<uint8_t *>(data);  // wrapped read-only
    switch (colorFormat) {
    case FrameColorFormat::gray:
        return cv::Mat(rows, cols, CV_8UC1, pixels);
    case FrameColorFormat::nv12:
        // NV12 is a full-size Y plane followed by a half-height interleaved UV plane, hence rows *
        // 3 / 2 single-byte rows.
        cv::cvtColor(cv::Mat(rows * 3 / 2, cols, CV_8UC1, pixels), converted_, cv::COLOR_YUV2RGB_NV12);
        return converted_;
    default:
        // bgr stays in the caller's order here; ResizeInto exchanges the
        // channels of the (smaller) resized image instead of the whole frame.
        return cv::Mat(rows, cols, CV_8UC3, pixels);
    }
}

// target is a pre-sized view into an input frame, so cv::resize with the same size and type writes
// into its memory. A bgr source is resized first and has its channels exchanged afterwards. A gray
// source into a three-channel target goes through resizedGray_ and is copied to all three
// channels.
void Engine::ResizeInto(const cv::Mat &source, FrameColorFormat colorFormat, cv::Mat &target, int interpolation) {
    const uchar *const before = target.data;
    if (source.channels() == target.channels()) {
        cv::resize(source, target, target.size(), 0, 0, interpolation);
        if (colorFormat == FrameColorFormat::bgr) {
            cv::cvtColor(target, target, cv::COLOR_BGR2RGB);
        }
    } else {
        // Gray into a three-channel frame: three identical channels.
        cv::resize(source, resizedGray_, target.size(), 0, 0, interpolation);
        cv::cvtColor(resizedGray_, target, cv::COLOR_GRAY2RGB);
    }
    // A reallocation would leave the view detached from inputFrames, and the model would see stale
    // data; CV_Assert throws cv::Exception instead.
    CV_Assert(target.data == before);  // written in place, never reallocated
}

// Letterbox load. Example: a 1920x1080 frame into a 640x640 input gives fit 640x360. Rows 360 to
// 639 are filled with padValue and the image is resized into the top-left 640x360. fitInferW/H =
// 640/360 let the caller scale results back by 1920/640 = 3.
bool Engine::SetInferFrame(const uint8_t *data, const TensorDesc &frameDesc, const cv::Mat &auxImage,
                           const cv::Rect &roi, FrameColorFormat colorFormat, int32_t &fitInferW,
                           int32_t &fitInferH) {
    const size_t i = InputIndex(frameDesc.name);
    CheckCallerFrame(data, frameDesc, colorFormat);
    cv::Mat &frame = inputFrames[i];
    CheckImageTarget(frame, colorFormat, frameDesc.name);
    // The auxiliary image is type-checked only when the model has an auxiliary input; otherwise it
    // is ignored below.
    if (!auxImage.empty() && hasAuxInput && auxImage.type() != CV_8UC1) {
        VX_SYSLOG_ERROR("Auxiliary image of {} is not an 8-bit one-channel image", frameDesc.name);
        AssertionFailed();
    }

    cv::Mat source = WrapCallerFrame(data, frameDesc, colorFormat);
    // An empty roi, or one wholly outside the frame, clips to empty and the whole frame is used.
    const cv::Rect clipped = ClipRoi(roi, source.cols, source.rows);
    if (!clipped.empty()) {
        source = source(clipped);
    }

    const cv::Size fit = FitInferSize(frame.cols, frame.rows, source.cols, source.rows);
    fitInferW = fit.width;
    fitInferH = fit.height;
    const cv::Rect fitRect(0, 0, fit.width, fit.height);
    FillOutside(frame, fitRect, cv::Scalar::all(padValue));
    cv::Mat region = frame(fitRect);
    ResizeInto(source, colorFormat, region, cv::INTER_LINEAR);

    // The auxiliary frame is zeroed rather than padded. The auxiliary image is then resized into
    // the same top-left rectangle as the main image, clipped to the auxiliary frame's bounds.
    if (hasAuxInput && !auxImage.empty() && !auxFrame.empty()) {
        auxFrame.setTo(cv::Scalar::all(0));
        const cv::Rect auxRect = fitRect & cv::Rect(0, 0, auxFrame.cols, auxFrame.rows);
        cv::Mat auxRegion = auxFrame(auxRect);
        cv::resize(auxImage, auxRegion, auxRegion.size(), 0, 0, cv::INTER_LINEAR);
    }
    return true;
}

// Stretch load: the whole frame is resized over the full input with the caller's interpolation, so
// the aspect ratio is not kept and nothing is padded; no region of interest or auxiliary image
// applies.
bool Engine::SetInferFrame(const uint8_t *data, const TensorDesc &frameDesc, FrameColorFormat colorFormat,
                           int interpolation) {
    const size_t i = InputIndex(frameDesc.name);
    CheckCallerFrame(data, frameDesc, colorFormat);
    cv::Mat &frame = inputFrames[i];
    CheckImageTarget(frame, colorFormat, frameDesc.name);
    const cv::Mat source = WrapCallerFrame(data, frameDesc, colorFormat);
    ResizeInto(source, colorFormat, frame, interpolation);
    return true;
}

// Replaces the input's matrix with a header over the caller's floats, without copying. data must
// stay valid until CopyFrameToInputBuffer has read it, which the float LoadInputFrame does next.
// One to three dims give an h x w matrix with c interleaved channels; more dims use GetDims order.
bool Engine::SetInferFrame(const float *data, const TensorDesc &desc) {
    const size_t i = InputIndex(desc.name);
    if (data == nullptr) {
        throw std::invalid_argument("Input tensor data is null");
    }
    auto *values = const_cast<float *>(data);  // viewed read-only until the copy
    if (desc.nDim >= 1 && desc.nDim <= 3) {
        if (desc.c == 0 || desc.c > CV_CN_MAX) {
            VX_SYSLOG_ERROR("Create inference frame does not support {} channels", desc.c);
            AssertionFailed();
        }
        const std::vector<int> sizes = ToIntSizes({desc.h, desc.w}, desc.name);
        inputFrames[i] = cv::Mat(sizes[0], sizes[1], CV_32FC(static_cast<int>(desc.c)), values);
    } else {
        const std::vector<int> sizes = ToIntSizes(GetDims(desc), desc.name);
        if (sizes.empty()) {
            AssertionFailed();
        }
        inputFrames[i] = cv::Mat(static_cast<int>(sizes.size()), sizes.data(), CV_32F, values);
    }
    return true;
}

// The same no-copy wrapping for 32-bit integer tensors, shaped in GetDims order.
bool Engine::SetInferFrame(const int32_t *data, const TensorDesc &desc) {
    const size_t i = InputIndex(desc.name);
    if (data == nullptr) {
        throw std::invalid_argument("Input tensor data is null");
    }
    if (desc.nDim == 5) {
        VX_SYSLOG_ERROR("Create inference frame does not support dimension {}", desc.nDim);
        return true;
    }
    const std::vector<int> sizes = ToIntSizes(GetDims(desc), desc.name);
    if (sizes.empty()) {
        AssertionFailed();
    }
    inputFrames[i] = cv::Mat(static_cast<int>(sizes.size()), sizes.data(), CV_32S, const_cast<int32_t *>(data));
    return true;
}

// The auxiliary image is cloned, so the caller's matrix is never touched. When it is empty, a
// black frame-sized image stands in and the auxiliary input becomes all zero. No region of
// interest is applied.
bool Engine::PrepareInputFrame(const uint8_t *data, const TensorDesc &frameDesc, const cv::Mat &auxImage,
                               FrameColorFormat colorFormat, int32_t &fitInferW, int32_t &fitInferH,
                               const float *mean, const float *scale) {
    cv::Mat aux = auxImage.clone();
    if (aux.empty()) {
        VX_SYSLOG_WARN("Aux Image is empty, use black img instead");
        aux = cv::Mat::zeros(static_cast<int>(std::min<uint32_t>(frameDesc.h, kMaxFrameSide)),
                             static_cast<int>(std::min<uint32_t>(frameDesc.w, kMaxFrameSide)), CV_8UC1);
    }
    if (!SetInferFrame(data, frameDesc, aux, cv::Rect(), colorFormat, fitInferW, fitInferH)) {
        throw std::invalid_argument("SetInferFrame Failed");
    }
    if (!CopyFrameToInputBuffer(frameDesc.name, mean, scale)) {
        throw std::invalid_argument("CopyFrameToInputBuffer Failed");
    }
    return true;
}

// Each load is a fill step followed by CopyFrameToInputBuffer; a false from either becomes
// std::invalid_argument, while exceptions from the checks pass through unchanged.
bool Engine::LoadInputFrame(const uint8_t *data, const TensorDesc &frameDesc, const cv::Rect &roi,
                            FrameColorFormat colorFormat, int32_t &fitInferW, int32_t &fitInferH, const float *mean,
                            const float *scale) {
    if (!SetInferFrame(data, frameDesc, cv::Mat(), roi, colorFormat, fitInferW, fitInferH)) {
        throw std::invalid_argument("SetInferFrame Failed");
    }
    if (!CopyFrameToInputBuffer(frameDesc.name, mean, scale)) {
        throw std::invalid_argument("CopyFrameToInputBuffer Failed");
    }
    return true;
}

bool Engine::LoadInputFrame(const uint8_t *data, const TensorDesc &frameDesc, FrameColorFormat colorFormat,
                            const float *mean, const float *scale, int interpolation) {
    if (!SetInferFrame(data, frameDesc, colorFormat, interpolation)) {
        throw std::invalid_argument("SetInferFrame Failed");
    }
    if (!CopyFrameToInputBuffer(frameDesc.name, mean, scale)) {
        throw std::invalid_argument("CopyFrameToInputBuffer Failed");
    }
    return true;
}

// With reshape, SetInferShape runs between wrapping and copying, so the engine's shape matches
// desc before the data is copied; the third argument is not used.
bool Engine::LoadInputFrame(const float *data, const TensorDesc &desc, const float *, const float *mean,
                            const float *scale, bool reshape) {
    if (!SetInferFrame(data, desc)) {
        throw std::invalid_argument("SetInferFrame Failed");
    }
    if (reshape && !SetInferShape(desc)) {
        throw std::invalid_argument("SetInferShape Failed");
    }
    if (!CopyFrameToInputBuffer(desc.name, mean, scale)) {
        throw std::invalid_argument("CopyFrameToInputBuffer Failed");
    }
    return true;
}

// value is handed to CopyFrameToInputBuffer unchanged.
bool Engine::LoadInputFrame(const int32_t *data, const TensorDesc &desc, uint32_t value, bool reshape) {
    if (!SetInferFrame(data, desc)) {
        throw std::invalid_argument("SetInferFrame Failed");
    }
    if (reshape && !SetInferShape(desc)) {
        throw std::invalid_argument("SetInferShape Failed");
    }
    if (!CopyFrameToInputBuffer(desc.name, value)) {
        throw std::invalid_argument("CopyFrameToInputBuffer Failed");
    }
    return true;
}

}  // namespace optiva
}  // namespace qelt
