// Layers OpenCV has no exact equivalent for, computed with plain loops.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <mutex>

#include <opencv2/dnn/shape_utils.hpp>

#include "standin/graph.h"

namespace vexa::standin {

namespace {

using cv::dnn::MatShape;

// Broadcast shape of two operands: the batch axis first, then the lower-rank
// operand's extents aligned with the outermost extents of the other (a vector
// against planes is per channel), each extent equal or 1.
bool BroadcastShape(const MatShape &a, const MatShape &b, MatShape &out, MatShape &pa, MatShape &pb) {
    // The shorter shape is padded with trailing 1s, so b = [1, 3] against a = [1, 3, 4, 4] becomes
    // [1, 3, 1, 1] and broadcasts per channel to [1, 3, 4, 4]. A single-value operand ends up all
    // 1s and matches anything. An empty operand is refused.
    if (a.empty() || b.empty()) {
        return false;
    }
    const std::size_t rank = std::max(a.size(), b.size());
    pa = a;
    pb = b;
    pa.resize(rank, 1);
    pb.resize(rank, 1);
    if (cv::dnn::total(a) == 1) {
        pa.assign(rank, 1);
    }
    if (cv::dnn::total(b) == 1) {
        pb.assign(rank, 1);
    }
    out.assign(rank, 1);
    // On each axis the two extents must agree or one must be 1, and the output takes the larger
    // one.
    for (std::size_t i = 0; i < rank; ++i) {
        if (pa[i] != pb[i] && pa[i] != 1 && pb[i] != 1) {
            return false;
        }
        out[i] = std::max(pa[i], pb[i]);
    }
    return true;
}

// Codes 0 to 8 follow the op list given for VexaBinaryOp. The constructor also admits 9, which
// lands in the default branch and computes b to the power a.
float Apply(int op, float a, float b) {
    switch (op) {
        case 0:
            return a + b;
        case 1:
            return a - b;
        case 2:
            return a * b;
        case 3:
            return a / b;
        case 4:
            return std::max(a, b);
        case 5:
            return std::min(a, b);
        case 6:
            return std::pow(a, b);
        case 7:
            return b - a;
        case 8:
            return b / a;
        default:
            return std::pow(b, a);
    }
}

// Elementwise binary op. Shape inference and forward both run BroadcastShape. Forward then walks
// the output in row-major order while keeping a separate read offset into each operand.
class BinaryOpLayer : public cv::dnn::Layer {
public:
    // `op`, `with_scalar` and `b` are read once here, and `b` is used only in scalar mode.
    explicit BinaryOpLayer(const cv::dnn::LayerParams &params)
        : op(params.get<int>("op", 0)),
          withScalar(params.get<bool>("with_scalar", false)),
          scalar(params.get<float>("b", 0.f)) {
        setParamsFrom(params);
        CV_Assert(op >= 0 && op <= 9);
    }

    static cv::Ptr<cv::dnn::Layer> create(cv::dnn::LayerParams &params) { return cv::makePtr<BinaryOpLayer>(params); }

    bool getMemoryShapes(const std::vector<MatShape> &inputs, int, std::vector<MatShape> &outputs,
                         std::vector<MatShape> &) const override {
        // In scalar mode the layer takes one input and its output keeps that input's shape.
        // Otherwise it needs exactly two inputs.
        CV_Assert(inputs.size() == (withScalar ? 1u : 2u));
        if (withScalar) {
            outputs.assign(1, inputs[0]);
            // Returning false tells OpenCV that this layer does not run in place, so the output
            // gets its own buffer.
            return false;
        }
        MatShape out, pa, pb;
        if (!BroadcastShape(inputs[0], inputs[1], out, pa, pb)) {
            CV_Error(cv::Error::StsBadSize, "operand shapes do not broadcast");
        }
        outputs.assign(1, out);
        return false;
    }

