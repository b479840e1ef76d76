// The ncnn stand-in's file reading and API: forged files fail cleanly with the
// layer or line named, blob names and outputs, extraction rules, Mat layout.
#include <sys/resource.h>

#include <fstream>

#include "ncnn_test_util.h"
#include "standin/ncnn_format.h"

namespace {

using model_fixtures::NcnnLayerOf;
using model_fixtures::NcnnModel;
using ncnn_test::Tensor;

// Tests how the ncnn format reader and ncnn::Net handle bad and good files. A table of hand-made
// param and bin files must each be refused by ParseParam or BuildGraph with an error that contains
// a given phrase. Loading the same files through ncnn::Net must fail and leave a network whose
// extractions fail. Other tests check that shape mismatches are caught at extraction, the order of
// input and output names, that extraction runs only the layers a blob needs, Mat channel step and
// pixel conversion, and that forged counts are refused under an address-space limit. Models come
// from the model_fixtures writers and are written into a temporary directory before loading.
NcnnModel Small() {
    NcnnModel m;
    m.layers.push_back(model_fixtures::NcnnInput("data", 4, 4, 2));
    m.layers.push_back(model_fixtures::NcnnConvolution("conv", "data", "conv", 3, 3, 1, 1, 1,
                                                       std::vector<float>(3 * 2 * 9, 0.1f), {0.f, 1.f, 2.f}));
    m.layers.push_back(NcnnLayerOf("ReLU", "relu", {"conv"}, {"out"}));
    return m;
}

// One forged case: name becomes the test name, param and bin are the file contents, and fault must
// appear in the error. An empty fault matches any error, because find of an empty string returns
// 0.
struct Forged {
    std::string name;
    std::string param;
    std::string bin;
    std::string fault;  // part of the refusal
};

// Appends each word's four bytes in host byte order. Bytes({0}) gives four zero bytes, and the
// weight cases put them before their raw floats as the storage tag word.
std::string Bytes(std::initializer_list<std::uint32_t> words) {
    std::string s;
    for (auto w : words) {
        s.append(reinterpret_cast<const char *>(&w), 4);
    }
    return s;
}

// Repeats the four bytes of v n times; FloatBytes(50) is 200 bytes.
std::string FloatBytes(size_t n, float v = 0.5f) {
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s.append(reinterpret_cast<const char *>(&v), 4);
    }
    return s;
}

// The header line a valid param file starts with; the "bad magic" case changes its last digit.
const std::string kHead = "7767517\n";

