// Forged and malformed model files through the engines on the real ncnn and
// MNN: each fails cleanly (the engine refuses it, or its runs fail) with the
// fault logged. Runs under an address-space limit, so that an allocation
// sized from a forged count shows as a failure instead of swapping the host.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/engine_backend.h"
#include "engine_test_util.h"
#include "model_fixtures/mnn_writer.h"
#include "model_fixtures/ncnn_writer.h"
#include "vexa_test/test_env.h"

using namespace qelt::optiva;
using engine_test::LogCapture;
namespace mf = model_fixtures;
namespace mm = MNN;

namespace {

class ForgedModels : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!vexa_test::kAddressSanitizer) {
            rlimit limit{std::size_t{6} << 30, std::size_t{6} << 30};
            setrlimit(RLIMIT_AS, &limit);
        }
    }
};

void WriteBytes(const std::string &path, const std::string &bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// True when the engine was refused or every run fails; the engine is used as
// the daemon uses it: created through the back-end, then run.
bool FailsCleanly(NeuralEngineType type, const std::string &path, int size) {
    engine_test::ExposedBackend backend;
    try {
        if (!backend.CreateEngine(type, "F", path, {"in"}, {"out"}, size, size, 3, InputChannelOrder::rgb, 0)) {
            return true;
        }
    } catch (const std::exception &) {
        return true;
    }
    backend.engine->inputFrames.front() = engine_test::Gradient(size, size);
    try {
        backend.engine->CopyFrameToInputBuffer("in", nullptr, nullptr);
    } catch (const std::exception &) {
        return true;
    }
    return !backend.RunEngine();
}

// ---- ncnn ----

const char kPassParam[] = "7767517\n2 2\nInput in 0 1 in 0=4 1=4 2=3\nDropout drop 1 1 in out\n";

// A 3 x 3 convolution of the 4 x 4 x 3 input into 2 channels, with its weights.
mf::NcnnModel ConvModel() {
    mf::NcnnModel model;
    model.layers.push_back(mf::NcnnInput("in", 4, 4, 3));
    model.layers.push_back(mf::NcnnConvolution("conv", "in", "out", 2, 3, 1, 1, 1, std::vector<float>(2 * 3 * 9, 0.5f),
                                               {0.1f, 0.2f}));
    return model;
}

std::vector<float> Ones(std::size_t n) { return std::vector<float>(n, 1.0f); }

// ConvModel's convolution into 16 channels: its 432 fp32 weights take more
// bytes than a code book of them.
mf::NcnnModel WideConvModel() {
    mf::NcnnModel model;
    model.layers.push_back(mf::NcnnInput("in", 4, 4, 3));
    model.layers.push_back(mf::NcnnConvolution("conv", "in", "out", 16, 3, 1, 1, 1, std::vector<float>(16 * 27, 0.5f),
                                               std::vector<float>(16, 0.1f)));
    return model;
}

// The convolution of ConvModel with int8 scale terms: weight scales, an
// input scale; weights stored as fp32 are quantised at load.
mf::NcnnModel Int8ConvModel() {
    mf::NcnnModel model;
    model.layers.push_back(mf::NcnnInput("in", 4, 4, 3));
    model.layers.push_back(mf::NcnnLayerOf(
        "Convolution", "conv", {"in"}, {"out"}, {"0=2", "1=3", "4=1", "5=1", "6=54", "8=1"},
        {{true, Ones(54)}, {false, {0.1f, 0.2f}}, {false, {100.0f, 100.0f}}, {false, {50.0f}}}));
    return model;
}

// The bytes with the four at `at` replaced by `tag`.
std::string WithTag(std::string bytes, std::size_t at, std::uint32_t tag) {
    std::memcpy(&bytes[at], &tag, 4);
    return bytes;
}

// Per-channel padding, whose read the walk leaves to ncnn (or with
// `perChannel` false a padding that reads nothing), then the convolution of
// ConvModel.
mf::NcnnModel PaddedConvModel(bool perChannel = true) {
    mf::NcnnModel model = ConvModel();
    model.layers.back().bottoms = {"pad"};
    std::vector<std::string> params{"0=1", "1=1", "2=1", "3=1"};
    std::vector<mf::NcnnWeights> weights;
    if (perChannel) {
        params.push_back("6=3");
        weights.push_back({false, Ones(3)});
    }
    model.layers.insert(model.layers.begin() + 1, mf::NcnnLayerOf("Padding", "pad", {"in"}, {"pad"}, params, weights));
    return model;
}

// A model of Input "in" of 4 x 4 x 3 then `layers`, ending in "out".
mf::NcnnModel ModelOf(const std::vector<mf::NcnnLayer> &layers) {
    mf::NcnnModel model;
    model.layers.push_back(mf::NcnnInput("in", 4, 4, 3));
    model.layers.insert(model.layers.end(), layers.begin(), layers.end());
    return model;
}

// The input as 16 x 3, for the layers that take rows.
mf::NcnnLayer Rows() { return mf::NcnnLayerOf("Reshape", "rows", {"in"}, {"rows"}, {"0=16", "1=3"}); }

mf::NcnnLayer Embed(const std::vector<std::string> &params, std::vector<mf::NcnnWeights> weights) {
    return mf::NcnnLayerOf("Embed", "embed", {"in"}, {"out"}, params, std::move(weights));
}

// Gemm of the 16 x 3 rows with a constant 16 x 2 B.
mf::NcnnLayer GemmConstantB() {
    return mf::NcnnLayerOf("Gemm", "gemm", {"rows"}, {"out"}, {"5=1", "7=3", "8=2", "9=16"}, {{true, Ones(32)}});
}

// The parameter text with one entry replaced.
std::string WithParam(std::string param, const std::string &entry, const std::string &replacement) {
    for (auto at = param.find(" " + entry); at != std::string::npos; at = param.find(" " + entry, at + 1)) {
        const char after = at + 1 + entry.size() < param.size() ? param[at + 1 + entry.size()] : '\n';
        if (after == ' ' || after == '\n') return param.replace(at + 1, entry.size(), replacement);
    }
    return {};
}

struct NcnnCase {
    std::string label;
    std::string param;
    std::string bin;
    std::string logged;  // a part of the logged fault
};

constexpr auto I8 = mf::NcnnStorage::Int8;

// The model of `layers` after the input, its tagged blobs stored as int8;
// layer `at`, of `type`, has no int8 scales for its `blob`.
NcnnCase Int8Case(const std::string &type, const std::vector<mf::NcnnLayer> &layers, const std::string &blob,
                  int at = 1) {
    const mf::NcnnModel model = ModelOf(layers);
    return {"int8 " + type + " " + blob + " without scales", mf::NcnnParamText(model), mf::NcnnBinBytes(model, I8),
            "layer " + std::to_string(at) + " (" + type + ") stores its " + blob + " as int8 without int8 scales"};
}

TEST_F(ForgedModels, NcnnFilesFailCleanly) {
    const std::string convParam = mf::NcnnParamText(ConvModel());
    const std::string convBin = mf::NcnnBinBytes(ConvModel());
    const std::string convFp16Bin = mf::NcnnBinBytes(ConvModel(), mf::NcnnStorage::Fp16);
    const std::string int8ConvParam = mf::NcnnParamText(Int8ConvModel());
    const std::string int8ConvFp32Bin = mf::NcnnBinBytes(Int8ConvModel());
    const std::string wideBin = mf::NcnnBinBytes(WideConvModel());
    const NcnnCase cases[] = {
        {"bad magic", "7767518\n2 2\nInput in 0 1 in 0=4 1=4 2=3\nDropout drop 1 1 in out\n", "",
         "magic 7767518 is not 7767517"},
        {"empty parameter file", "", "", "no ncnn parameter header"},
        {"huge layer and blob counts", "7767517\n2147483647 2147483647\nInput in 0 1 in 0=4 1=4 2=3\n", "",
         "layer count 2147483647 or blob count 2147483647 does not fit the file"},
        {"counts past an int", "7767517\n99999999999 2\nInput in 0 1 in\n", "",
         "layer count 99999999999 or blob count 2 does not fit the file"},
        {"huge bottom count", "7767517\n2 2\nInput in 0 1 in 0=4 1=4 2=3\nDropout drop 1000000000 1 in out\n", "",
         "layer 1 has no valid bottom and top counts"},
        {"negative top count", "7767517\n2 2\nInput in 0 1 in 0=4 1=4 2=3\nDropout drop 1 -1 in out\n", "",
         "layer 1 has no valid bottom and top counts"},
        {"huge array length", "7767517\n2 2\nInput in 0 1 in 0=4 1=4 2=3\nDropout drop 1 1 in out -23303=2147483647,1\n",
         "", "parameter -23303 of layer 1 is malformed"},
        {"value longer than ncnn reads", "7767517\n2 2\nInput in 0 1 in 0=4 1=4 2=3\nDropout drop 1 1 in out 0=1234567890123456\n",
         "", "parameter 0 of layer 1 is malformed"},
        {"more blobs than counted", "7767517\n2 1\nInput in 0 1 in 0=4 1=4 2=3\nDropout drop 1 1 in out\n", "",
         "layer 1 uses more blobs than the 1 counted"},
        {"type longer than ncnn reads", "7767517\n2 2\nInput in 0 1 in 0=4 1=4 2=3\n" + std::string(300, 'D') +
                                            " drop 1 1 in out\n",
         "", "layer 1 has a type or name longer than 255 characters"},
        {"fewer layers than counted", "7767517\n3 3\nInput in 0 1 in 0=4 1=4 2=3\nDropout drop 1 1 in out\n", "",
         "layer 2 has no valid bottom and top counts"},
        {"blob read but never produced", "7767517\n2 2\nInput in 0 1 in 0=4 1=4 2=3\nDropout drop 1 1 nobody out\n",
         "", "layer 1 reads blob nobody, which no earlier layer produces"},
        {"unproduced blob within the blob count",
         "7767517\n2 3\nInput in 0 1 in 0=4 1=4 2=3\nDropout drop 1 1 nobody out\n", "",
         "layer 1 reads blob nobody, which no earlier layer produces"},
        {"blob produced by a later layer",
         "7767517\n3 3\nInput in 0 1 in 0=4 1=4 2=3\nDropout a 1 1 mid out\nDropout b 1 1 in mid\n", "",
         "layer 1 reads blob mid, which no earlier layer produces"},
        {"unknown layer type", "7767517\n2 2\nInput in 0 1 in 0=4 1=4 2=3\nFrobnicate f 1 1 in out\n", "",
         "ncnn cannot load parameter file"},
        // Half the fp32 weights: room for an int8 copy of them.
        {"truncated weights", convParam, convBin.substr(0, convBin.size() / 2),
         "layer 1 (Convolution) needs weights past the end of the weight file: its weights would end at byte 220, "
         "the file holds 114"},
        {"no weights", convParam, "", "layer 1 (Convolution) needs weights past the end of the weight file"},
        {"weight size of 6e8", WithParam(convParam, "6=54", "6=600000000"), convBin,
         "layer 1 (Convolution) needs weights past the end of the weight file: its weights would end at byte "
         "2400000004, the file holds 228"},
        {"bias of 2^31-1 outputs", WithParam(convParam, "0=2", "0=2147483647"), convBin,
         "layer 1 (Convolution) needs weights past the end"},
        {"negative weight size", WithParam(convParam, "6=54", "6=-54"), convBin,
         "layer 1 (Convolution) declares a negative size"},
        {"weight size as a float", WithParam(convParam, "6=54", "6=5.4e1"), convBin,
         "layer 1 (Convolution) parameter 6 is not an integer"},
        {"weight size as an array", WithParam(convParam, "6=54", "-23306=1,54"), convBin,
         "layer 1 (Convolution) parameter 6 is not an integer"},
        {"weight size past an int", WithParam(convParam, "6=54", "6=4294967350"), convBin,
         "layer 1 (Convolution) parameter 6 is not an integer"},
        {"inner product weights",
         "7767517\n2 2\nInput in 0 1 in 0=4 1=4 2=3\nInnerProduct fc 1 1 in out 0=2 2=150000000\n",
         convBin, "layer 1 (InnerProduct) needs weights past the end"},
        {"batch norm channels", "7767517\n2 2\nInput in 0 1 in 0=4 1=4 2=3\nBatchNorm bn 1 1 in out 0=100000000\n",
         convBin, "layer 1 (BatchNorm) needs weights past the end"},
        // A scale with a bias reads two blobs of its size; the file holds one.
        {"scale bias", "7767517\n2 2\nInput in 0 1 in 0=4 1=4 2=3\nScale s 1 1 in out 0=3 1=1\n",
         std::string(12, '\0'),
         "layer 1 (Scale) needs weights past the end of the weight file: its bias would end at byte 24, the file "
         "holds 12"},
        {"memory data past 2^31 values",
         "7767517\n2 2\nInput in 0 1 in 0=4 1=4 2=3\nMemoryData md 0 1 out 0=65536 1=65536\n",
         convBin, "layer 1 (MemoryData) declares a blob of more than 2^31 values"},
        // Each layer's weights follow those of the layers before it.
        {"second layer past the end", [&] {
             mf::NcnnModel model = ConvModel();
             model.layers.back().tops = {"mid"};
             model.layers.push_back(mf::NcnnLayerOf("PReLU", "p", {"mid"}, {"out"}, {"0=41"}));
             return mf::NcnnParamText(model);
         }(),
         convBin,
         "layer 2 (PReLU) needs weights past the end of the weight file: its slope would end at byte 392, the file "
         "holds 228"},
        // ncnn quantises fp32 weights with the scales it did not check it read.
        {"fp32 weights with int8 scales cut inside the scales", int8ConvParam, int8ConvFp32Bin.substr(0, 232),
         "layer 1 (Convolution) needs weights past the end of the weight file: its weight scales would end at byte "
         "236, the file holds 232"},
        {"cut inside a bias", convParam, convBin.substr(0, 226),
         "layer 1 (Convolution) needs weights past the end of the weight file: its bias would end at byte 228, the "
         "file holds 226"},
        // ncnn reads any other tag as a 256-value code book and an index byte a value.
        {"code book cut short", convParam, WithTag(convBin, 0, 0x12345678),
         "layer 1 (Convolution) needs weights past the end of the weight file: its weights would end at byte 1084, "
         "the file holds 228"},
        {"fp16 weights cut by one byte", convParam, convFp16Bin.substr(0, 4 + 108 - 1),
         "layer 1 (Convolution) needs weights past the end of the weight file: its weights would end at byte 112, the "
         "file holds 111"},
        // After a layer the walk leaves to ncnn, weights count at int8.
        {"weights past the end after an unwalked layer", mf::NcnnParamText(PaddedConvModel()), std::string(12, '\0'),
         "layer 2 (Convolution) needs weights past the end of the weight file: its weights would end at byte 60 at "
         "least, the file holds 12"},
        // ncnn takes the first value of the scale it did not check it read.
        {"Embed int8 weight scale cut",
         mf::NcnnParamText(ModelOf({Embed({"0=2", "1=5", "2=1", "3=10", "18=1"},
                                          {{true, Ones(10)}, {false, Ones(2)}, {false, {50.0f}}})})),
         std::string(4 + 40 + 8, '\0'),
         "layer 1 (Embed) needs weights past the end of the weight file: its weight scale would end at byte 56, the "
         "file holds 52"},
        {"Gemm constant B cut", mf::NcnnParamText(ModelOf({Rows(), GemmConstantB()})), std::string(4 + 127, '\0'),
         "layer 2 (Gemm) needs weights past the end of the weight file: its B would end at byte 132, the file holds "
         "131"},
        {"Convolution1D bias cut",
         "7767517\n3 3\nInput in 0 1 in 0=4 1=4 2=3\nReshape rows 1 1 in rows 0=16 1=3\n"
         "Convolution1D c 1 1 rows out 0=2 1=3 5=1 6=18\n",
         std::string(4 + 72 + 4, '\0'),
         "layer 2 (Convolution1D) needs weights past the end of the weight file: its bias would end at byte 84, the "
         "file holds 80"},
        {"int8 input scale cut", int8ConvParam, mf::NcnnBinBytes(Int8ConvModel(), mf::NcnnStorage::Int8).substr(0, 78),
         "layer 1 (Convolution) needs weights past the end of the weight file: its input scale would end at byte 80, "
         "the file holds 78"},
        // One changed byte of the zero tag: the weights read as a code book,
        // 272 bytes shorter, and the bias from inside them.
        {"storage tag with one byte changed", mf::NcnnParamText(WideConvModel()), WithTag(wideBin, 0, 0x100),
         "the weights it declares end at byte 1524, the weight file holds 1796"},
        {"weight file padded to 4 KiB", convParam, convBin + std::string(4096 - convBin.size(), '\0'),
         "the weights it declares end at byte 228, the weight file holds 4096"},
        {"bytes past the last blob after a padding that reads nothing", mf::NcnnParamText(PaddedConvModel(false)),
         convBin + std::string(4, '\0'), "the weights it declares end at byte 228, the weight file holds 232"},
        // ncnn hands int8 weights on as bytes: a layer without int8 scales
        // for them reads them as floats, or runs its int8 pipeline on scales
        // it never loaded.
        {"int8 Convolution weights without scales", convParam, mf::NcnnBinBytes(ConvModel(), I8),
         "layer 1 (Convolution) stores its weights as int8 without int8 scales"},
        Int8Case("ConvolutionDepthWise",
                 {mf::NcnnLayerOf("ConvolutionDepthWise", "dw", {"in"}, {"out"},
                                  {"0=3", "1=3", "4=1", "5=1", "6=27", "7=3"}, {{true, Ones(27)}, {false, Ones(3)}})},
                 "weights"),
        Int8Case("InnerProduct", {mf::NcnnInnerProduct("fc", "in", "out", 2, Ones(96), {0.0f, 0.0f})}, "weights"),
        Int8Case("Embed", {Embed({"0=2", "1=5", "2=1", "3=10"}, {{true, Ones(10)}, {false, Ones(2)}})}, "weights"),
        Int8Case("Gemm", {Rows(), GemmConstantB()}, "B", 2),
        // C has no scale: the B before it is int8 with its scale.
        Int8Case("Gemm",
                 {Rows(), mf::NcnnLayerOf("Gemm", "gemm", {"rows"}, {"out"},
                                          {"5=1", "6=1", "7=3", "8=2", "9=16", "10=0", "18=1"},
                                          {{true, Ones(32)}, {true, {1.0f}}, {false, {50.0f}}})},
                 "C", 2),
        Int8Case("MemoryData",
                 {mf::NcnnLayerOf("MemoryData", "md", {}, {"md"}, {"0=4", "1=4", "2=3", "21=0"}, {{true, Ones(48)}}),
                  mf::NcnnLayerOf("BinaryOp", "add", {"in", "md"}, {"out"}, {"0=0"})},
                 "data"),
        Int8Case("Deconvolution",
                 {mf::NcnnLayerOf("Deconvolution", "up", {"in"}, {"out"}, {"0=2", "1=2", "3=2", "5=1", "6=24"},
                                  {{true, Ones(24)}, {false, Ones(2)}})},
                 "weights"),
        Int8Case("Convolution1D",
                 {Rows(), mf::NcnnLayerOf("Convolution1D", "c", {"rows"}, {"out"}, {"0=2", "1=3", "5=1", "6=18"},
                                          {{true, Ones(18)}, {false, Ones(2)}})},
                 "weights", 2),
        Int8Case("Convolution3D",
                 {mf::NcnnLayerOf("Reshape", "cube", {"in"}, {"cube"}, {"0=4", "1=4", "11=3", "2=1"}),
                  mf::NcnnLayerOf("Convolution3D", "c", {"cube"}, {"out"}, {"0=2", "1=1", "5=1", "6=2"},
                                  {{true, Ones(2)}, {false, Ones(2)}})},
                 "weights", 2),
        // ncnn divides a shape hint among the layer's tops.
        {"shape hint on a layer without tops",
         "7767517\n3 2\nInput in 0 1 in 0=4 1=4 2=3\nDropout drop 1 1 in out\nDropout sink 1 0 out -23330=4,3,4,4,3\n",
         "", "layer 2 has a shape hint but no tops"},
        {"one-value shape hint on a layer without tops",
         "7767517\n3 2\nInput in 0 1 in 0=4 1=4 2=3\nDropout drop 1 1 in out\nDropout sink 1 0 out 30=1,\n", "",
         "layer 2 has a shape hint but no tops"},
    };
    vexa_test::TempDir dir;
    for (const NcnnCase &c : cases) {
        WriteBytes(dir.file("m.param"), c.param);
        WriteBytes(dir.file("m.bin"), c.bin);
        LogCapture log;
        EXPECT_TRUE(FailsCleanly(NeuralEngineType::ncnn, dir.file("m.param"), 4)) << c.label;
        EXPECT_TRUE(log.Has(c.logged)) << c.label << ": " << log.Text();
        EXPECT_TRUE(log.Has("error|ncnn extract out failed")) << c.label << ": " << log.Text();
    }

    // The model the cases are forged from runs.
    mf::WriteNcnnModel(ConvModel(), dir.file("good"));
    EXPECT_FALSE(FailsCleanly(NeuralEngineType::ncnn, dir.file("good.param"), 4));
}

// A weight file cut short inside a layer the walk leaves to ncnn (RNN) is
// refused by ncnn while loading: the engine then drops that network whole and
// names nothing of it (ncnn's clear() frees the blob names its name lists
// still point at).
TEST_F(ForgedModels, CutShortWeightsDropTheNetworkWhole) {
    vexa_test::TempDir dir;
    mf::NcnnModel model;
    model.layers.push_back(mf::NcnnInput("in", 4, 4, 3));
    model.layers.push_back(mf::NcnnLayerOf("RNN", "rnn", {"in"}, {"out"}, {"0=2", "1=24"},
                                           {{true, Ones(24)}, {true, Ones(2)}, {true, Ones(4)}}));
    const std::string bin = mf::NcnnBinBytes(model);
    WriteBytes(dir.file("m.param"), mf::NcnnParamText(model));
    WriteBytes(dir.file("m.bin"), bin.substr(0, bin.size() - 4));  // the last recurrent weight is missing
    LogCapture log;
    EXPECT_TRUE(FailsCleanly(NeuralEngineType::ncnn, dir.file("m.param"), 4));
    EXPECT_TRUE(log.Has("error|ncnn cannot load weight file " + dir.file("m.bin"))) << log.Text();
    EXPECT_FALSE(log.Has("Input name:")) << log.Text();
    EXPECT_FALSE(log.Has("Output[0] name:")) << log.Text();
}

// The process's peak address space, from /proc/self/status.
std::uint64_t PeakAddressSpace() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmPeak:", 0) == 0) return std::stoull(line.substr(7)) << 10;
    }
    return 0;
}