    void forward(cv::InputArrayOfArrays inputsArr, cv::OutputArrayOfArrays outputsArr,
                 cv::OutputArrayOfArrays) override {
        std::vector<cv::Mat> inputs, outputs;
        inputsArr.getMatVector(inputs);
        outputsArr.getMatVector(outputs);
        cv::Mat &out = outputs[0];
        float *o = out.ptr<float>();
        const float *a = inputs[0].ptr<float>();
        if (withScalar) {
            const std::size_t n = out.total();
            for (std::size_t i = 0; i < n; ++i) {
                o[i] = Apply(op, a[i], scalar);
            }
            return;
        }
        const float *b = inputs[1].ptr<float>();
        MatShape shape, pa, pb;
        // The shapes are recomputed from the actual blobs, because forward receives none from
        // getMemoryShapes.
        CV_Assert(BroadcastShape(cv::dnn::shape(inputs[0]), cv::dnn::shape(inputs[1]), shape, pa, pb));
        const int rank = static_cast<int>(shape.size());
        std::vector<std::size_t> sa(rank), sb(rank);
        std::size_t stepA = 1, stepB = 1;
        // Strides are built from the innermost axis outward. An axis where the operand has extent
        // 1 gets stride 0, so its single value is reread along that axis. Example: pb = [1, 3, 1,
        // 1] gives sb = [0, 1, 0, 0].
        for (int i = rank - 1; i >= 0; --i) {
            sa[i] = pa[i] == 1 ? 0 : stepA;
            sb[i] = pb[i] == 1 ? 0 : stepB;
            stepA *= pa[i];
            stepB *= pb[i];
        }
        std::vector<int> index(rank, 0);
        const std::size_t n = out.total();
        std::size_t ia = 0, ib = 0;
        // The inner loop is an odometer over the output index. It advances the last axis, and when
        // an axis wraps it rewinds that axis's contribution (stride times extent) and carries into
        // the next axis out. This keeps ia and ib on the operand elements for the current output
        // index.
        for (std::size_t i = 0; i < n; ++i) {
            o[i] = Apply(op, a[ia], b[ib]);
            for (int k = rank - 1; k >= 0; --k) {
                ia += sa[k];
                ib += sb[k];
                if (++index[k] < shape[k]) {
                    break;
                }
                ia -= sa[k] * shape[k];
                ib -= sb[k] * shape[k];
                index[k] = 0;
            }
        }
    }

private:
    int op;
    bool withScalar;
    float scalar;
};

// One class serves three registered types. The layer type in the params picks the formula, and any
// type other than the two hard ones gets Mish. alpha and beta default to 1/6 and 0.5, and only the
// hard variants use them.
class UnaryLayer : public cv::dnn::Layer {
public:
    explicit UnaryLayer(const cv::dnn::LayerParams &params)
        : alpha(params.get<float>("alpha", 1.f / 6.f)), beta(params.get<float>("beta", 0.5f)) {
        setParamsFrom(params);
        if (params.type == "VexaHardSwish") {
            kind = Kind::HardSwish;
        } else if (params.type == "VexaHardSigmoid") {
            kind = Kind::HardSigmoid;
        } else {
            kind = Kind::Mish;
        }
    }

    static cv::Ptr<cv::dnn::Layer> create(cv::dnn::LayerParams &params) { return cv::makePtr<UnaryLayer>(params); }

    bool getMemoryShapes(const std::vector<MatShape> &inputs, int, std::vector<MatShape> &outputs,
                         std::vector<MatShape> &) const override {
        CV_Assert(inputs.size() == 1);
        outputs.assign(1, inputs[0]);
        return false;
    }

