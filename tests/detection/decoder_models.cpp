/*
 * Writes small test models in ncnn or MNN format and prepares a temporary directory for them.
 * ModelDir keeps drawing fresh temporary directories until the path contains none of a fixed list
 * of words. Both writers build the same shape of network, a global average pool over a
 * three-channel input followed by an inner product. Each returns the path of the file a loader
 * should open.
 */
#include "decoder_models.h"

#include <stdexcept>

#include "model_fixtures/mnn_writer.h"
#include "model_fixtures/ncnn_writer.h"

namespace mf = model_fixtures;

namespace detection_test {

ModelDir::ModelDir() {
    static const char *const kWords[] = {"ptz", "Mirrim", "KeenSight", "_druv", "Halvo"};
    // Each attempt replaces the unique_ptr, which destroys the previous TempDir. After 100
    // rejected paths, the last one is named in the error.
    for (int attempt = 0; attempt < 100; ++attempt) {
        dir = std::make_unique<vexa_test::TempDir>();
        bool clean = true;
        for (const char *word : kWords) {
            clean = clean && dir->path().find(word) == std::string::npos;
        }
        if (clean) {
            return;
        }
    }
    throw std::runtime_error("the temporary directory " + dir->path() + " names a model word");
}

std::string WriteConstantModel(ModelFormat format, const std::string &base, const std::string &inputName, int width,
                               int height, const std::vector<ConstantOutput> &outputs) {
    // Each output is an inner product of the pooled input with zero weights,
    // its bias the blob: a network computes it from the input on every run.
    if (format == ModelFormat::Ncnn) {
        mf::NcnnModel model;
        model.layers.push_back(mf::NcnnInput(inputName, width, height, 3));
        model.layers.push_back(mf::NcnnLayerOf("Pooling", "gap", {inputName}, {"gap"}, {"0=1", "4=1"}));
        // ncnn hands one blob to several layers through a Split.
        std::vector<std::string> pooled;
        // A single output reads the pooled blob directly; several outputs read gap_0, gap_1 and so
        // on, produced by the Split below.
        for (size_t i = 0; i < outputs.size(); ++i) {
            pooled.push_back(outputs.size() == 1 ? "gap" : "gap_" + std::to_string(i));
        }
        if (outputs.size() > 1) {
            model.layers.push_back(mf::NcnnLayerOf("Split", "split", {"gap"}, pooled));
        }
        for (size_t i = 0; i < outputs.size(); ++i) {
            const ConstantOutput &out = outputs[i];
            // For values {0.2, 0.7} the weight block is 2 × 3 zeros, so the outputs are 0.2 and
            // 0.7 for any image.
            model.layers.push_back(mf::NcnnInnerProduct(out.name + "_fc", pooled[i], out.name,
                                                        static_cast<int>(out.values.size()),
                                                        std::vector<float>(out.values.size() * 3, 0.0f),
                                                        out.values));
        }
        mf::WriteNcnnModel(model, base);
        // The .param path is returned for ncnn; the MNN branch returns the .mnn path instead.
        return base + ".param";
    }
    mf::MnnModelWriter writer;
    writer.Input(inputName, {1, 3, height, width});
    mf::MnnPool pool;
    pool.average = true;
    pool.global = true;
    writer.Pooling("gap", inputName, "gap", pool);
    // MNN's InnerProduct takes a two-dimensional input.
    writer.Reshape("flat", "gap", "flat", {1, -1});
    std::vector<std::string> names;
    for (const ConstantOutput &out : outputs) {
        writer.InnerProduct(out.name + "_fc", "flat", out.name, static_cast<int>(out.values.size()),
                            std::vector<float>(out.values.size() * 3, 0.0f), out.values);
        names.push_back(out.name);
    }
    // Every constant output is declared a network output, in the order given.
    writer.Outputs(names);
    writer.Write(base + ".mnn");
    return base + ".mnn";
}

std::string WritePooledModel(ModelFormat format, const std::string &base, const std::string &inputName, int width,
                             int height, const std::string &outputName, const std::vector<float> &weights,
                             const std::vector<float> &bias) {
    // The bias length sets the number of outputs. Each output is its row of weights applied to the
    // three pooled channel means, plus its bias.
    const int n = static_cast<int>(bias.size());
    if (format == ModelFormat::Ncnn) {
        mf::NcnnModel model;
        model.layers.push_back(mf::NcnnInput(inputName, width, height, 3));
        model.layers.push_back(mf::NcnnLayerOf("Pooling", "gap", {inputName}, {"gap"}, {"0=1", "4=1"}));
        model.layers.push_back(mf::NcnnInnerProduct("fc", "gap", outputName, n, weights, bias));
        mf::WriteNcnnModel(model, base);
        return base + ".param";
    }
    mf::MnnModelWriter writer;
    writer.Input(inputName, {1, 3, height, width});
    mf::MnnPool pool;
    pool.average = true;
    pool.global = true;
    writer.Pooling("gap", inputName, "gap", pool);
    // Flattens the pooled blob to a 1 × N row, with -1 letting MNN infer the width, because the
    // inner product needs two dimensions.
    writer.Reshape("flat", "gap", "flat", {1, -1});
    writer.InnerProduct("fc", "flat", outputName, n, weights, bias);
    writer.Outputs({outputName});
    writer.Write(base + ".mnn");
    return base + ".mnn";
}

}  // namespace detection_test