// Loads a 1.2 MB model whose convolution declares 6e8 weights; true when it
// is refused and the process's address space never grew by 1 GiB.
bool HugeWeightSizeRefusedUnallocated() {
    vexa_test::TempDir dir;
    WriteBytes(dir.file("m.param"), WithParam(mf::NcnnParamText(ConvModel()), "6=54", "6=600000000"));
    WriteBytes(dir.file("m.bin"), std::string(1200000, '\0'));
    const std::uint64_t before = PeakAddressSpace();
    LogCapture log;
    const bool refused = FailsCleanly(NeuralEngineType::ncnn, dir.file("m.param"), 4) &&
                         log.Has("needs weights past the end of the weight file");
    const std::uint64_t grown = PeakAddressSpace() - before;
    std::fprintf(stderr, "refused %d, peak address space grew by %llu bytes\n", refused ? 1 : 0,
                 static_cast<unsigned long long>(grown));
    return refused && grown < (std::uint64_t{1} << 30);
}

TEST_F(ForgedModels, DeclaredWeightsAreRefusedBeforeAllocation) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process: its peak is this load's
    EXPECT_EXIT(std::_Exit(HugeWeightSizeRefusedUnallocated() ? 0 : 1), ::testing::ExitedWithCode(0), "refused 1");
}