std::vector<Forged> ForgedFiles() {
    // The valid Small model as text and bytes; several cases truncate or combine these two.
    const std::string goodParam = model_fixtures::NcnnParamText(Small());
    const std::string goodBin = model_fixtures::NcnnBinBytes(Small());
    // Every hand-made layer list starts with this Input line (no bottoms, one top "data", 4x4x2).
    // The line after the header gives the layer count and then the blob count. For example, "2 2"
    // matches this Input plus one ReLU, so a failure in such a case comes only from the changed
    // token. The "cycle" case fails with "no earlier layer" because BinaryOp reads c before the
    // ReLU line produces it.
    const std::string input = "Input data 0 1 data 0=4 1=4 2=2\n";
    return {
        {"bad magic", "7767518\n3 3\n" + input, goodBin, "bad magic"},
        {"empty", "", "", "bad magic"},
        {"truncated param", goodParam.substr(0, goodParam.size() / 2), goodBin, ""},
        {"huge layer count", kHead + "2147483647 3\n" + input, "", "file ends"},
        {"huge blob count accepted but layers missing", kHead + "2 2147483647\n" + input, "", "file ends"},
        {"more layers than announced", kHead + "1 2\n" + input + "ReLU r 1 1 data out\n", "", "more layers"},
        {"more blobs than announced", kHead + "2 1\n" + input + "ReLU r 1 1 data out\n", "", "more blobs"},
        {"id 32", kHead + "2 2\n" + input + "ReLU r 1 1 data out 32=1\n", "", "out of range"},
        {"array id 32", kHead + "2 2\n" + input + "ReLU r 1 1 data out -23332=1,1\n", "", "out of range"},
        {"huge array", kHead + "2 2\n" + input + "ReLU r 1 1 data out -23300=2147483647,1\n", "", "announces"},
        {"malformed value", kHead + "2 2\n" + input + "ReLU r 1 1 data out 0=abc\n", "", "malformed"},
        {"unknown layer", kHead + "2 2\n" + input + "Deconvolution d 1 1 data out\n", "",
         "unknown layer type Deconvolution at line 4"},
        {"missing blob", kHead + "2 2\n" + input + "ReLU r 1 1 nowhere out\n", "", "no earlier layer"},
        {"cycle", kHead + "3 3\n" + input + "BinaryOp a 2 1 data b c\nReLU r 1 1 c b\n", "", "no earlier layer"},
        {"blob produced twice", kHead + "2 2\n" + input + "ReLU r 1 1 data data\n", "", "produced twice"},
        {"bottom count beyond line", kHead + "2 2\n" + input + "ReLU r 9 1 data out\n", "", "malformed layer header"},
        {"short weights", goodParam, goodBin.substr(0, goodBin.size() - 8), "end early"},
        {"no weights", goodParam, "", "storage tag"},
        {"bad tag", goodParam, Bytes({0x12345678}) + goodBin.substr(4), "0x12345678"},
        {"weight size not a kernel multiple", kHead + "2 2\n" + input + "Convolution c 1 1 data out 0=3 1=3 6=50\n",
         Bytes({0}) + FloatBytes(50), "does not fit"},
        {"stride 0", kHead + "2 2\n" + input + "Convolution c 1 1 data out 0=1 1=1 3=0 6=2\n",
         Bytes({0}) + FloatBytes(2), "at least 1"},
        {"group not dividing", kHead + "2 2\n" + input + "ConvolutionDepthWise c 1 1 data out 0=3 1=1 6=6 7=2\n",
         Bytes({0}) + FloatBytes(6), "group"},
        {"huge weight count", kHead + "2 2\n" + input + "InnerProduct f 1 1 data out 0=1 2=2147483647\n",
         Bytes({0}) + FloatBytes(4), "out of range"},
        {"huge reshape", kHead + "2 2\n" + input + "Reshape r 1 1 data out 0=100000 1=100000\n", "", "elements"},
        {"huge memory data", kHead + "1 1\nMemoryData m 0 1 m 0=65536 1=65536 2=65536\n", FloatBytes(4),
         "out of range"},
        {"pooling kernel 0", kHead + "2 2\n" + input + "Pooling p 1 1 data out 1=0\n", "", "at least 1"},
        {"huge kernel", kHead + "2 2\n" + input + "Convolution c 1 1 data out 0=2147483647 1=2147483647 6=2\n",
         Bytes({0}) + FloatBytes(2), "out of range"},
        {"huge slices", kHead + "2 3\n" + input + "Slice s 1 2 data a b -23300=2,2147483647,-233\n", "", "positive"},
        {"reserved character in a name", kHead + "2 2\n" + input + "ReLU r 1 1 data out#act\n", "", "contains '#'"},
        {"slice axis out of range", kHead + "2 3\n" + input + "Slice s 1 2 data a b -23300=2,1,-233 1=16753040\n", "",
         "axis out of range"},
        {"huge pooling pads", kHead + "2 2\n" + input + "Pooling p 1 1 data out 1=2 3=2147483647\n", "",
         "out of range"},
    };
}

class ForgedFileTest : public ::testing::TestWithParam<Forged> {};

