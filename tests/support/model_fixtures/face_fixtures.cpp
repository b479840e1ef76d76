/*
 * Writes small ncnn or MNN models whose outputs the tests choose, each output being an inner
 * product over the three channel averages of a 3-channel input found by global average pooling.
 * WriteConstModel makes outputs that are the inner product's bias wherever no input weights are
 * given, optionally reshaped to planes; WriteLinearModel makes outputs that are linear functions
 * of the averages. The ncnn path fills a layer list for the text and weights writer and returns
 * the .param path; the MNN path goes through MnnModelWriter and returns the .mnn path.
 */
#include "model_fixtures/face_fixtures.h"

#include <algorithm>

#include "model_fixtures/mnn_writer.h"
#include "model_fixtures/ncnn_writer.h"

namespace face_fixtures {

namespace mf = model_fixtures;

namespace {

// Concatenates the rows in order into the row-major matrix an inner product takes: rows {a,b,c}
// and {d,e,f} give {a,b,c,d,e,f}.
std::vector<float> Weights(const LinearOutput &out) {
    std::vector<float> weights;
    for (const auto &row : out.rows) {
        weights.insert(weights.end(), row.begin(), row.end());
    }
    return weights;
}

// An empty bias becomes one zero per row, so each output still gets a bias of the right length.
std::vector<float> Bias(const LinearOutput &out) {
    return out.bias.empty() ? std::vector<float>(out.rows.size(), 0.0f) : out.bias;
}

}  // namespace

// Neither engine runs a network whose output ignores the input, so a constant
// output is the bias of an inner product, with zero weights except where an
// element is asked to follow the input, over the input's
// channel averages, reshaped to its planes.
std::string WriteConstModel(Format format, const std::string &dir, const std::string &stem, const std::string &input,
                            int inW, int inH, const std::vector<ConstOutput> &outputs) {
    const std::string base = dir + "/" + stem;
    // Each output element gets three weights, one per channel average, all zero unless
    // inputWeights lists it; for a four-value output, an entry {2, {a,b,c}} fills positions 6 to 8
    // of the twelve.
    auto weightsOf = [](const ConstOutput &out) {
        std::vector<float> weights(out.values.size() * 3, 0.0f);
        for (const auto &entry : out.inputWeights) {
            std::copy(entry.second.begin(), entry.second.end(), weights.begin() + 3 * entry.first);
        }
        return weights;
    };
    // Pooling with 0=1 and 4=1 is ncnn's global average pooling, which turns the input into its
    // three channel averages.
    if (format == Format::Ncnn) {
        mf::NcnnModel model;
        model.layers.push_back(mf::NcnnInput(input, inW, inH, 3));
        model.layers.push_back(mf::NcnnLayerOf("Pooling", "gap", {input}, {"gap"}, {"0=1", "4=1"}));
        std::vector<std::string> tops;
        for (size_t i = 0; i < outputs.size(); ++i)
            tops.push_back("gap_" + std::to_string(i));
        // A Split is added here even for a single output, so each inner product reads its own blob
        // gap_i.
        model.layers.push_back(mf::NcnnLayerOf("Split", "gap_split", {"gap"}, tops));
        for (size_t i = 0; i < outputs.size(); ++i) {
            const ConstOutput &out = outputs[i];
            // An output with no channels and at most one row is left as the flat vector under the
            // output's own name; otherwise the product is written as name_flat and reshaped to w,
            // h and, when c is set, c.
            const bool flat = out.c == 0 && out.h <= 1;
            const std::string fc = flat ? out.name : out.name + "_flat";
            model.layers.push_back(mf::NcnnInnerProduct(out.name + "_fc", tops[i], fc,
                                                        static_cast<int>(out.values.size()), weightsOf(out),
                                                        out.values));
            if (!flat) {
                std::vector<std::string> params{"0=" + std::to_string(out.w), "1=" + std::to_string(out.h)};
                if (out.c > 0)
                    params.push_back("2=" + std::to_string(out.c));
                model.layers.push_back(mf::NcnnLayerOf("Reshape", out.name + "_shape", {fc}, {out.name}, params));
            }
        }
        mf::WriteNcnnModel(model, base);
        return base + ".param";
    }
    mf::MnnModelWriter writer;
    // Global pooling yields [1,3,1,1], and the reshape to {1,-1} makes it [1,3] for the inner
    // products.
    writer.Input(input, {1, 3, inH, inW});
    mf::MnnPool pool;
    pool.average = true;
    pool.global = true;
    writer.Pooling("gap", input, "gap", pool);
    writer.Reshape("flat", "gap", "flat", {1, -1});
    std::vector<std::string> names;
    for (const ConstOutput &out : outputs) {
        // The same flat rule as the ncnn path; the reshape dims are {1,c,h,w}, or {1,h,w} when c
        // is zero.
        const bool flat = out.c == 0 && out.h <= 1;
        const std::string fc = flat ? out.name : out.name + "_flat";
        writer.InnerProduct(out.name + "_fc", "flat", fc, static_cast<int>(out.values.size()), weightsOf(out),
                            out.values);
        if (!flat) {
            std::vector<int> dims =
                out.c > 0 ? std::vector<int>{1, out.c, out.h, out.w} : std::vector<int>{1, out.h, out.w};
            writer.Reshape(out.name + "_shape", fc, out.name, dims);
        }
        names.push_back(out.name);
    }
    // Names the outputs in the order given, so none is picked by the rule that unread tensors
    // become outputs.
    writer.Outputs(names);
    writer.Write(base + ".mnn");
    return base + ".mnn";
}

std::string WriteLinearModel(Format format, const std::string &dir, const std::string &stem, const std::string &input,
                             int inW, int inH, const std::vector<LinearOutput> &outputs) {
    const std::string base = dir + "/" + stem;
    if (format == Format::Ncnn) {
        mf::NcnnModel model;
        model.layers.push_back(mf::NcnnInput(input, inW, inH, 3));
        model.layers.push_back(mf::NcnnLayerOf("Pooling", "gap", {input}, {"gap"}, {"0=1", "4=1"}));
        const std::string split = "gap_split";
        // A Split is needed only when more than one layer reads the pooled blob; a single output
        // reads gap directly.
        if (outputs.size() > 1) {
            std::vector<std::string> tops;
            for (size_t i = 0; i < outputs.size(); ++i)
                tops.push_back("gap_" + std::to_string(i));
            model.layers.push_back(mf::NcnnLayerOf("Split", split, {"gap"}, tops));
        }
        for (size_t i = 0; i < outputs.size(); ++i) {
            const std::string bottom = outputs.size() > 1 ? "gap_" + std::to_string(i) : "gap";
            model.layers.push_back(mf::NcnnInnerProduct(outputs[i].name + "_fc", bottom, outputs[i].name,
                                                        static_cast<int>(outputs[i].rows.size()), Weights(outputs[i]),
                                                        Bias(outputs[i])));
        }
        mf::WriteNcnnModel(model, base);
        return base + ".param";
    }
    mf::MnnModelWriter writer;
    writer.Input(input, {1, 3, inH, inW});
    mf::MnnPool pool;
    pool.average = true;
    pool.global = true;
    writer.Pooling("gap", input, "gap", pool);
    writer.Reshape("flat", "gap", "flat", {1, -1});
    std::vector<std::string> names;
    for (const LinearOutput &out : outputs) {
        writer.InnerProduct(out.name + "_fc", "flat", out.name, static_cast<int>(out.rows.size()), Weights(out),
                            Bias(out));
        names.push_back(out.name);
    }
    writer.Outputs(names);
    writer.Write(base + ".mnn");
    return base + ".mnn";
}

}  // namespace face_fixtures