struct ValidCase {
    const char *label;
    std::vector<mf::NcnnLayer> layers;  // after Input "in" of 4 x 4 x 3, ending in "out"
    mf::NcnnStorage storage;
};

// Every layer type whose weights the walk bounds, with weight files of
// exactly what ncnn reads, in each storage: each loads and runs.
TEST_F(ForgedModels, ValidWeightsOfEachBoundedTypeLoad) {
    using mf::NcnnLayerOf;
    const auto F32 = mf::NcnnStorage::Fp32;
    const auto conv = ConvModel().layers.back();
    const mf::NcnnLayer int8Conv = Int8ConvModel().layers.back();
    const ValidCase cases[] = {
        {"Convolution fp32", {conv}, F32},
        {"Convolution fp32 tagged", {conv}, mf::NcnnStorage::Fp32Tagged},
        {"Convolution fp16", {conv}, mf::NcnnStorage::Fp16},
        {"Convolution int8", {int8Conv}, mf::NcnnStorage::Int8},
        {"Convolution fp32 quantised at load", {int8Conv}, F32},
        {"ConvolutionDepthWise int8 scales",
         {NcnnLayerOf("ConvolutionDepthWise", "dw", {"in"}, {"out"}, {"0=3", "1=3", "4=1", "5=1", "6=27", "7=3", "8=2"},
                      {{true, Ones(27)}, {false, Ones(3)}, {false, {100.0f}}, {false, {50.0f}}})},
         mf::NcnnStorage::Int8},
        {"Padding per channel, then Convolution", {PaddedConvModel().layers[1], PaddedConvModel().layers[2]}, F32},
        {"Padding, then Convolution", {PaddedConvModel(false).layers[1], PaddedConvModel(false).layers[2]}, F32},
        {"Embed", {Embed({"0=2", "1=5", "2=1", "3=10"}, {{true, Ones(10)}, {false, Ones(2)}})}, F32},
        {"Embed int8", {Embed({"0=2", "1=5", "3=10", "18=1"}, {{true, Ones(10)}, {false, {50.0f}}})},
         mf::NcnnStorage::Int8},
        {"Gemm with constant B", {Rows(), GemmConstantB()}, mf::NcnnStorage::Fp16},
        {"Gemm with constant B int8",
         {Rows(), NcnnLayerOf("Gemm", "gemm", {"rows"}, {"out"}, {"5=1", "7=3", "8=2", "9=16", "18=1"},
                              {{true, Ones(32)}, {false, {50.0f}}})},
         mf::NcnnStorage::Int8},
        {"Convolution1D",
         {Rows(), NcnnLayerOf("Convolution1D", "c", {"rows"}, {"out"}, {"0=2", "1=3", "5=1", "6=18"},
                              {{true, Ones(18)}, {false, Ones(2)}})},
         F32},
        {"ConvolutionDepthWise1D",
         {Rows(), NcnnLayerOf("ConvolutionDepthWise1D", "c", {"rows"}, {"out"}, {"0=3", "1=3", "5=1", "6=9", "7=3"},
                              {{true, Ones(9)}, {false, Ones(3)}})},
         mf::NcnnStorage::Fp16},
        {"Deconvolution1D",
         {Rows(), NcnnLayerOf("Deconvolution1D", "c", {"rows"}, {"out"}, {"0=2", "1=2", "5=1", "6=12"},
                              {{true, Ones(12)}, {false, Ones(2)}})},
         F32},
        {"Convolution3D",
         {NcnnLayerOf("Reshape", "cube", {"in"}, {"cube"}, {"0=4", "1=4", "11=3", "2=1"}),
          NcnnLayerOf("Convolution3D", "c", {"cube"}, {"out"}, {"0=2", "1=1", "5=1", "6=2"},
                      {{true, Ones(2)}, {false, Ones(2)}})},
         mf::NcnnStorage::Fp16},
        {"InnerProduct int8 scales",
         {NcnnLayerOf("InnerProduct", "fc", {"in"}, {"out"}, {"0=2", "1=1", "2=96", "8=1"},
                      {{true, Ones(96)}, {false, Ones(2)}, {false, {100.0f, 100.0f}}, {false, {50.0f}}})},
         mf::NcnnStorage::Fp16},
        {"InnerProduct int8",
         {NcnnLayerOf("InnerProduct", "fc", {"in"}, {"out"}, {"0=2", "1=1", "2=96", "8=1"},
                      {{true, Ones(96)}, {false, Ones(2)}, {false, {100.0f, 100.0f}}, {false, {50.0f}}})},
         mf::NcnnStorage::Int8},
        {"ConvolutionDepthWise",
         {NcnnLayerOf("ConvolutionDepthWise", "dw", {"in"}, {"out"}, {"0=3", "1=3", "4=1", "5=1", "6=27", "7=3"},
                      {{true, Ones(27)}, {false, Ones(3)}})},
         F32},
        {"Deconvolution",
         {NcnnLayerOf("Deconvolution", "up", {"in"}, {"out"}, {"0=2", "1=2", "3=2", "5=1", "6=24"},
                      {{true, Ones(24)}, {false, Ones(2)}})},
         mf::NcnnStorage::Fp16},
        {"DeconvolutionDepthWise",
         {NcnnLayerOf("DeconvolutionDepthWise", "up", {"in"}, {"out"}, {"0=3", "1=2", "3=2", "5=1", "6=12", "7=3"},
                      {{true, Ones(12)}, {false, Ones(3)}})},
         F32},
        {"InnerProduct", {mf::NcnnInnerProduct("fc", "in", "out", 2, Ones(96), {0.0f, 0.0f})}, F32},
        {"BatchNorm",
         {NcnnLayerOf("BatchNorm", "bn", {"in"}, {"out"}, {"0=3"},
                      {{false, Ones(3)}, {false, Ones(3)}, {false, Ones(3)}, {false, Ones(3)}})},
         F32},
        {"Scale with bias",
         {NcnnLayerOf("Scale", "s", {"in"}, {"out"}, {"0=3", "1=1"}, {{false, Ones(3)}, {false, Ones(3)}})}, F32},
        {"PReLU", {NcnnLayerOf("PReLU", "p", {"in"}, {"out"}, {"0=3"}, {{false, Ones(3)}})}, F32},
        {"Bias", {NcnnLayerOf("Bias", "b", {"in"}, {"out"}, {"0=3"}, {{false, Ones(3)}})}, F32},
        {"Normalize", {NcnnLayerOf("Normalize", "n", {"in"}, {"out"}, {"3=3"}, {{false, Ones(3)}})}, F32},
        {"InstanceNorm",
         {NcnnLayerOf("InstanceNorm", "i", {"in"}, {"out"}, {"0=3"}, {{false, Ones(3)}, {false, Ones(3)}})}, F32},
        {"LayerNorm",
         {NcnnLayerOf("LayerNorm", "l", {"in"}, {"out"}, {"0=4"}, {{false, Ones(4)}, {false, Ones(4)}})}, F32},
        {"GroupNorm",
         {NcnnLayerOf("GroupNorm", "g", {"in"}, {"out"}, {"0=1", "1=3"}, {{false, Ones(3)}, {false, Ones(3)}})},
         F32},
        {"MemoryData fp32",
         {NcnnLayerOf("MemoryData", "md", {}, {"md"}, {"0=4", "1=4", "2=3"}, {{false, Ones(48)}}),
          NcnnLayerOf("BinaryOp", "add", {"in", "md"}, {"out"}, {"0=0"})},
         F32},
        {"MemoryData tagged",
         {NcnnLayerOf("MemoryData", "md", {}, {"md"}, {"0=4", "1=4", "2=3", "21=0"}, {{true, Ones(48)}}),
          NcnnLayerOf("BinaryOp", "add", {"in", "md"}, {"out"}, {"0=0"})},
         mf::NcnnStorage::Fp16},
    };
    vexa_test::TempDir dir;
    for (const ValidCase &c : cases) {
        mf::WriteNcnnModel(ModelOf(c.layers), dir.file("m"), c.storage);
        LogCapture log;
        EXPECT_FALSE(FailsCleanly(NeuralEngineType::ncnn, dir.file("m.param"), 4)) << c.label << ": " << log.Text();
    }

    // Weights as a code book: 256 values, then an index byte for each of the
    // 54 weights (padded to 56), then the fp32 bias.
    {
        std::string bin(4 + 1024 + 56, '\0');
        const std::uint32_t tag = 0x12345678;
        std::memcpy(&bin[0], &tag, 4);
        const std::vector<float> book(256, 0.5f);
        std::memcpy(&bin[4], book.data(), 1024);
        const float bias[2] = {0.1f, 0.2f};
        bin.append(reinterpret_cast<const char *>(bias), sizeof bias);
        WriteBytes(dir.file("m.param"), mf::NcnnParamText(ConvModel()));
        WriteBytes(dir.file("m.bin"), bin);
        LogCapture log;
        EXPECT_FALSE(FailsCleanly(NeuralEngineType::ncnn, dir.file("m.param"), 4)) << "code book: " << log.Text();
    }

    // int8 weights with their scales, one byte short: refused, naming the blob.
    mf::NcnnModel model;
    model.layers = {mf::NcnnInput("in", 4, 4, 3), int8Conv};
    const std::string bin = mf::NcnnBinBytes(model, mf::NcnnStorage::Int8);
    ASSERT_EQ(bin.size(), 4u + 56u + 8u + 8u + 4u);
    WriteBytes(dir.file("m.param"), mf::NcnnParamText(model));
    WriteBytes(dir.file("m.bin"), bin.substr(0, bin.size() - 1));
    LogCapture log;
    EXPECT_TRUE(FailsCleanly(NeuralEngineType::ncnn, dir.file("m.param"), 4));
    EXPECT_TRUE(log.Has("layer 1 (Convolution) needs weights past the end of the weight file: its input scale "
                        "would end at byte 80, the file holds 79"))
        << log.Text();
}

