// The fisheye dewarper's settings: construction values, Init's lens values
// and tables, and the mount name tables.
#include <gtest/gtest.h>

#include <cmath>

#include "qelt/calib/eptz_dewarp.h"

namespace {

using namespace qelt::optiva;

// Each of the four names must map to its mount and back in both tables. The size checks above the
// loop make sure neither table holds any extra entry.
TEST(EPTZDewarp, MountNamesBothWays) {
    const std::pair<const char *, EPTZMount> rows[] = {
        {"none", EPTZMount::none}, {"ceiling", EPTZMount::ceiling}, {"wall", EPTZMount::wall}, {"desk", EPTZMount::desk}};
    ASSERT_EQ(s_StringToEPTZMount.size(), 4u);
    ASSERT_EQ(s_EPTZMountToString.size(), 4u);
    for (const auto &row : rows) {
        EXPECT_EQ(s_StringToEPTZMount.at(row.first), row.second);
        EXPECT_EQ(s_EPTZMountToString.at(row.second), row.first);
    }
    EXPECT_EQ(static_cast<int>(s_StringToEPTZMount.at("none")), 0);
    // Lookup is case-sensitive, so the capitalised "Ceiling" is absent. The "none" mount is
    // enumerator value 0.
    EXPECT_EQ(s_StringToEPTZMount.count("Ceiling"), 0u);
}

// Before Init, the dewarper has the ceiling mount, zero for every lens and view value, an empty
// crop rectangle and no tables.
TEST(EPTZDewarp, ConstructionValues) {
    const EPTZDewarp d;
    EXPECT_EQ(d.mount, EPTZMount::ceiling);
    EXPECT_EQ(d.centerX, 0);
    EXPECT_EQ(d.centerY, 0);
    EXPECT_EQ(d.radius, 0);
    EXPECT_EQ(d.outWidth, 0);
    EXPECT_EQ(d.outHeight, 0);
    EXPECT_EQ(d.fov, 0.0f);
    EXPECT_EQ(d.focal, 0.0f);
    EXPECT_EQ(d.cropRect, cv::Rect());
    EXPECT_TRUE(d.mapX.empty());
    EXPECT_TRUE(d.mapY.empty());
    EXPECT_TRUE(d.invalidMask.empty());
}

TEST(EPTZDewarp, InitStoresTheLensAndZeroedTables) {
    EPTZDewarp d;
    // Init's arguments, in order, are centre x, centre y, radius, field of view in degrees, mount,
    // output width and output height. It returns 0 here.
    EXPECT_EQ(d.Init(960, 540, 500, 175, EPTZMount::wall, 112, 96), 0);
    EXPECT_EQ(d.centerX, 960);
    EXPECT_EQ(d.centerY, 540);
    EXPECT_EQ(d.radius, 500);
    EXPECT_EQ(d.mount, EPTZMount::wall);
    EXPECT_EQ(d.outWidth, 112);
    EXPECT_EQ(d.outHeight, 96);
    // The field of view is kept in radians: 175 × π / 180 ≈ 3.054.
    const float fov = static_cast<float>(175 * 3.141592653589793 / 180.0);
    EXPECT_FLOAT_EQ(d.fov, fov);
    // focal = radius / (2·tan(fov/4)). For 175°, fov/4 ≈ 0.764 and tan ≈ 0.957, so 500 / 1.914 ≈
    // 261.
    EXPECT_FLOAT_EQ(d.focal, 500.0f / (2.0f * std::tan(fov * 0.25f)));
    // All three tables are outHeight rows by outWidth columns (96 × 112) and start all zero.
    for (const cv::Mat *m : {&d.mapX, &d.mapY, &d.invalidMask}) {
        EXPECT_EQ(m->rows, 96);
        EXPECT_EQ(m->cols, 112);
        EXPECT_EQ(cv::countNonZero(*m), 0);
    }
    EXPECT_EQ(d.mapX.type(), CV_32F);
    EXPECT_EQ(d.mapY.type(), CV_32F);
    EXPECT_EQ(d.invalidMask.type(), CV_8U);

    // Init again replaces every setting and the tables.
    d.mapX.setTo(7.0f);
    // mapX was filled with 7 just before, so a zero count shows the table is made afresh. At 180°,
    // fov/4 = π/4 and tan = 1, so focal = 90 / 2 = 45.
    EXPECT_EQ(d.Init(100, 100, 90, 180, EPTZMount::desk, 64, 64), 0);
    EXPECT_EQ(d.mapX.size(), cv::Size(64, 64));
    EXPECT_EQ(cv::countNonZero(d.mapX), 0);
    EXPECT_FLOAT_EQ(d.focal, 90.0f / (2.0f * std::tan(static_cast<float>(3.141592653589793) * 0.25f)));

    // A negative view size makes empty tables rather than an OpenCV assertion.
    EXPECT_EQ(d.Init(0, 0, 10, 175, EPTZMount::ceiling, -4, 8), 0);
    // Init still returns 0 for the negative width, and mapX no longer keeps the 64 × 64 table from
    // the previous call.
    EXPECT_TRUE(d.mapX.empty());
}

}  // namespace