TEST_P(ForgedFileTest, FailsCleanly) {
    const Forged &f = GetParam();
    ncnn_test::TempDir dir;
    {
        // The temporary ofstreams are destroyed at the end of this block, which flushes and closes
        // both files before load_param reads them.
        std::ofstream(dir.File("m.param"), std::ios::binary) << f.param;
        std::ofstream(dir.File("m.bin"), std::ios::binary) << f.bin;
    }
    // the reader refuses with the reason
    vexa::standin::ncnn_format::ParamFile file;
    std::string error;
    // The text is parsed first, and BuildGraph receives the bin as raw bytes only when parsing
    // succeeded. The expectations below therefore cover a refusal at either stage.
    bool ok = vexa::standin::ncnn_format::ParseParam(f.param, file, error);
    if (ok) {
        vexa::standin::Graph graph;
        std::map<std::string, std::string> aliases;
        ok = vexa::standin::ncnn_format::BuildGraph(file, reinterpret_cast<const unsigned char *>(f.bin.data()),
                                                    f.bin.size(), graph, aliases, error);
    }
    EXPECT_FALSE(ok);
    EXPECT_NE(error.find(f.fault), std::string::npos) << error;
    // the Net leaves an empty network whose extractions fail
    ncnn::Net net;
    // The && means load_model is not called once load_param has failed.
    const bool loaded =
        net.load_param(dir.File("m.param").c_str()) == 0 && net.load_model(dir.File("m.bin").c_str()) == 0;
    EXPECT_FALSE(loaded);
    ncnn::Extractor ex = net.create_extractor();
    ncnn::Mat in(4, 4, 2);
    in.fill(1.f);
    // The result of input is not checked, because a network that failed to load may not accept the
    // name. The check that matters is that extract fails.
    ex.input("data", in);
    ncnn::Mat out;
    EXPECT_NE(ex.extract("out", out), 0);
}

// gtest test names may contain only letters, digits and underscores, so every other character
// becomes '_'; for example, "id 32" becomes "id_32".
INSTANTIATE_TEST_SUITE_P(Table, ForgedFileTest, ::testing::ValuesIn(ForgedFiles()), [](const auto &info) {
    std::string name;
    for (char c : info.param.name) {
        name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    }
    return name;
});

TEST(RunTime, ShapeMismatchFailsTheExtraction) {
    ncnn_test::TempDir dir;
    ncnn::Net net;
    ASSERT_TRUE(ncnn_test::Load(net, Small(), dir));
    ncnn::Extractor ex = net.create_extractor();
    // The Input layer declares 2 channels; this Mat has 5.
    ncnn::Mat wrong(4, 4, 5);  // the convolution wants 2 channels
    wrong.fill(1.f);
    // Input accepts the Mat; the mismatch is reported only when extract runs the layers.
    ASSERT_EQ(ex.input("data", wrong), 0);
    ncnn::Mat out;
    EXPECT_NE(ex.extract("out", out), 0);
    EXPECT_TRUE(out.empty());
    // weights OpenCV would read by the input's extents: refused before the run
    struct Case {
        model_fixtures::NcnnLayer layer;
        int c;
    };
    // In each case the weight count does not match the input: InnerProduct has 2*8 = 16 weights
    // but the input has 4*4*2 = 32 values; PReLU and BatchNorm carry 2 values per blob for 3
    // channels.
    for (const Case &k :
         {Case{model_fixtures::NcnnInnerProduct("fc", "data", "out", 2, std::vector<float>(2 * 8, 1.f)), 2},
          Case{NcnnLayerOf("PReLU", "p", {"data"}, {"out"}, {"0=2"}, {{false, {0.1f, 0.2f}}}), 3},
          Case{NcnnLayerOf("BatchNorm", "b", {"data"}, {"out"}, {"0=2"},
                           {{false, {1, 1}}, {false, {0, 0}}, {false, {1, 1}}, {false, {0, 0}}}),
               3}}) {
        NcnnModel m;
        m.layers.push_back(model_fixtures::NcnnInput("data", 4, 4, k.c));
        m.layers.push_back(k.layer);
        ncnn::Net shortNet;
        // Loading succeeds, and the refusal comes from extract; out is shared across all cases and
        // is reused here.
        ASSERT_TRUE(ncnn_test::Load(shortNet, m, dir));
        ncnn::Extractor shortEx = shortNet.create_extractor();
        ncnn::Mat in(4, 4, k.c);
        in.fill(1.f);
        ASSERT_EQ(shortEx.input("data", in), 0);
        EXPECT_NE(shortEx.extract("out", out), 0) << k.layer.type;
    }
    // layers that expect planes, given a vector: refused by the shape check
    for (const auto &layer :
         {NcnnLayerOf("Permute", "p", {"data"}, {"out"}, {"0=1"}),
          NcnnLayerOf("Slice", "s", {"data"}, {"out", "rest"}, {"-23300=2,1,-233", "1=2"}),
          NcnnLayerOf("Padding", "p", {"data"}, {"out"}, {"0=1"}), NcnnLayerOf("Crop", "c", {"data"}, {"out"}, {"0=1"}),
          NcnnLayerOf("Interp", "i", {"data"}, {"out"}, {"0=1", "1=2.0", "2=2.0"}),
          NcnnLayerOf("Pooling", "p", {"data"}, {"out"}, {"0=0", "1=2", "2=2", "5=1"}),
          NcnnLayerOf("Pooling", "p", {"data"}, {"out"}, {"0=0", "1=2", "2=2", "5=0"}),
          model_fixtures::NcnnConvolution("c", "data", "out", 1, 1, 1, 0, 1, {1.f})}) {
        NcnnModel m;
        // The declared input is 4 wide, 1 high and 1 channel, and the Mat(4) fed below is
        // one-dimensional. Each listed layer (both Pooling pad modes, and a 1x1 convolution) must
        // refuse it at extraction.
        m.layers.push_back(model_fixtures::NcnnInput("data", 4, 1, 1));
        m.layers.push_back(layer);
        ncnn::Net vectorNet;
        ASSERT_TRUE(ncnn_test::Load(vectorNet, m, dir));
        ncnn::Extractor vectorEx = vectorNet.create_extractor();
        ncnn::Mat vec(4);
        vec.fill(1.f);
        ASSERT_EQ(vectorEx.input("data", vec), 0);
        EXPECT_NE(vectorEx.extract("out", out), 0) << layer.type;
    }
    // a blob that would be over the cap is refused before anything is allocated
    NcnnModel big;
    big.layers.push_back(model_fixtures::NcnnInput("data", 4, 4, 1));
    // Nearest resize to 60000 x 60000 would be 3.6e9 floats, about 14.4 GB for one channel.
    big.layers.push_back(NcnnLayerOf("Interp", "i", {"data"}, {"out"}, {"0=1", "3=60000", "4=60000"}));
    ncnn::Net bigNet;
    ASSERT_TRUE(ncnn_test::Load(bigNet, big, dir));
    ncnn::Extractor bigEx = bigNet.create_extractor();
    ncnn::Mat small(4, 4, 1);
    small.fill(1.f);
    // The result of input is not checked; only the refused extract is asserted.
    bigEx.input("data", small);
    EXPECT_NE(bigEx.extract("out", out), 0);
}