TEST_F(ForgedModels, NcnnFilesPastTheSizeLimits) {
    vexa_test::TempDir dir;
    struct SizeCase {
        const char *file;
        off_t size;
    };
    const SizeCase cases[] = {{"big.param", (off_t{64} << 20) + 1}, {"big.bin", (off_t{4} << 30) + 1}};
    for (const SizeCase &c : cases) {
        WriteBytes(dir.file("big.param"), kPassParam);
        WriteBytes(dir.file("big.bin"), "");
        ASSERT_EQ(::truncate(dir.file(c.file).c_str(), c.size), 0);  // sparse: no disk
        LogCapture log;
        EXPECT_TRUE(FailsCleanly(NeuralEngineType::ncnn, dir.file("big.param"), 4)) << c.file;
        EXPECT_TRUE(log.Has(dir.file(c.file) + ": larger than ")) << log.Text();
    }
}

// ---- MNN ----

std::string ValidMnn() {
    mf::MnnModelWriter w;
    w.Input("in", {1, 3, 4, 4});
    w.Const("k", {1}, {1234.5f});
    w.BinaryOp("add", "in", "k", "out", mm::BinaryOpOperation_ADD);
    return w.Bytes();
}

// The valid model with the length of its constant's value vector replaced.
std::string WithConstLength(std::uint32_t length) {
    std::string bytes = ValidMnn();
    const float marker = 1234.5f;
    const std::string needle(reinterpret_cast<const char *>(&marker), sizeof marker);
    const auto at = bytes.find(needle);
    if (at == std::string::npos || at < 4) return {};
    std::memcpy(&bytes[at - 4], &length, 4);
    return bytes;
}

