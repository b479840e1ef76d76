// MNN stand-in: forged and malformed models fail cleanly, at the interpreter
// or at the session, each with its fault logged; run under an address-space
// limit so that an attempt to allocate from a forged count shows as a crash.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>

#include "mnn_test_util.h"

#if defined(__SANITIZE_ADDRESS__)
// Set when GCC reports AddressSanitizer through __SANITIZE_ADDRESS__.
#define MNN_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// Set when Clang reports AddressSanitizer through __has_feature.
#define MNN_TEST_ASAN 1
#endif
#endif

namespace {

using model_fixtures::MnnConv;
using model_fixtures::MnnModelWriter;
namespace mm = vexa::mnn_model;

// Adds 1234.5 to every element of x. The same float also serves as the marker that WithConstLength
// looks for in the bytes.
std::string ValidModel() {
    MnnModelWriter w;
    w.Input("x", {1, 2, 4, 4});
    w.Const("k", {1}, {1234.5f});
    w.BinaryOp("add", "x", "k", "y", mm::BinaryOpOperation::ADD);
    return w.Bytes();
}

// A Convolution whose parameters `edit` adjusts, on a 1x2x4x4 input.
std::string ConvModel(const std::function<void(MnnConv&)>& edit) {
    MnnConv c;
    c.outputs = 2;
    c.kernelX = c.kernelY = 3;
    c.padX = c.padY = 1;
    // 2 outputs * 2 input channels * 3 * 3 kernel = 36 weights. "short weights" trims this to 35.
    c.weights.assign(2 * 2 * 9, 0.5f);
    // edit runs after the defaults, so each case changes one parameter of an otherwise valid
    // convolution.
    edit(c);
    MnnModelWriter w;
    w.Input("x", {1, 2, 4, 4});
    w.Convolution("conv", "x", "y", c);
    return w.Bytes();
}

// The valid model with the length of its constant's value vector replaced.
std::string WithConstLength(std::uint32_t length) {
    std::string bytes = ValidModel();
    const float marker = 1234.5f;
    // Looks for the float's bytes in the buffer. FlatBuffers stores a vector's element count in
    // the 4 bytes just before its data, and those 4 bytes are overwritten below.
    std::string needle(reinterpret_cast<const char*>(&marker), sizeof marker);
    const auto at = bytes.find(needle);
    // Returns an empty string when the marker is missing or has no room for a count before it.
    if (at == std::string::npos || at < 4) return {};
    std::memcpy(&bytes[at - 4], &length, 4);
    return bytes;
}

// Runs build on a fresh writer and returns the bytes, so that each case can describe its model
// inline.
std::string Writer(const std::function<void(MnnModelWriter&)>& build) {
    MnnModelWriter w;
    build(w);
    return w.Bytes();
}

struct ForgedCase {
    const char* label;
    // The whole buffer passed to createFromBuffer.
    std::string bytes;
    const char* fault;  // a part of the logged reason
};

class MnnForged : public ::testing::Test {
protected:
    // Runs once before the suite's tests, so the limit covers every case below.
    static void SetUpTestSuite() {
#ifndef MNN_TEST_ASAN  // the sanitizer reserves more address space than any limit
        // Both the soft and the hard limit are 4 << 30 bytes (4 GiB). A process cannot raise a
        // lowered hard limit again without privilege.
        rlimit limit{std::size_t{4} << 30, std::size_t{4} << 30};
        setrlimit(RLIMIT_AS, &limit);
#endif
    }
};

// Each malformed model must end with no session, refused either by createFromBuffer or by
// createSession. The log must hold the case's reason and the "<buffer>" prefix.
TEST_F(MnnForged, FailCleanly) {
    const std::vector<ForgedCase> cases = {
        {"empty", "", "<buffer>: empty"},
        {"three bytes", std::string("\x04\x00\x00", 3), "cannot hold a model"},
        {"truncated", ValidModel().substr(0, ValidModel().size() / 2), "verification failed"},
        {"root offset past the end", std::string("\xff\xff\xff\x7f", 4) + ValidModel().substr(4), "verification failed"},
        {"vector count 2^31-1", WithConstLength(0x7fffffffu), "verification failed"},
        {"vector count too small", WithConstLength(0), "constant holds 0 values for 1"},
        {"union mismatch", Writer([](MnnModelWriter& w) {
             w.Input("x", {1, 1, 2, 2});
             // Pool parameters attached to a Convolution op, so the parameter kind disagrees with
             // the op type.
             const auto pool = mm::CreatePool(w.Builder()).Union();
             w.RawOp(static_cast<int>(mm::OpType::Convolution), "conv", {w.Tensor("x")}, {w.Tensor("y")},
                     mm::OpParameter::Pool, pool);
         }),
         "op 'conv': parameters of kind 31 do not fit"},
        {"unknown op", Writer([](MnnModelWriter& w) {
             w.Input("x", {1, 1, 2, 2});
             // MatMul is a named op type that the loader refuses.
             w.Plain(mm::OpType::MatMul, "mm", {"x", "x"}, {"y"});
         }),
         "op 'mm' of type MatMul is not supported"},
        {"op type without a name", Writer([](MnnModelWriter& w) {
             w.Input("x", {1, 1, 2, 2});
             // A numeric type with no name, which the message shows as #4242.
             w.RawOp(4242, "odd", {w.Tensor("x")}, {w.Tensor("y")});
         }),
         "op 'odd' of type #4242 is not supported"},
        {"raster", Writer([](MnnModelWriter& w) {
             w.Input("x", {1, 1, 2, 2});
             w.Plain(mm::OpType::Raster, "r", {"x"}, {"y"});
         }),
         "of type Raster is not supported"},
        {"quantised weights", Writer([](MnnModelWriter& w) {
             w.Input("x", {1, 1, 2, 2});
             auto& b = w.Builder();
             // A Convolution2D that carries an IDSTQuan table.
             const auto common = mm::CreateConvolution2DCommon(b, 0, 0, 1, 1, 1, 1, 1, 1, mm::PadMode::CAFFE, 1, 1);
             const auto quan = mm::CreateIDSTQuan(b);
             const auto conv = mm::CreateConvolution2D(b, common, 0, 0, quan).Union();
             w.RawOp(static_cast<int>(mm::OpType::Convolution), "qconv", {w.Tensor("x")}, {w.Tensor("y")},
                     mm::OpParameter::Convolution2D, conv);
         }),
         "op 'qconv': quantised weights are not supported"},
        {"external weights", Writer([](MnnModelWriter& w) {
             w.Input("x", {1, 1, 2, 2});
             auto& b = w.Builder();
             const std::vector<std::int64_t> external = {0, 64};
             // A Blob with no inline values and an external field set.
             const auto blob = mm::CreateBlobDirect(b, nullptr, mm::MNN_DATA_FORMAT::NCHW, mm::DataType::DT_FLOAT,
                                                    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &external);
             w.RawOp(static_cast<int>(mm::OpType::Const), "ext", {}, {w.Tensor("k")}, mm::OpParameter::Blob,
                     blob.Union());
             w.BinaryOp("add", "x", "k", "y", mm::BinaryOpOperation::ADD);
         }),
         "op 'ext': external weights are not supported"},
        {"sub-graphs", [] {
             // Builds a Net by hand, without MnnModelWriter, to attach one empty sub-graph.
             flatbuffers::FlatBufferBuilder b;
             const std::vector<flatbuffers::Offset<mm::SubGraphProto>> graphs = {mm::CreateSubGraphProto(b)};
             const auto net = mm::CreateNetDirect(b, nullptr, nullptr, nullptr, 0, mm::NetSource::ONNX, nullptr, 0, 0,
                                                  &graphs);
             b.Finish(net);
             return std::string(reinterpret_cast<const char*>(b.GetBufferPointer()), b.GetSize());
         }(),
         "sub-graphs (control flow) are not supported"},
        {"reshape to 10^10 elements", Writer([](MnnModelWriter& w) {
             w.Input("x", {1, 1, 2, 2});
             // 100000 * 100000 = 10^10 elements.
             w.Reshape("big", "x", "y", {100000, 100000});
         }),
         "op 'big': reshape target is too large"},
        {"huge input", Writer([](MnnModelWriter& w) {
             // 1 * 65536 * 65536 * 64 = 2^38 values.
             w.Input("x", {1, 65536, 65536, 64});
             w.Plain(mm::OpType::ReLU, "r", {"x"}, {"y"});
         }),
         "input is too large"},
        {"blobs too large together", Writer([](MnnModelWriter& w) {
             // Each blob holds 64 * 1024 * 1024 = 67108864 values. x plus y0 to y3 make five, 5 *
             // 67108864 = 335544320, the total in the message.
             w.Input("x", {1, 64, 1024, 1024});
             for (int i = 0; i < 4; ++i) {
                 // Each ReLU reads the previous one's output, and the first reads x.
                 w.Plain(mm::OpType::ReLU, "r" + std::to_string(i), {i ? "y" + std::to_string(i - 1) : "x"},
                         {"y" + std::to_string(i)});
             }
         }),
         "the blobs would hold 335544320 values together"},
        {"short weights", ConvModel([](MnnConv& c) { c.weights.resize(c.weights.size() - 1); }),
         "op 'conv': weight count 35 does not fit"},
        {"kernel 0", ConvModel([](MnnConv& c) { c.kernelX = 0; }), "must be at least 1"},
        {"huge kernel", ConvModel([](MnnConv& c) { c.kernelX = 1 << 30; }), "too large"},
        {"group not dividing", ConvModel([](MnnConv& c) { c.group = 3; }), "group 3 does not divide"},
        {"bias count", ConvModel([](MnnConv& c) { c.bias = {1.0f}; }), "bias count does not match"},
        {"tensor index outside the list", Writer([](MnnModelWriter& w) {
             w.Input("x", {1, 1, 2, 2});
             // Index 99 lies outside the tensor list.
             w.RawOp(static_cast<int>(mm::OpType::ReLU), "r", {99}, {w.Tensor("y")});
         }),
         "op 'r' refers to a tensor outside the tensor list"},
        {"dangling input", Writer([](MnnModelWriter& w) {
             w.Input("x", {1, 1, 2, 2});
             w.Plain(mm::OpType::ReLU, "r", {"nobody"}, {"y"});
         }),
         "reads tensor 'nobody' before any op produces it"},
        {"cycle", Writer([](MnnModelWriter& w) {
             w.Input("x", {1, 1, 2, 2});
             // a reads t2, which only the later op b produces, so the loop surfaces as a read
             // before any producer.
             w.Eltwise("a", {"x", "t2"}, "t1", mm::EltwiseType::SUM);
             w.Plain(mm::OpType::ReLU, "b", {"t1"}, {"t2"});
         }),
         "reads tensor 't2' before any op produces it"},
        {"tensor produced twice", Writer([](MnnModelWriter& w) {
             w.Input("x", {1, 1, 2, 2});
             w.Plain(mm::OpType::ReLU, "a", {"x"}, {"y"});
             w.Plain(mm::OpType::Sigmoid, "b", {"x"}, {"y"});
         }),
         "tensor 'y' is produced twice"},
        {"unknown output name", Writer([](MnnModelWriter& w) {
             w.Input("x", {1, 1, 2, 2});
             w.Plain(mm::OpType::ReLU, "r", {"x"}, {"y"});
             w.Outputs({"z"});
         }),
         "output 'z' is not produced by any op"},
        {"integer constant as an output", Writer([](MnnModelWriter& w) {
             w.Input("x", {1, 1, 2, 2});
             w.ConstInt("k", {2}, {1, 2});
             w.Outputs({"k"});
         }),
         "output 'k' is an integer constant"},
        {"empty constant as an output", Writer([](MnnModelWriter& w) {
             w.Input("x", {1, 1, 2, 2});
             // An extent of 0 means the constant holds no values.
             w.Const("k", {1, 0, 2, 2}, {});
             w.Outputs({"k"});
         }),
         "output 'k' is an empty constant"},
        {"no input op", Writer([](MnnModelWriter& w) {
             // The graph starts from a constant and has no Input op.
             w.Const("k", {1}, {1.0f});
             w.Plain(mm::OpType::ReLU, "r", {"k"}, {"y"});
         }),
         "the model has no Input op"},
        {"permute order", Writer([](MnnModelWriter& w) {
             w.Input("x", {1, 1, 2, 2});
             // Axis 1 appears twice.
             w.Permute("p", "x", "y", {0, 1, 1, 3});
         }),
         "axis order is not a permutation"},
        {"slice axis beyond the rank", Writer([](MnnModelWriter& w) {
             w.Input("x", {1, 4, 2, 2});
             w.Slice("s", "x", {"a", "b"}, 262145, {2});
         }),
         "op 's': axis 262145 out of range (input rank 4)"},
        {"negative concat axis beyond the rank", Writer([](MnnModelWriter& w) {
             w.Input("x", {1, 4, 2, 2});
             w.WithAxis(mm::OpType::Concat, "c", {"x", "x"}, "y", -5);
         }),
         "op 'c': axis -5 out of range"},
        {"permute of another rank", Writer([](MnnModelWriter& w) {
             w.Input("x", {1, 4, 2, 2});
             // Three axes for a rank-4 input.
             w.Permute("p", "x", "y", {0, 2, 1});
         }),
         "axis order of another rank"},
        {"convolution of a flat input", Writer([](MnnModelWriter& w) {
             w.Input("x", {1, 4, 2, 2});
             // {1, -1} flattens 1 * 4 * 2 * 2 into {1, 16}, which is rank 2.
             w.Reshape("r", "x", "f", {1, -1});
             model_fixtures::MnnConv c;
             c.weights = {1.0f};
             w.Convolution("conv", "f", "y", c);
         }),
         "op 'conv': Convolution needs 4 dimensions (input rank 2)"},
        {"computed operands of different ranks", Writer([](MnnModelWriter& w) {
             w.Input("x", {1, 4, 2, 2});
             w.Input("z", {2, 2});
             w.BinaryOp("add", "x", "z", "y", mm::BinaryOpOperation::ADD);
         }),
         "op 'add': operands of ranks 4 and 2 need a computed operand broadcast"},
        {"slice sizes", Writer([](MnnModelWriter& w) {
             w.Input("x", {1, 4, 2, 2});
             // Part sizes {2, 0} include a zero.
             w.Slice("s", "x", {"a", "b"}, 1, {2, 0}, mm::NetSource::ONNX);
         }),
         "part sizes must be positive"},
        {"squeeze of an extent other than 1", Writer([](MnnModelWriter& w) {
             w.Input("x", {1, 4, 1, 2});
             // Axis 1 has extent 4, not 1.
             w.Squeeze(mm::OpType::Squeeze, "sq", "x", "y", {1});
         }),
         "shapes do not fit"},
        {"squeeze of a batch other than 1", Writer([](MnnModelWriter& w) {
             w.Input("x", {2, 4, 1, 2});
             // Axis 0 is the batch, here 2.
             w.Squeeze(mm::OpType::Squeeze, "sq", "x", "y", {0});
         }),
         "shapes do not fit"},
        {"squeeze beyond the rank", Writer([](MnnModelWriter& w) {
             w.Input("x", {1, 4, 1, 2});
             // Axis 4 is past the last axis of a rank-4 input.
             w.Squeeze(mm::OpType::Squeeze, "sq", "x", "y", {4});
         }),
         "op 'sq#0': axes out of range (input rank 4)"},
        {"slice points", Writer([](MnnModelWriter& w) {
             w.Input("x", {1, 4, 2, 2});
             // Two slice points for two outputs are refused as not matching.
             w.Slice("s", "x", {"a", "b"}, 1, {1, 2});
         }),
         "slice points do not match the outputs"},
        {"prelu slopes", Writer([](MnnModelWriter& w) {
             w.Input("x", {1, 2, 2, 2});
             const std::vector<float> slopes = {0.1f, 0.2f};
             // Declares 3 slopes but supplies 2.
             const auto prelu = mm::CreatePReluDirect(w.Builder(), 3, &slopes).Union();
             w.RawOp(static_cast<int>(mm::OpType::PReLU), "pr", {w.Tensor("x")}, {w.Tensor("y")},
                     mm::OpParameter::PRelu, prelu);
         }),
         "slope count does not match"},
        {"batch norm statistics", Writer([](MnnModelWriter& w) {
             w.Input("x", {1, 2, 2, 2});
             // The second statistics list holds one value for two channels.
             w.BatchNorm("bn", "x", "y", {1.0f, 1.0f}, {0.0f}, {1.0f, 1.0f}, {0.0f, 0.0f}, 0.001f);
         }),
         "statistics do not match the channels"},
        {"integer constant as data", Writer([](MnnModelWriter& w) {
             w.Input("x", {1, 1, 2, 2});
             w.ConstInt("k", {2}, {1, 2});
             w.Eltwise("e", {"x", "k"}, "y", mm::EltwiseType::SUM);
         }),
         "integer constant 'k' is used as data"},
        {"empty constant as data", Writer([](MnnModelWriter& w) {
             w.Input("x", {1, 1, 2, 2});
             w.Const("k", {1, 0, 2, 2}, {});
             w.WithAxis(mm::OpType::Concat, "c", {"x", "k"}, "y", 1);
         }),
         "empty constant 'k' is used as data"},
        {"shapes that do not concatenate", Writer([](MnnModelWriter& w) {
             w.Input("x", {1, 2, 3, 3});
             w.Input("z", {1, 2, 4, 4});
             w.WithAxis(mm::OpType::Concat, "cat", {"x", "z"}, "y", 1);
         }),
         "shapes do not fit"},
        {"inner product against its input", Writer([](MnnModelWriter& w) {
             w.Input("x", {1, 2, 3, 3});
             // Two rows of 17 weights against an input of 2 * 3 * 3 = 18 values.
             w.InnerProduct("fc", "x", "y", 2, std::vector<float>(2 * 17, 0.5f), {});
         }),
         "weights of layer 'y' do not fit its input of 18 values"},
        {"prelu against its input", Writer([](MnnModelWriter& w) {
             w.Input("x", {1, 3, 2, 2});
             // Two slopes for three channels; the message counts the input as 1 * 3 * 2 * 2 = 12
             // values.
             w.PReLU("pr", "x", "y", {0.1f, 0.2f});
         }),
         "weights of layer 'y' do not fit its input of 12 values"},
        {"scale against its input", Writer([](MnnModelWriter& w) {
             w.Input("x", {1, 3, 2, 2});
             // Four scale values against 3 channels.
             w.Scale("sc", "x", "y", {0.1f, 0.2f, 0.3f, 0.4f}, {});
         }),
         "op 'sc' has 4 values per channel, its input 3 channels"},
    };
    for (const auto& tc : cases) {
        mnn_test::LogCapture log;
        std::unique_ptr<MNN::Interpreter> interpreter(MNN::Interpreter::createFromBuffer(tc.bytes.data(), tc.bytes.size()));
        MNN::Session* session = nullptr;
        // A session is attempted only when the interpreter was created, so faults found at session
        // time are logged and checked too.
        if (interpreter) session = interpreter->createSession(MNN::ScheduleConfig());
        EXPECT_EQ(session, nullptr) << tc.label;
        // Printing the whole log on failure shows which reason was logged instead.
        EXPECT_NE(log.Text().find(tc.fault), std::string::npos) << tc.label << ": " << log.Text();
        EXPECT_NE(log.Text().find("error|MNN model <buffer>: "), std::string::npos) << tc.label << ": " << log.Text();
    }
}

TEST_F(MnnForged, FileRefusalNamesTheFile) {
    const auto path = (std::filesystem::temp_directory_path() / ("mnn_forged_" + std::to_string(::getpid()) + ".mnn")).string();
    {
        std::ofstream out(path, std::ios::binary);
        // The first 40 bytes of a valid model, too short to verify.
        const std::string bytes = ValidModel().substr(0, 40);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    mnn_test::LogCapture log;
    EXPECT_EQ(MNN::Interpreter::createFromFile(path.c_str()), nullptr);
    // Refusals from a file name the path instead of "<buffer>".
    EXPECT_NE(log.Text().find("MNN model " + path + ": not a valid MNN model"), std::string::npos) << log.Text();
    EXPECT_EQ(MNN::Interpreter::createFromFile((path + ".missing").c_str()), nullptr);
    // A missing file is refused as unreadable, not as an invalid model.
    EXPECT_NE(log.Text().find(path + ".missing: cannot be read"), std::string::npos) << log.Text();
    std::filesystem::remove(path);
}

// The valid model still loads and runs under the address-space limit.
TEST_F(MnnForged, ValidModelStillLoads) {
    const std::string bytes = ValidModel();
    mnn_test::Runner runner;
    ASSERT_TRUE(runner.Load(bytes));
    std::map<std::string, mnn_test::Blob> out;
    ASSERT_TRUE(runner.Run({{"x", std::vector<float>(32, 0.5f)}}, out));
    // 0.5 + 1234.5 = 1235 at the last of 1 * 2 * 4 * 4 = 32 values.
    EXPECT_FLOAT_EQ(out["y"].values[31], 1235.0f);
}

}  // namespace
