// Helpers of the ncnn stand-in tests: planar tensors, reference arithmetic in
// plain loops, and running a fixture model through the stand-in.
#pragma once

#include <gtest/gtest.h>
#include <ncnn/net.h>

#include <filesystem>
#include <random>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include "model_fixtures/ncnn_writer.h"

namespace ncnn_test {

// The stand-in's refusals go to the engine logger; show them with the test output.
inline const bool kLoggerReady = [] {
    // The logger is registered only when absent, because spdlog throws when a second logger of the
    // same name is registered.
    if (!spdlog::get("SYSTEM")) {
        spdlog::stderr_logger_mt("SYSTEM");
    }
    return true;
}();

// dims 1 (w), 2 (w, h) or 3 (w, h, c), values plane by plane without padding.
struct Tensor {
    int dims = 3;
    int c = 1, h = 1, w = 1;
    std::vector<float> v;

    Tensor() = default;
    // The size is computed in size_t so that c·h·w cannot overflow int.
    Tensor(int c, int h, int w, float fill = 0.f)
        : dims(3), c(c), h(h), w(w), v(static_cast<size_t>(c) * h * w, fill) {}
    static Tensor Vec(int w) {
        Tensor t(1, 1, w);
        t.dims = 1;
        return t;
    }
    static Tensor Plane(int h, int w) {
        Tensor t(1, h, w);
        t.dims = 2;
        return t;
    }
    // The index is (q·h + y)·w + x; for example, with h = w = 8, at(1, 2, 3) is (8 + 2)·8 + 3 =
    // 83.
    float &at(int q, int y, int x) { return v[(static_cast<size_t>(q) * h + y) * w + x]; }
    float at(int q, int y, int x) const { return v[(static_cast<size_t>(q) * h + y) * w + x]; }
};

// Seeding mt19937 explicitly makes the same seed give the same values on every run of a build, so
// both engines see equal inputs.
inline Tensor Random(int c, int h, int w, unsigned seed, float low = -1.f, float high = 1.f) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<float> dist(low, high);
    Tensor t(c, h, w);
    for (auto &x : t.v) {
        x = dist(gen);
    }
    return t;
}

inline std::vector<float> RandomValues(size_t n, unsigned seed, float low = -1.f, float high = 1.f) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<float> dist(low, high);
    std::vector<float> v(n);
    for (auto &x : v) {
        x = dist(gen);
    }
    return v;
}

// ncnn channels start every cstep floats, which can exceed h·w, so each plane is copied separately
// instead of as one block. For dims 1 and 2, c is 1 and the loop runs once.
inline ncnn::Mat ToMat(const Tensor &t) {
    ncnn::Mat m;
    if (t.dims == 1) {
        m.create(t.w);
    } else if (t.dims == 2) {
        m.create(t.w, t.h);
    } else {
        m.create(t.w, t.h, t.c);
    }
    for (int q = 0; q < t.c; ++q) {
        std::copy(t.v.begin() + static_cast<long>(q) * t.h * t.w, t.v.begin() + static_cast<long>(q + 1) * t.h * t.w,
                  static_cast<float *>(m.data) + m.cstep * q);
    }
    return m;
}

inline Tensor FromMat(const ncnn::Mat &m) {
    Tensor t(m.c, m.h, m.w);
    // dims comes from the Mat, so a 1-D output stays dims 1 with c = h = 1 and compares equal to
    // Tensor::Vec.
    t.dims = m.dims;
    for (int q = 0; q < m.c; ++q) {
        const float *p = static_cast<const float *>(m.data) + m.cstep * q;
        std::copy(p, p + static_cast<size_t>(m.w) * m.h, t.v.begin() + static_cast<long>(q) * m.h * m.w);
    }
    return t;
}

// The process id plus a per-process counter give each instance its own directory. The destructor
// passes an error_code so that a failed removal does not throw.
class TempDir {
public:
    TempDir() {
        path = std::filesystem::temp_directory_path() /
               ("vexa_ncnn_" + std::to_string(::getpid()) + "_" + std::to_string(counter++));
        std::filesystem::create_directories(path);
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
    std::string File(const std::string &name) const { return (path / name).string(); }

    std::filesystem::path path;

private:
    static inline int counter = 0;
};

// Loads the model through the stand-in; false when either file is refused.
inline bool Load(ncnn::Net &net, const model_fixtures::NcnnModel &model, const TempDir &dir,
                 model_fixtures::NcnnStorage storage = model_fixtures::NcnnStorage::Fp32) {
    const std::string base = dir.File("model");
    model_fixtures::WriteNcnnModel(model, base, storage);
    // A nonzero return from either ncnn load counts as refusal, and the weights file is not read
    // when the param file is refused.
    return net.load_param((base + ".param").c_str()) == 0 && net.load_model((base + ".bin").c_str()) == 0;
}

// Runs the model on the inputs and extracts `output`; fails the test on refusal.
inline Tensor RunModel(const model_fixtures::NcnnModel &model,
                       const std::vector<std::pair<std::string, Tensor>> &inputs, const std::string &output,
                       model_fixtures::NcnnStorage storage = model_fixtures::NcnnStorage::Fp32) {
    // net is declared after dir, so it is destroyed first, before the model files are removed.
    TempDir dir;
    ncnn::Net net;
    // EXPECT is used rather than ASSERT because gtest's ASSERT needs a void function; after a
    // failure the run continues and returns whatever was extracted.
    EXPECT_TRUE(Load(net, model, dir, storage));
    ncnn::Extractor ex = net.create_extractor();
    for (const auto &[name, t] : inputs) {
        EXPECT_EQ(ex.input(name.c_str(), ToMat(t)), 0) << name;
    }
    ncnn::Mat out;
    EXPECT_EQ(ex.extract(output.c_str(), out), 0) << output;
    return FromMat(out);
}

inline void ExpectNear(const Tensor &got, const Tensor &want, float tolerance = 1e-4f) {
    ASSERT_EQ(got.dims, want.dims);
    ASSERT_EQ(got.c, want.c);
    ASSERT_EQ(got.h, want.h);
    ASSERT_EQ(got.w, want.w);
    for (size_t i = 0; i < want.v.size(); ++i) {
        // The allowed error is absolute below magnitude 1 and relative above it. With a tolerance
        // of 1e-4, a want of 50 allows 5e-3, while a want of 0.2 allows 1e-4.
        ASSERT_NEAR(got.v[i], want.v[i], tolerance * std::max(1.f, std::abs(want.v[i]))) << "at " << i;
    }
}

}  // namespace ncnn_test