// The vtable slots of Op's parameter kind (a byte) and type (a 32-bit int).
constexpr flatbuffers::voffset_t kOpMainType = 6, kOpType = 14;

// The bytes with byte `at` of field `slot` of op `op` replaced by `value`.
std::string WithOpByte(std::string bytes, unsigned op, flatbuffers::voffset_t slot, int at, unsigned char value) {
    const auto *table = reinterpret_cast<const flatbuffers::Table *>(mm::GetNet(bytes.data())->oplists()->Get(op));
    const uint8_t *field = table->GetAddressOf(slot);
    if (field == nullptr) throw std::logic_error("the op does not store that field");
    bytes[static_cast<std::size_t>(field - reinterpret_cast<const uint8_t *>(bytes.data()) + at)] =
        static_cast<char>(value);
    return bytes;
}

std::string Writer(const std::function<void(mf::MnnModelWriter &)> &build) {
    mf::MnnModelWriter w;
    build(w);
    return w.Bytes();
}

// An op of only a type and a parameter kind, written as the integers they are
// stored as (the generated builder takes them as enums, which cannot hold
// every value a file can).
flatbuffers::Offset<mm::Op> BareOp(flatbuffers::FlatBufferBuilder &b, std::int32_t type, std::uint8_t kind) {
    const auto start = b.StartTable();
    b.AddElement<std::int32_t>(kOpType, type, 0);
    b.AddElement<std::uint8_t>(kOpMainType, kind, 0);
    return flatbuffers::Offset<mm::Op>(b.EndTable(start));
}

