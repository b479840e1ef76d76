// Small model files for the decoder tests: networks whose outputs are
// constant blobs (the raw numbers a decoder reads), and one network whose
// output depends on the input image through its per-channel mean.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "vexa_test/test_env.h"

namespace detection_test {

// A temporary directory whose path holds none of the words the detectors
// select by ("ptz" could come out of the random part of a name).
class ModelDir {
public:
    ModelDir();
    std::string file(const std::string &name) const { return dir->file(name); }
    const std::string &path() const { return dir->path(); }

private:
    std::unique_ptr<vexa_test::TempDir> dir;
};

enum class ModelFormat { Ncnn, Mnn };

inline const char *FormatName(ModelFormat format) { return format == ModelFormat::Ncnn ? "ncnn" : "MNN"; }

struct ConstantOutput {
    std::string name;
    std::vector<float> values;  // read back as one flat channel
};

// Writes `base` + ".param"/".bin" or `base` + ".mnn" with an input of
// 3 x height x width named `inputName` and outputs that hold the given
// values whatever the input; returns the path to load.
std::string WriteConstantModel(ModelFormat format, const std::string &base, const std::string &inputName, int width,
                               int height, const std::vector<ConstantOutput> &outputs);

// Output `outputName` (n values) = bias + weights (n x 3) times the mean of
// each input channel over the whole model input.
std::string WritePooledModel(ModelFormat format, const std::string &base, const std::string &inputName, int width,
                             int height, const std::string &outputName, const std::vector<float> &weights,
                             const std::vector<float> &bias);

}  // namespace detection_test