TEST(Api, NamesOutputsAndExtraction) {
    NcnnModel m;
    m.layers.push_back(model_fixtures::NcnnInput("a", 3, 1, 1));
    m.layers.push_back(model_fixtures::NcnnInput("b", 3, 1, 1));
    m.layers.push_back(NcnnLayerOf("Split", "split", {"a"}, {"a0", "a1"}));
    m.layers.push_back(NcnnLayerOf("ReLU", "ra", {"a0"}, {"only_a"}));
    // Blobs in order: a, b, a0, a1, only_a, a_plus_b. The outputs checked below are the two blobs
    // that no layer reads, listed in the order of the layers that produce them.
    m.layers.push_back(NcnnLayerOf("BinaryOp", "sum", {"a1", "b"}, {"a_plus_b"}, {"0=0"}));
    ncnn_test::TempDir dir;
    ncnn::Net net;
    ASSERT_TRUE(ncnn_test::Load(net, m, dir));
    ASSERT_EQ(net.input_names().size(), 2u);
    EXPECT_STREQ(net.input_names()[0], "a");
    EXPECT_STREQ(net.input_names()[1], "b");
    ASSERT_EQ(net.output_names().size(), 2u);
    EXPECT_STREQ(net.output_names()[0], "only_a");
    EXPECT_STREQ(net.output_names()[1], "a_plus_b");
    ASSERT_EQ(net.blobs().size(), 6u);
    EXPECT_EQ(net.blobs()[2].name, "a0");
    // producer is a layer index; Split is the third layer, so a0 comes from layer 2.
    EXPECT_EQ(net.blobs()[2].producer, 2);

    Tensor a = Tensor::Vec(3);
    a.v = {-1.f, 2.f, -3.f};
    ncnn::Extractor ex = net.create_extractor();
    // A name that no Input layer declares is refused.
    EXPECT_NE(ex.input("nope", ncnn_test::ToMat(a)), 0);
    ASSERT_EQ(ex.input("a", ncnn_test::ToMat(a)), 0);
    ncnn::Mat out;
    // only what the blob needs runs: "b" is not given and not needed
    ASSERT_EQ(ex.extract("only_a", out), 0);
    EXPECT_EQ(out.dims, 1);
    EXPECT_EQ(out.w, 3);
    // ReLU of {-1, 2, -3} is {0, 2, 0}.
    EXPECT_FLOAT_EQ(out[1], 2.f);
    // This fails because b has not been given yet. The same extractor keeps the input "a" for the
    // later calls.
    EXPECT_NE(ex.extract("a_plus_b", out), 0);
    EXPECT_NE(ex.extract("no_such_blob", out), 0);
    ASSERT_EQ(ex.input("b", ncnn_test::ToMat(a)), 0);
    ASSERT_EQ(ex.extract("a_plus_b", out), 0);
    // a1 is a copy of a, and b was given the same values, so element 2 is -3 + -3 = -6.
    EXPECT_FLOAT_EQ(out[2], -6.f);
}