// A model whose loop runs one command, the bare op of `type` and `kind`.
std::string LoopRunning(std::int32_t type, std::uint8_t kind) {
    return Writer([&](mf::MnnModelWriter &w) {
        w.Input("in", {1, 3, 4, 4});
        auto &b = w.Builder();
        const auto command = mm::CreateRegionCommand(b, BareOp(b, type, kind));
        const auto commands = b.CreateVector(std::vector<flatbuffers::Offset<mm::RegionCommand>>{command});
        const auto loop = mm::CreateLoopParam(b, 0, 0, 0, 0, true, 1, commands);
        w.RawOp(mm::OpType_While, "loop", {w.Tensor("in")}, {w.Tensor("out")}, mm::OpParameter_LoopParam,
                loop.Union());
    });
}

// A model of one input whose subgraph holds the bare op of `type` and `kind`.
std::string SubgraphHolding(std::int32_t type, std::uint8_t kind) {
    flatbuffers::FlatBufferBuilder b;
    const auto node = BareOp(b, type, kind);
    const auto nodes = b.CreateVector(std::vector<flatbuffers::Offset<mm::Op>>{node});
    const auto subgraphName = b.CreateString("body");
    const auto subgraph = mm::CreateSubGraphProto(b, subgraphName, 0, 0, 0, nodes);
    const auto subgraphs = b.CreateVector(std::vector<flatbuffers::Offset<mm::SubGraphProto>>{subgraph});
    const auto dims = b.CreateVector(std::vector<int>{1, 3, 4, 4});
    const auto shape = mm::CreateInput(b, dims, mm::DataType_DT_FLOAT, mm::MNN_DATA_FORMAT_NCHW);
    const auto outputs = b.CreateVector(std::vector<int>{0});
    const auto name = b.CreateString("in");
    const auto input = mm::CreateOp(b, 0, mm::OpParameter_Input, shape.Union(), name, outputs, mm::OpType_Input);
    const auto ops = b.CreateVector(std::vector<flatbuffers::Offset<mm::Op>>{input});
    const auto tensors = b.CreateVectorOfStrings(std::vector<std::string>{"in"});
    b.Finish(mm::CreateNet(b, 0, 0, 0, ops, 0, mm::ForwardType_CPU, mm::NetSource_CAFFE, tensors, 1,
                           mm::Usage_INFERENCE, subgraphs));
    return std::string(reinterpret_cast<const char *>(b.GetBufferPointer()), b.GetSize());
}