    void forward(cv::InputArrayOfArrays inputsArr, cv::OutputArrayOfArrays outputsArr,
                 cv::OutputArrayOfArrays) override {
        std::vector<cv::Mat> inputs, outputs;
        inputsArr.getMatVector(inputs);
        outputsArr.getMatVector(outputs);
        const float *x = inputs[0].ptr<float>();
        float *y = outputs[0].ptr<float>();
        const std::size_t n = outputs[0].total();
        for (std::size_t i = 0; i < n; ++i) {
            const float v = x[i];
            switch (kind) {
                case Kind::HardSwish:
                    y[i] = v * std::min(1.f, std::max(0.f, alpha * v + beta));
                    break;
                case Kind::HardSigmoid:
                    y[i] = std::min(1.f, std::max(0.f, alpha * v + beta));
                    break;
                case Kind::Mish:
                    // For large v, exp overflows to infinity, tanh of that is 1, and the result is
                    // v itself. log1p keeps precision where exp(v) is tiny.
                    y[i] = v * std::tanh(std::log1p(std::exp(v)));
                    break;
            }
        }
    }

private:
    enum class Kind { HardSwish, HardSigmoid, Mish };
    Kind kind;
    float alpha;
    float beta;
};

// Pooling whose padding depends on the input size: "full" padding (extra
// bottom/right padding so the last window fits, as with ceil rounding, but
// without OpenCV's rule that drops a window starting in the padding), and
// same-lower padding. `pool` 0 max, 1 average; `pad_mode` 0 full, 3 same-lower;
// `include_pad` counts padded cells in the average.
class PoolingLayer : public cv::dnn::Layer {
public:
    // Kernel and stride sizes are required params without defaults; the asserts bound kernel,
    // stride and padding before Plan and forward do int arithmetic with them.
    explicit PoolingLayer(const cv::dnn::LayerParams &params)
        : kind(params.get<int>("pool", 0)),
          kw(params.get<int>("kernel_w")),
          kh(params.get<int>("kernel_h")),
          sw(params.get<int>("stride_w")),
          sh(params.get<int>("stride_h")),
          pl(params.get<int>("pad_l", 0)),
          pr(params.get<int>("pad_r", 0)),
          pt(params.get<int>("pad_t", 0)),
          pb(params.get<int>("pad_b", 0)),
          padMode(params.get<int>("pad_mode", 0)),
          includePad(params.get<bool>("include_pad", false)) {
        setParamsFrom(params);
        CV_Assert(kw > 0 && kh > 0 && sw > 0 && sh > 0 && pl >= 0 && pr >= 0 && pt >= 0 && pb >= 0);
        CV_Assert(kw <= 4096 && kh <= 4096 && sw <= 4096 && sh <= 4096 && std::max({pl, pr, pt, pb}) <= 65536);
    }

    static cv::Ptr<cv::dnn::Layer> create(cv::dnn::LayerParams &params) { return cv::makePtr<PoolingLayer>(params); }

    bool getMemoryShapes(const std::vector<MatShape> &inputs, int, std::vector<MatShape> &outputs,
                         std::vector<MatShape> &) const override {
        CV_Assert(inputs.size() == 1 && inputs[0].size() == 4);
        // Width is planned with the left and right pads, height with the top and bottom pads. An
        // output extent of 0 means the window is larger than the padded input.
        const Axis x = Plan(inputs[0][3], kw, sw, pl, pr), y = Plan(inputs[0][2], kh, sh, pt, pb);
        if (x.out <= 0 || y.out <= 0) {
            CV_Error(cv::Error::StsBadSize, "pooling window larger than the padded input");
        }
        outputs.assign(1, MatShape{inputs[0][0], inputs[0][1], y.out, x.out});
        return false;
    }