TEST(Api, MissingParamLeavesNoNetwork) {
    ncnn::Net net;
    EXPECT_NE(net.load_param("/nonexistent/model.param"), 0);
    // load_model also fails after load_param has failed, and no input names remain.
    EXPECT_NE(net.load_model("/nonexistent/model.bin"), 0);
    EXPECT_TRUE(net.input_names().empty());
    ncnn::Mat out;
    EXPECT_NE(net.create_extractor().extract("out", out), 0);
}

TEST(Mat, ChannelStepAndPixels) {
    struct Case {
        int w, h;
        size_t cstep;
    };
    // The expected cstep is w*h rounded up to a multiple of 4 floats: 100 stays 100, 25 becomes
    // 28, 1 becomes 4, and 12 stays 12.
    for (const Case &k : {Case{10, 10, 100}, Case{5, 5, 28}, Case{1, 1, 4}, Case{3, 4, 12}}) {
        ncnn::Mat m(k.w, k.h, 3);
        EXPECT_EQ(m.cstep, k.cstep);
        // Channels are cstep floats apart, so channel 1 starts cstep floats after data.
        EXPECT_EQ(static_cast<float *>(m.channel(1).data), static_cast<float *>(m.data) + k.cstep);
        std::vector<float> external(k.cstep * 3);
        // The constructor that takes a pointer wraps the given buffer with the same step, so the
        // buffer holds cstep * 3 floats.
        ncnn::Mat view(k.w, k.h, 3, external.data());
        EXPECT_EQ(view.cstep, k.cstep);
        EXPECT_EQ(view.data, external.data());
    }
    // 2^20 * 2^20 * 2^10 is 2^50 elements.
    EXPECT_TRUE(ncnn::Mat(1 << 20, 1 << 20, 1 << 10).empty());  // beyond any allocation: left empty
    EXPECT_TRUE(ncnn::Mat(0, 4, 4).empty());
    const unsigned char pixels[] = {10, 20, 30, 40, 50, 60};  // two RGB pixels
    // Two pixels, one row. With PIXEL_RGB, channel 0 holds R = {10, 40} and channel 2 holds B =
    // {30, 60}. With PIXEL_RGB2BGR, channel 0 takes B, so it starts at 30.
    ncnn::Mat rgb = ncnn::Mat::from_pixels(pixels, ncnn::Mat::PIXEL_RGB, 2, 1);
    ncnn::Mat bgr = ncnn::Mat::from_pixels(pixels, ncnn::Mat::PIXEL_RGB2BGR, 2, 1);
    ASSERT_EQ(rgb.c, 3);
    EXPECT_FLOAT_EQ(rgb.channel(0)[0], 10.f);
    EXPECT_FLOAT_EQ(rgb.channel(2)[1], 60.f);
    EXPECT_FLOAT_EQ(bgr.channel(0)[0], 30.f);
    EXPECT_FLOAT_EQ(bgr.channel(1)[0], 20.f);
    EXPECT_FLOAT_EQ(bgr.channel(2)[0], 10.f);

    // Each step is per channel, and a null pointer skips that step. For example, channel 1, pixel
    // 1 is 50, which becomes (50 - 20) * 2 = 60 with both steps.
    const float mean[3] = {10.f, 20.f, 30.f}, scale[3] = {0.5f, 2.f, 1.f};
    ncnn::Mat both = rgb.clone(), meanOnly = rgb.clone(), scaleOnly = rgb.clone();
    both.substract_mean_normalize(mean, scale);
    meanOnly.substract_mean_normalize(mean, nullptr);
    scaleOnly.substract_mean_normalize(nullptr, scale);
    EXPECT_FLOAT_EQ(both.channel(1)[1], (50.f - 20.f) * 2.f);
    EXPECT_FLOAT_EQ(meanOnly.channel(2)[1], 60.f - 30.f);
    // Channel 0, pixel 1 is R = 40, and scaling alone gives 40 * 0.5 = 20.
    EXPECT_FLOAT_EQ(scaleOnly.channel(0)[1], 40.f * 0.5f);
}

