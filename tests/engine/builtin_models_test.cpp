// The built-in model images: this binary links its own component with two
// tiny models, so a missing model file whose path names "ptz" or "KeenSight"
// loads from memory.
#include "engine/builtin_models.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "engine/engine_backend.h"
#include "engine_test_util.h"

using namespace qelt::optiva;
using engine_test::LogCapture;

namespace {

off_t FileSize(const char *path) {
    struct stat info {};
    // A failed stat returns -1, which no linked image length can equal, so a missing fixture file
    // fails the comparison.
    return ::stat(path, &info) == 0 ? info.st_size : -1;
}

}  // namespace

TEST(BuiltinModels, ImagesAndLengthsAreLinkedIn) {
    const BuiltinModelImage ptz = BuiltinPtzModel();
    const BuiltinModelImage keenSight = BuiltinKeenSightModel();
    ASSERT_NE(ptz.data, nullptr);
    // The expected lengths come from the fixture files named by the VEXA_TINY_* macros, tying each
    // linked-in image to the file it was built from.
    EXPECT_EQ(static_cast<off_t>(ptz.length), FileSize(VEXA_TINY_PTZ_MODEL));
    EXPECT_EQ(static_cast<off_t>(keenSight.length), FileSize(VEXA_TINY_KEENSIGHT_MODEL));
    EXPECT_GT(ptz.length, 0u);
    EXPECT_NE(ptz.data, keenSight.data);
}

TEST(BuiltinModels, MissingFilesFallBackByPathWords) {
    struct FallbackCase {
        std::string path;
        int side;
        std::string output;
        std::string kind;
    };
    const FallbackCase cases[] = {
        {"/nonexistent/cam_ptz/KeenSight_face.mnn", 4, "ptz_out", "PTZ"},  // "ptz" is tested first
        {"/nonexistent/ptz.mnn", 4, "ptz_out", "PTZ"},
        {"/nonexistent/KeenSight_v3.mnn", 6, "keensight_out", "KeenSight"},
    };
    for (const FallbackCase &c : cases) {
        SCOPED_TRACE(c.path);
        LogCapture log;
        EngineBackend backend;
        ASSERT_TRUE(backend.CreateEngine(NeuralEngineType::automatic, "YoloX", c.path, {"in"}, {c.output}, c.side,
                                         c.side, 3, InputChannelOrder::rgb, 0));
        EXPECT_TRUE(log.Has("info|Model path " + c.path + " does not exist, use built-in " + c.kind + " model"));
        // Every pixel is (10, 20, 30); the pass-through model copies its input and null mean and
        // scale leave values raw, so each output plane holds one constant.
        const cv::Mat image(c.side, c.side, CV_8UC3, cv::Scalar(10, 20, 30));
        int32_t w = 0, h = 0;
        ASSERT_TRUE(backend.LoadInputFrame(image.data, TensorDesc("in", {3, uint32_t(c.side), uint32_t(c.side)}),
                                           FrameColorFormat::rgb, nullptr, nullptr, w, h));
        ASSERT_TRUE(backend.RunEngine());
        const float *out = backend.GetOutputBuffer(c.output, 0);
        ASSERT_NE(out, nullptr);
        const size_t plane = size_t(c.side) * c.side;
        EXPECT_FLOAT_EQ(out[0], 10.0f);
        EXPECT_FLOAT_EQ(out[plane], 20.0f);
        // 2*plane + plane - 1 is the last value of the third plane, e.g. 2*16 + 15 = 47 for the 4
        // x 4 model.
        EXPECT_FLOAT_EQ(out[2 * plane + plane - 1], 30.0f);
    }

    LogCapture log;
    EngineBackend capitals;
    // The word match is case-sensitive: "PTZ" in capitals gets no fallback, so the missing file
    // throws instead.
    EXPECT_THROW(capitals.CreateEngine(NeuralEngineType::automatic, "YoloX", "/nonexistent/PTZ.mnn", {"in"},
                                       {"ptz_out"}, 4, 4, 3, InputChannelOrder::rgb, 0),
                 std::invalid_argument);
    EXPECT_TRUE(log.Has("error|Model path /nonexistent/PTZ.mnn does not exist!"));
}