    void forward(cv::InputArrayOfArrays inputsArr, cv::OutputArrayOfArrays outputsArr,
                 cv::OutputArrayOfArrays) override {
        std::vector<cv::Mat> inputs, outputs;
        inputsArr.getMatVector(inputs);
        outputsArr.getMatVector(outputs);
        const cv::Mat &in = inputs[0];
        cv::Mat &out = outputs[0];
        // planes folds batch and channel together, since each [H, W] plane is pooled on its own
        // and the input is read as contiguous planes.
        const int w = in.size[3], h = in.size[2], planes = in.size[0] * in.size[1];
        const Axis x = Plan(w, kw, sw, pl, pr), y = Plan(h, kh, sh, pt, pb);
        const float *src = in.ptr<float>();
        float *dst = out.ptr<float>();
        for (int q = 0; q < planes; ++q) {
            const float *plane = src + static_cast<std::size_t>(q) * w * h;
            // Output is written in plane, row, column order, which is the contiguous layout of the
            // [N, C, out_h, out_w] output.
            for (int oy = 0; oy < y.out; ++oy) {
                const int y0 = oy * sh - y.before;
                for (int ox = 0; ox < x.out; ++ox) {
                    const int x0 = ox * sw - x.before;
                    float best = -FLT_MAX;
                    float sum = 0.f;
                    int count = 0;
                    // The window is clipped to the input, so padded cells never enter the max or
                    // the sum. A window lying wholly in padding leaves best at -FLT_MAX and count
                    // at 0.
                    for (int ky = std::max(0, y0); ky < std::min(h, y0 + kh); ++ky) {
                        for (int kx = std::max(0, x0); kx < std::min(w, x0 + kw); ++kx) {
                            const float v = plane[ky * w + kx];
                            best = std::max(best, v);
                            sum += v;
                            ++count;
                        }
                    }
                    float value = best;
                    if (kind != 0) {
                        // With include_pad the divisor is the full kernel area even where the
                        // window is clipped; otherwise it is the number of cells actually read. A
                        // divisor of 0 gives 0.
                        const int area = includePad ? kw * kh : count;
                        value = area > 0 ? sum / static_cast<float>(area) : 0.f;
                    }
                    *dst++ = value;
                }
            }
        }
    }

private:
    struct Axis {
        int before;
        int out;
    };

    // Full mode (pad_mode 0) rounds the padded span up to a whole number of strides. Example:
    // extent 5, kernel 2, stride 2 and no padding give span 3, tail 1 and output 3, and the last
    // window starts at column 4 with only that column inside. Any other pad_mode takes the
    // same-lower branch.
    Axis Plan(int extent, int kernel, int stride, int before, int after) const {
        if (padMode == 0) {
            const int span = extent + before + after - kernel;
            if (span < 0) {
                return {before, 0};
            }
            const int tail = span % stride == 0 ? 0 : stride - span % stride;
            return {before, (span + tail) / stride + 1};
        }
        // Same-lower mode pads just enough for the strided windows to cover the input, with the
        // larger half first, and ignores the pad_* params. Example: extent 5, kernel 3, stride 2
        // gives pad 3 + 4 - 5 = 2, before 1, and output (5 + 2 - 3) / 2 + 1 = 3.
        const int pad = std::max(0, kernel + (extent - 1) / stride * stride - extent);
        return {pad - pad / 2, (extent + pad - kernel) / stride + 1};
    }

    int kind, kw, kh, sw, sh, pl, pr, pt, pb, padMode;
    bool includePad;
};

// Passes its input through in place after checking its rank: some OpenCV layers
// index their parameters by axis without comparing them with the input's rank.
// `rank` asks for exactly that many axes, `min_rank` for at least that many.
class ExpectRankLayer : public cv::dnn::Layer {
public:
    // A rank or min_rank of 0 turns that check off.
    explicit ExpectRankLayer(const cv::dnn::LayerParams &params)
        : rank(params.get<int>("rank", 0)), minRank(params.get<int>("min_rank", 0)) {
        setParamsFrom(params);
    }

    static cv::Ptr<cv::dnn::Layer> create(cv::dnn::LayerParams &params) { return cv::makePtr<ExpectRankLayer>(params); }

    bool getMemoryShapes(const std::vector<MatShape> &inputs, int, std::vector<MatShape> &outputs,
                         std::vector<MatShape> &) const override {
        CV_Assert(inputs.size() == 1);
        const int have = static_cast<int>(inputs[0].size());
        if ((rank > 0 && have != rank) || have < minRank) {
            CV_Error(cv::Error::StsBadSize, "layer '" + name + "' gets an input of " + std::to_string(have) +
                                                " axes, it needs " + std::to_string(rank > 0 ? rank : minRank) +
                                                (rank > 0 ? "" : " or more"));
        }
        outputs.assign(1, inputs[0]);
        // Returning true allows OpenCV to run this layer in place; forward copies only when the
        // output buffer differs from the input.
        return true;
    }