// A forged file under a small address-space limit: the reader must not try to
// allocate what the counts announce.
TEST(Limits, ForgedCountsUnderAMemoryLimit) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer reserves more address space than the limit";
#endif
    rlimit old{};
    ASSERT_EQ(getrlimit(RLIMIT_AS, &old), 0);
    rlimit tight = old;
    // 2 << 30 is 2 GiB. The new soft limit is capped at the hard limit, because setrlimit refuses
    // a soft limit above it.
    tight.rlim_cur = std::min<rlim_t>(old.rlim_max, rlim_t{2} << 30);
    // Only the soft limit changes, so the restore at the end can raise it again.
    ASSERT_EQ(setrlimit(RLIMIT_AS, &tight), 0);
    for (const Forged &f : ForgedFiles()) {
        vexa::standin::ncnn_format::ParamFile file;
        std::string error;
        // Only files that parse reach BuildGraph here; cases refused while parsing are already
        // covered by the table test.
        if (vexa::standin::ncnn_format::ParseParam(f.param, file, error)) {
            vexa::standin::Graph graph;
            std::map<std::string, std::string> aliases;
            EXPECT_FALSE(vexa::standin::ncnn_format::BuildGraph(
                file, reinterpret_cast<const unsigned char *>(f.bin.data()), f.bin.size(), graph, aliases, error))
                << f.name;
        }
    }
    // The loop uses only EXPECT, so this restore runs whenever setrlimit succeeded.
    setrlimit(RLIMIT_AS, &old);
}

}  // namespace

namespace {

// Converted models name blobs after their source graph: dots, slashes, colons.
TEST(Api, BlobNamesAsConvertersWriteThem) {
    // Blob names contain dots, colons and slashes, or are a plain number.
    for (const std::string name : {"output.1", "onnx::Conv_12", "model/stage.0/relu:0", "255"}) {
        NcnnModel m;
        m.layers.push_back(model_fixtures::NcnnInput("in.0", 2, 1, 1));
        m.layers.push_back(NcnnLayerOf("ReLU", "relu.1", {"in.0"}, {name}));
        // The second blob's name starts with the first one's, so a lookup that matched by prefix
        // would return the wrong blob.
        m.layers.push_back(NcnnLayerOf("Sigmoid", "sig", {name}, {name + ".out"}));
        ncnn_test::TempDir dir;
        ncnn::Net net;
        ASSERT_TRUE(ncnn_test::Load(net, m, dir)) << name;
        Tensor in = Tensor::Vec(2);
        in.v = {-1.f, 3.f};
        ncnn::Extractor ex = net.create_extractor();
        ASSERT_EQ(ex.input("in.0", ncnn_test::ToMat(in)), 0);
        ncnn::Mat out;
        ASSERT_EQ(ex.extract(name.c_str(), out), 0) << name;
        EXPECT_FLOAT_EQ(out[1], 3.f);
        ASSERT_EQ(ex.extract((name + ".out").c_str(), out), 0) << name;
        // The ReLU turns -1 into 0, and the sigmoid of 0 is 0.5.
        EXPECT_FLOAT_EQ(out[0], 0.5f);
    }
}

}  // namespace

