// TensorDesc: layout chosen by the number of dims, fields and count, the
// refused shapes with their log lines, and GetDims in each layout.
#include "engine/tensor_desc.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "engine_test_util.h"

using namespace qelt::optiva;

namespace {

// One row of the construction table: the dims handed to the constructor, the layout it should
// pick, and the n, c, h, w, l fields and element count it should leave.
struct DescCase {
    std::vector<uint32_t> dims;
    uint8_t layout;
    uint32_t n, c, h, w, l, count;
};

}  // namespace

// The rank alone picks the layout, and fields the layout does not use stay 1. The count is the
// product of every dim, e.g. 3 * 112 * 112 = 37632. Five dims {6, 2, 4, 5, 3} read as L, N, H, W,
// C, so l = 6, n = 2, h = 4, w = 5, c = 3 and count = 720.
TEST(TensorDesc, ConstructionByDimensionCount) {
    const DescCase cases[] = {
        {{7}, kLayoutC, 1, 7, 1, 1, 1, 7},
        {{2, 9}, kLayoutNC, 2, 9, 1, 1, 1, 18},
        {{3, 112, 112}, kLayoutCHW, 1, 3, 112, 112, 1, 37632},
        {{2, 3, 4, 5}, kLayoutBCHW, 2, 3, 4, 5, 1, 120},
        {{6, 2, 4, 5, 3}, kLayoutLNHWC, 2, 3, 4, 5, 6, 720},
    };
    for (const DescCase &c : cases) {
        const TensorDesc d("t", c.dims);
        // Tags any failing expectation with the rank, since the rows differ only in their data.
        SCOPED_TRACE(c.dims.size());
        EXPECT_EQ(d.name, "t");
        EXPECT_EQ(d.nDim, c.dims.size());
        EXPECT_EQ(d.layout, c.layout);
        EXPECT_EQ(d.n, c.n);
        EXPECT_EQ(d.c, c.c);
        EXPECT_EQ(d.h, c.h);
        EXPECT_EQ(d.w, c.w);
        EXPECT_EQ(d.l, c.l);
        EXPECT_EQ(d.count, c.count);
    }
}

// Once a layout is set, Init reads the dims in that layout's order instead of choosing one from
// the rank. Three dims under HWC land as h, w, c, and GetDims gives them back in the same order.
TEST(TensorDesc, InitFollowsAPresetLayout) {
    TensorDesc d("t", {1, 2, 3});
    d.layout = kLayoutHWC;
    d.Init({4, 5, 3});
    EXPECT_EQ(d.h, 4u);
    EXPECT_EQ(d.w, 5u);
    EXPECT_EQ(d.c, 3u);
    EXPECT_EQ(GetDims(d), (std::vector<uint32_t>{4, 5, 3}));

    d.layout = kLayoutBHWC;
    d.Init({2, 4, 5, 3});
    EXPECT_EQ(d.n, 2u);
    EXPECT_EQ(d.c, 3u);
    EXPECT_EQ(GetDims(d), (std::vector<uint32_t>{2, 4, 5, 3}));
}

// Every refused shape throws runtime_error with "Assertion error." and logs its own lines.
// UINT32_MAX * 2 * 1 stands for a product that does not fit in 32 bits.
TEST(TensorDesc, RefusedShapesLogAndThrow) {
    struct Refusal {
        std::vector<uint32_t> dims;
        std::vector<std::string> lines;
    };
    const Refusal cases[] = {
        {{}, {"error|Invalid dimension", "error|Empty dimension is not valid"}},
        {{1, 2, 3, 4, 5, 6}, {"error|Invalid dimension", "error|Assigned nDim 6 > 5"}},
        {{UINT32_MAX, 2, 1}, {"error|Element count of tensor t exceeds 32 bits"}},
    };
    for (const Refusal &c : cases) {
        // Created per case so that each case checks only the lines its own construction logged.
        engine_test::LogCapture log;
        try {
            TensorDesc d("t", c.dims);
            // Reached only when the constructor returns instead of throwing.
            FAIL() << "no exception for " << c.dims.size() << " dims";
        } catch (const std::runtime_error &e) {
            EXPECT_STREQ(e.what(), "Assertion error.");
        }
        for (const std::string &line : c.lines) {
            EXPECT_TRUE(log.Has(line)) << log.Text();
        }
    }
}

// A preset layout of another rank is handled two ways. One dim under NC throws, while three or
// four dims are only logged, leaving c and count at 1 and GetDims empty.
TEST(TensorDesc, LayoutThatDoesNotFitTheDims) {
    engine_test::LogCapture log;
    TensorDesc d("t", {3, 4, 5});
    d.layout = kLayoutNC;
    EXPECT_THROW(d.Init({3}), std::runtime_error);
    EXPECT_TRUE(log.Has("nDim = 1, shape should be C"));
    d.Init({3, 4, 5});  // 3 dims with layout NC: logged, fields stay 1
    EXPECT_TRUE(log.Has("error|nDim = 3, shape should be CHW, HWC"));
    EXPECT_EQ(d.c, 1u);
    EXPECT_EQ(d.count, 1u);
    EXPECT_TRUE(GetDims(d).empty());
    d.Init({1, 2, 3, 4});
    EXPECT_TRUE(log.Has("error|nDim = 4, shape should be BCHW, BHWC"));
    EXPECT_TRUE(GetDims(d).empty());
}

// GetDims throws "Not implemented yet." for ranks 1 and 2. Rank 5 under LNHWC round-trips, but the
// same desc with its layout switched to BCHW throws.
TEST(TensorDesc, GetDimsOutsideThreeToFiveIsNotImplemented) {
    engine_test::LogCapture log;
    for (const std::vector<uint32_t> &dims : {std::vector<uint32_t>{4}, std::vector<uint32_t>{2, 4}}) {
        const TensorDesc d("t", dims);
        try {
            GetDims(d);
            FAIL();
        } catch (const std::runtime_error &e) {
            EXPECT_STREQ(e.what(), "Not implemented yet.");
        }
    }
    // Checked once after the loop, because a single capture spans both ranks.
    EXPECT_TRUE(log.Has("info|GetDims: Not implemented yet."));
    TensorDesc five("t", {1, 2, 3, 4, 5});
    EXPECT_EQ(GetDims(five), (std::vector<uint32_t>{1, 2, 3, 4, 5}));
    five.layout = kLayoutBCHW;
    EXPECT_THROW(GetDims(five), std::runtime_error);
}
