// Forged and malformed model files through the engines on the real ncnn and
// MNN: each fails cleanly (the engine refuses it, or its runs fail) with the
// fault logged. Runs under an address-space limit, so that an allocation
// sized from a forged count shows as a failure instead of swapping the host.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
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

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

class ForgedModels : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!kSanitized) {  // the sanitizer reserves more address space than any limit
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

struct NcnnCase {
    const char *label;
    std::string param;
    std::string bin;
    const char *logged;  // a part of the logged fault
};

TEST_F(ForgedModels, NcnnFilesFailCleanly) {
    const std::string convParam = mf::NcnnParamText(ConvModel());
    const std::string convBin = mf::NcnnBinBytes(ConvModel());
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
         "", "layer 1 uses more blobs than the 2 counted"},
        {"unknown layer type", "7767517\n2 2\nInput in 0 1 in 0=4 1=4 2=3\nFrobnicate f 1 1 in out\n", "",
         "ncnn cannot load parameter file"},
        {"truncated weights", convParam, convBin.substr(0, convBin.size() / 2), "ncnn cannot load weight file"},
        {"no weights", convParam, "", "ncnn cannot load weight file"},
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

std::string Writer(const std::function<void(mf::MnnModelWriter &)> &build) {
    mf::MnnModelWriter w;
    build(w);
    return w.Bytes();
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