struct MnnCase {
    const char *label;
    std::string bytes;
    const char *logged;
};

TEST_F(ForgedModels, MnnFilesFailCleanly) {
    const std::string valid = ValidMnn();
    const MnnCase cases[] = {
        {"empty", "", "not a valid MNN model"},
        {"three bytes", std::string("\x04\x00\x00", 3), "not a valid MNN model"},
        {"truncated", valid.substr(0, valid.size() / 2), "not a valid MNN model"},
        {"root offset past the end", std::string("\xff\xff\xff\x7f", 4) + valid.substr(4), "not a valid MNN model"},
        {"vector count 2^31-1", WithConstLength(0x7fffffffu), "not a valid MNN model"},
        {"tensor index outside the list", Writer([](mf::MnnModelWriter &w) {
             w.Input("in", {1, 3, 4, 4});
             w.RawOp(mm::OpType_ReLU, "r", {99}, {w.Tensor("out")});
         }),
         "an op refers to a tensor outside the tensor list"},
        {"negative tensor index", Writer([](mf::MnnModelWriter &w) {
             w.Input("in", {1, 3, 4, 4});
             w.RawOp(mm::OpType_ReLU, "r", {w.Tensor("in")}, {-3});
         }),
         "an op refers to a tensor outside the tensor list"},
        {"no tensor list", [] {
             flatbuffers::FlatBufferBuilder b;
             const auto outputs = b.CreateVector(std::vector<int>{0});
             const auto name = b.CreateString("r");
             const auto op = mm::CreateOp(b, 0, mm::OpParameter_NONE, 0, name, outputs, mm::OpType_ReLU);
             const auto ops = b.CreateVector(std::vector<flatbuffers::Offset<mm::Op>>{op});
             b.Finish(mm::CreateNet(b, 0, 0, 0, ops));
             return std::string(reinterpret_cast<const char *>(b.GetBufferPointer()), b.GetSize());
         }(),
         "no tensor list or no op list"},
        // The BinaryOp (7) as 30215, 123 (between the enumerators 122 and 128)
        // and -16777209: MNN indexes its registries by the type.
        {"op type past MNN's list", WithOpByte(valid, 2, kOpType, 1, 0x76),
         "an op has type 30215, which MNN does not define"},
        {"op type in a gap of MNN's list", WithOpByte(valid, 2, kOpType, 0, 123),
         "an op has type 123, which MNN does not define"},
        {"negative op type", WithOpByte(valid, 2, kOpType, 3, 0xff),
         "an op has type -16777209, which MNN does not define"},
        // The BinaryOp's parameter kind (3) as 200 and as 95, the first past
        // MNN's list: MNN's generated verifier switches on it as an enum.
        {"op parameter kind past MNN's list", WithOpByte(valid, 2, kOpMainType, 0, 200),
         "an op has parameter kind 200, which MNN does not define"},
        {"op parameter kind one past MNN's list", WithOpByte(valid, 2, kOpMainType, 0, 95),
         "an op has parameter kind 95, which MNN does not define"},
        // Ops inside others: a loop's commands and a subgraph's nodes.
        {"op type past MNN's list in a loop", LoopRunning(30215, mm::OpParameter_NONE),
         "an op has type 30215, which MNN does not define"},
        {"op parameter kind past MNN's list in a loop", LoopRunning(mm::OpType_ReLU, 200),
         "an op has parameter kind 200, which MNN does not define"},
        {"op type in a gap of MNN's list in a subgraph", SubgraphHolding(123, mm::OpParameter_NONE),
         "an op has type 123, which MNN does not define"},
    };
    vexa_test::TempDir dir;
    for (const MnnCase &c : cases) {
        WriteBytes(dir.file("m.mnn"), c.bytes);
        LogCapture log;
        EXPECT_TRUE(FailsCleanly(NeuralEngineType::mnn, dir.file("m.mnn"), 4)) << c.label;
        EXPECT_TRUE(log.Has("error|Model " + dir.file("m.mnn") + " is refused: " + c.logged)) << c.label << ": "
                                                                                             << log.Text();
        EXPECT_TRUE(log.Has("error|Failed to create MNN interpreter")) << c.label;
    }

    WriteBytes(dir.file("good.mnn"), valid);
    EXPECT_FALSE(FailsCleanly(NeuralEngineType::mnn, dir.file("good.mnn"), 4));

    // Defined types and kinds inside a loop and a subgraph pass the checks,
    // whatever MNN then makes of such bare ops.
    for (const std::string &bytes : {LoopRunning(mm::OpType_ReLU, mm::OpParameter_NONE),
                                     SubgraphHolding(mm::OpType_ReLU, mm::OpParameter_NONE)}) {
        WriteBytes(dir.file("nested.mnn"), bytes);
        LogCapture log;
        FailsCleanly(NeuralEngineType::mnn, dir.file("nested.mnn"), 4);
        EXPECT_FALSE(log.Has("is refused")) << log.Text();
    }
}

TEST_F(ForgedModels, MnnFilePastTheSizeLimit) {
    vexa_test::TempDir dir;
    WriteBytes(dir.file("big.mnn"), ValidMnn());
    ASSERT_EQ(::truncate(dir.file("big.mnn").c_str(), (off_t{1} << 30) + 1), 0);
    LogCapture log;
    EXPECT_TRUE(FailsCleanly(NeuralEngineType::mnn, dir.file("big.mnn"), 4));
    EXPECT_TRUE(log.Has("is refused: larger than 1073741824 bytes")) << log.Text();
}

}  // namespace
