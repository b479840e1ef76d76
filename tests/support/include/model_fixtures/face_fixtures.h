// Fixture models of the face tests, written in either model format: models
// whose outputs are constants given by the test, and models whose outputs
// are a linear function of the input's channel averages.
#pragma once

#include <array>
#include <string>
#include <utility>
#include <vector>

namespace face_fixtures {

enum class Format { Ncnn, Mnn };

inline const char *FormatName(Format format) { return format == Format::Ncnn ? "ncnn" : "mnn"; }

// One output holding `values` in c planes of h x w (c = 0 and h = 1: a
// vector of w). Elements named in `inputWeights` add their weights . (channel
// averages of the model input) to their value.
struct ConstOutput {
    std::string name;
    int c = 0, h = 1, w = 0;
    std::vector<float> values;
    std::vector<std::pair<size_t, std::array<float, 3>>> inputWeights;
};

// One output of `rows.size()` floats: value i = rows[i] . (channel averages of the
// model input) + bias[i].
struct LinearOutput {
    std::string name;
    std::vector<std::array<float, 3>> rows;
    std::vector<float> bias;
};

// Writes `<dir>/<stem>.param` + `.bin` (ncnn) or `<dir>/<stem>.mnn` and
// returns the path to hand to Init. The input is 3 x inH x inW under `input`.
std::string WriteConstModel(Format format, const std::string &dir, const std::string &stem, const std::string &input,
                            int inW, int inH, const std::vector<ConstOutput> &outputs);
std::string WriteLinearModel(Format format, const std::string &dir, const std::string &stem, const std::string &input,
                             int inW, int inH, const std::vector<LinearOutput> &outputs);

}  // namespace face_fixtures