namespace {

// A fault in one output's branch leaves the other outputs computable.
TEST(RunTime, BrokenSideBranchDoesNotStopAGoodOutput) {
    NcnnModel m;
    m.layers.push_back(model_fixtures::NcnnInput("data", 4, 1, 1));
    m.layers.push_back(NcnnLayerOf("Split", "split", {"data"}, {"a", "b"}));
    m.layers.push_back(NcnnLayerOf("ReLU", "good", {"a"}, {"good"}));
    // InnerProduct has 2 * 3 = 6 weights, but b holds 4 values, so only this branch fails.
    m.layers.push_back(model_fixtures::NcnnInnerProduct("bad", "b", "bad", 2, std::vector<float>(2 * 3, 1.f)));
    ncnn_test::TempDir dir;
    ncnn::Net net;
    ASSERT_TRUE(ncnn_test::Load(net, m, dir));
    Tensor in = Tensor::Vec(4);
    in.v = {-1.f, 1.f, 2.f, 3.f};
    // The second run uses a fresh extractor on the same Net, which checks that the earlier failure
    // left the Net usable.
    for (int run = 0; run < 2; ++run) {
        ncnn::Extractor ex = net.create_extractor();
        ASSERT_EQ(ex.input("data", ncnn_test::ToMat(in)), 0);
        ncnn::Mat out;
        EXPECT_NE(ex.extract("bad", out), 0);
        ASSERT_EQ(ex.extract("good", out), 0);
        // ReLU of {-1, 1, 2, 3} is {0, 1, 2, 3}.
        EXPECT_FLOAT_EQ(out[0], 0.f);
        EXPECT_FLOAT_EQ(out[3], 3.f);
    }
}

}  // namespace

namespace {

// Decoders read constant outputs beside the network's real ones.
TEST(Api, ConstantOutputWithoutAndWithTheInput) {
    NcnnModel m;
    m.layers.push_back(model_fixtures::NcnnInput("data", 2, 1, 1));
    m.layers.push_back(
        NcnnLayerOf("MemoryData", "anchors", {}, {"anchors"}, {"0=3", "1=2"}, {{false, {1, 2, 3, 4, 5, 6}}}));
    m.layers.push_back(NcnnLayerOf("ReLU", "relu", {"data"}, {"out"}));
    ncnn_test::TempDir dir;
    ncnn::Net net;
    ASSERT_TRUE(ncnn_test::Load(net, m, dir));
    for (bool given : {false, true}) {
        ncnn::Extractor ex = net.create_extractor();
        if (given) {
            Tensor in = Tensor::Vec(2);
            in.v = {-1.f, 1.f};
            ASSERT_EQ(ex.input("data", ncnn_test::ToMat(in)), 0);
        }
        ncnn::Mat anchors;
        ASSERT_EQ(ex.extract("anchors", anchors), 0) << given;
        EXPECT_EQ(anchors.dims, 2);
        EXPECT_EQ(anchors.w, 3);
        EXPECT_EQ(anchors.h, 2);
        EXPECT_FLOAT_EQ(anchors.row(1)[2], 6.f);
        ncnn::Mat out;
        // The ReLU output succeeds exactly when the input was given, while the constant extracts
        // either way.
        EXPECT_EQ(ex.extract("out", out) == 0, given);
    }
    // a network of constants beside an input nothing reads
    NcnnModel constants;
    // Nothing reads "data"; both outputs come only from MemoryData layers, which have no bottoms.
    constants.layers.push_back(model_fixtures::NcnnInput("data", 2, 1, 1));
    constants.layers.push_back(NcnnLayerOf("MemoryData", "a", {}, {"a"}, {"0=2"}, {{false, {7, 8}}}));
    constants.layers.push_back(NcnnLayerOf("MemoryData", "b", {}, {"b"}, {"0=1"}, {{false, {9}}}));
    ncnn::Net constNet;
    ASSERT_TRUE(ncnn_test::Load(constNet, constants, dir));
    ncnn::Extractor ex = constNet.create_extractor();
    Tensor in = Tensor::Vec(2);
    ASSERT_EQ(ex.input("data", ncnn_test::ToMat(in)), 0);
    ncnn::Mat a, b;
    ASSERT_EQ(ex.extract("a", a), 0);
    ASSERT_EQ(ex.extract("b", b), 0);
    EXPECT_FLOAT_EQ(a[1], 8.f);
    EXPECT_FLOAT_EQ(b[0], 9.f);
}

}  // namespace