    void forward(cv::InputArrayOfArrays inputsArr, cv::OutputArrayOfArrays outputsArr,
                 cv::OutputArrayOfArrays) override {
        std::vector<cv::Mat> inputs, outputs;
        inputsArr.getMatVector(inputs);
        outputsArr.getMatVector(outputs);
        if (inputs[0].data != outputs[0].data) {
            inputs[0].copyTo(outputs[0]);
        }
    }

private:
    int rank;
    int minRank;
};

// Mean of each plane, summed in double: OpenCV's global average sums in float
// and drifts on large planes (640 x 640 comes out about 0.3% low).
class GlobalAverageLayer : public cv::dnn::Layer {
public:
    explicit GlobalAverageLayer(const cv::dnn::LayerParams &params) { setParamsFrom(params); }

    static cv::Ptr<cv::dnn::Layer> create(cv::dnn::LayerParams &params) {
        return cv::makePtr<GlobalAverageLayer>(params);
    }

    bool getMemoryShapes(const std::vector<MatShape> &inputs, int, std::vector<MatShape> &outputs,
                         std::vector<MatShape> &) const override {
        CV_Assert(inputs.size() == 1 && inputs[0].size() == 4);
        outputs.assign(1, MatShape{inputs[0][0], inputs[0][1], 1, 1});
        return false;
    }

    void forward(cv::InputArrayOfArrays inputsArr, cv::OutputArrayOfArrays outputsArr,
                 cv::OutputArrayOfArrays) override {
        std::vector<cv::Mat> inputs, outputs;
        inputsArr.getMatVector(inputs);
        outputsArr.getMatVector(outputs);
        // The products are formed in size_t rather than int, so large blobs do not overflow the
        // multiplication.
        const std::size_t planes = static_cast<std::size_t>(inputs[0].size[0]) * inputs[0].size[1];
        const std::size_t area = static_cast<std::size_t>(inputs[0].size[2]) * inputs[0].size[3];
        const float *src = inputs[0].ptr<float>();
        float *dst = outputs[0].ptr<float>();
        // Planes are split across threads. Each plane writes only its own dst[q], so the chunks
        // share no writes.
        cv::parallel_for_(cv::Range(0, static_cast<int>(planes)), [&](const cv::Range &range) {
            for (int q = range.start; q < range.end; ++q) {
                const float *plane = src + area * static_cast<std::size_t>(q);
                double sum = 0.0;
                for (std::size_t i = 0; i < area; ++i) {
                    sum += plane[i];
                }
                // An empty plane yields 0 instead of dividing by zero.
                dst[q] = area == 0 ? 0.f : static_cast<float>(sum / static_cast<double>(area));
            }
        });
    }
};

}  // namespace

// call_once makes repeated or concurrent calls register the types only the first time. UnaryLayer
// is registered under three names and tells them apart by params.type, which BuildNet sets from
// the graph layer's type.
void RegisterCustomLayers() {
    static std::once_flag once;
    std::call_once(once, [] {
        cv::dnn::LayerFactory::registerLayer("VexaBinaryOp", BinaryOpLayer::create);
        cv::dnn::LayerFactory::registerLayer("VexaHardSwish", UnaryLayer::create);
        cv::dnn::LayerFactory::registerLayer("VexaHardSigmoid", UnaryLayer::create);
        cv::dnn::LayerFactory::registerLayer("VexaMish", UnaryLayer::create);
        cv::dnn::LayerFactory::registerLayer("VexaPooling", PoolingLayer::create);
        cv::dnn::LayerFactory::registerLayer("VexaExpectRank", ExpectRankLayer::create);
        cv::dnn::LayerFactory::registerLayer("VexaGlobalAverage", GlobalAverageLayer::create);
    });
}

}  // namespace vexa::standin
