// The fisheye dewarper's views: maps against the lens formulas, the largest
// valid rectangle, zoom search bounds, where views point, and crops.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <stdexcept>

#include "log_capture.h"
#include "qelt/calib/eptz_dewarp.h"

namespace {

using namespace qelt::optiva;

constexpr double kPi = 3.141592653589793;

// The view ray and stereographic projection written with the trigonometry of
// the lens model, in double precision: what the maps must reproduce.
cv::Point2d ReferenceOffset(const EPTZDewarp &d, int column, int row, double pan, double tilt, double zoom) {
    // Pan and tilt arrive in degrees; zoom is converted inside the tangent below.
    const double p = pan * kPi / 180, t = tilt * kPi / 180;
    // s is the step on the image plane per output pixel at unit distance: half the output height
    // spans tan(zoom), so zoom is the half-angle of the vertical field; with zoom 45 and 112 rows,
    // s = 2/112 and the top row lies at v = 1.
    const double s = 2 * std::tan(zoom * kPi / 180) / d.outHeight;
    const bool flip = d.mount == EPTZMount::wall || d.mount == EPTZMount::desk;
    // Wall and desk views mirror the columns and keep the sign of the row offset; the other mounts
    // keep the columns and negate the row offset.
    const double sx = flip ? -1 : 1, sy = flip ? 1 : -1;
    const double v = (d.outHeight / 2 - row) * sy * s;
    // The ray (u, 1, v) is turned by the tilt in the forward-up plane, giving w0 and rz, then by
    // the pan about the up axis, giving rx and ry; rotations keep its length, so norm comes from
    // the unrotated ray.
    const double w0 = std::cos(t) - std::sin(t) * v;
    const double rz = v * std::cos(t) + std::sin(t);
    const double u = (d.outWidth / 2 - column) * sx * s;
    const double rx = std::cos(p) * w0 - u * std::sin(p);
    const double ry = std::cos(p) * u + w0 * std::sin(p);
    const double norm = std::sqrt(u * u + 1 + v * v);
    double phi, theta;
    // A wall lens looks along x, so its angles are measured from rx; the other mounts measure them
    // from rz.
    if (d.mount == EPTZMount::wall) {
        phi = std::atan2(rz, ry);
        theta = std::acos(rx / norm);
    } else {
        phi = std::atan2(ry, rx);
        theta = std::acos(rz / norm);
    }
    // Stereographic radius 2·f·tan(θ/2): a ray 80 degrees off the axis lands 2·f·tan 40° from the
    // centre, the radius the rim test expects.
    const double r = std::tan(theta * 0.5) * 2 * d.focal;
    // Image rows grow downward, so the y offset is negated.
    return {std::cos(phi) * r, -std::sin(phi) * r};
}

EPTZDewarp Dewarper(EPTZMount mount, int outW = 112, int outH = 112) {
    EPTZDewarp d;
    // The rim tests below treat this lens as centred at (960, 540), with a 520-pixel circle and a
    // 175-degree field; the output is 112 by 112 unless a size is given.
    d.Init(960, 540, 520, 175, mount, outW, outH);
    return d;
}

TEST(EPTZView, MapsFollowTheLensFormulas) {
    struct View {
        EPTZMount mount;
        float pan, tilt, zoom;
    };
    const View views[] = {{EPTZMount::ceiling, 30, 45, 20},  {EPTZMount::ceiling, -170, 10, 60},
                          {EPTZMount::ceiling, 0, 89, 5},    {EPTZMount::wall, -80, 20, 35},
                          {EPTZMount::wall, 45, -60, 12},    {EPTZMount::desk, 120, 30, 25},
                          {EPTZMount::none, 75, 70, 40}};
    for (const View &view : views) {
        EPTZDewarp d = Dewarper(view.mount);
        const int boxX = 100, boxY = 50;
        // A box away from the origin shows that map values are relative to the box, so the check
        // below subtracts boxX and boxY.
        d.UpdateDewarpMaps(boxX, boxY, 2000, 2000, view.pan, view.tilt, view.zoom);
        double worst = 0;
        for (int i = 0; i < d.outHeight; ++i) {
            for (int j = 0; j < d.outWidth; ++j) {
                const cv::Point2d ref = ReferenceOffset(d, j, i, view.pan, view.tilt, view.zoom);
                worst = std::max(worst, std::fabs(d.mapX.at<float>(i, j) - (d.centerX + ref.x - boxX)));
                worst = std::max(worst, std::fabs(d.mapY.at<float>(i, j) - (d.centerY + ref.y - boxY)));
            }
        }
        // The maps hold floats, so a thousandth of a pixel is the drift allowed from the
        // double-precision reference.
        EXPECT_LT(worst, 1e-3) << "mount " << int(view.mount) << " pan " << view.pan << " tilt " << view.tilt;
    }
}

TEST(EPTZView, UnknownMountThrowsAndNoneActsAsCeiling) {
    // 7 names no mount, and both the crop and the angle query must throw rather than pick a
    // default.
    EPTZDewarp bad = Dewarper(static_cast<EPTZMount>(7));
    const cv::Mat image(100, 100, CV_8UC3, cv::Scalar::all(90));
    cv::Mat out;
    EXPECT_THROW(bad.CropBBox(image, cv::Rect(900, 500, 100, 100), out), std::runtime_error);
    float azimuth = 0, incidence = 0;
    EXPECT_THROW(bad.CalIncidentAngle(azimuth, incidence, 1, 0, 0, 1), std::runtime_error);

    EPTZDewarp none = Dewarper(EPTZMount::none);
    EPTZDewarp ceiling = Dewarper(EPTZMount::ceiling);
    none.UpdateDewarpMaps(0, 0, 1920, 1080, 40, 50, 20);
    ceiling.UpdateDewarpMaps(0, 0, 1920, 1080, 40, 50, 20);
    // A zero infinity norm means the none mount gives maps exactly equal to the ceiling's.
    EXPECT_EQ(cv::norm(none.mapX, ceiling.mapX, cv::NORM_INF), 0.0);
    EXPECT_EQ(cv::norm(none.mapY, ceiling.mapY, cv::NORM_INF), 0.0);
    none.CalIncidentAngle(azimuth, incidence, 0, 1, 1, std::sqrt(2.0f));
    EXPECT_NEAR(azimuth, kPi / 2, 1e-6);
    EXPECT_NEAR(incidence, kPi / 4, 1e-6);
}

// The walk over every pixel and every run above it, without the bound that
// lets the dewarper skip walks that cannot win.
cv::Rect WalkAll(const cv::Mat &mask) {
    // For each valid pixel, up and left hold the lengths of the valid runs that end there along
    // its column and along its row.
    cv::Mat up = cv::Mat::zeros(mask.size(), CV_32S), left = cv::Mat::zeros(mask.size(), CV_32S);
    cv::Rect best;
    long bestArea = 0;
    for (int i = 0; i < mask.rows; ++i) {
        for (int j = 0; j < mask.cols; ++j) {
            // A non-zero mask pixel is invalid: it breaks both runs, and its counts stay zero.
            if (mask.at<uint8_t>(i, j)) continue;
            up.at<int>(i, j) = (i ? up.at<int>(i - 1, j) : 0) + 1;
            left.at<int>(i, j) = (j ? left.at<int>(i, j - 1) : 0) + 1;
            int m = left.at<int>(i, j);
            // For each height k the width is the shortest left run among the k rows ending at row
            // i, so every rectangle with its lower-right corner here is tried.
            for (int k = 1; k <= up.at<int>(i, j); ++k) {
                m = std::min(m, left.at<int>(i - k + 1, j));
                // The strict comparison keeps the first rectangle found for a tied area, which is
                // the scan-order rule the dewarper must match.
                if (long(k) * m > bestArea) {
                    bestArea = long(k) * m;
                    best = cv::Rect(j - m + 1, i - k + 1, m, k);
                }
            }
        }
    }
    return best;
}

TEST(EPTZView, LargestValidRectIsTheFirstLargestInScanOrder) {
    std::mt19937 rng(7);
    EPTZDewarp d = Dewarper(EPTZMount::ceiling, 23, 17);
    for (int round = 0; round < 300; ++round) {
        // The density cycles from 1 to 12 out of 40, so between 2.5 and 30 percent of the pixels
        // are invalid.
        const int density = 1 + round % 12;
        for (int i = 0; i < d.invalidMask.rows; ++i)
            for (int j = 0; j < d.invalidMask.cols; ++j)
                d.invalidMask.at<uint8_t>(i, j) = rng() % 40 < unsigned(density) ? 255 : 0;
        ASSERT_EQ(d.LargestValidRect(), WalkAll(d.invalidMask)) << "round " << round;
    }
    // Two equal squares: the one completed first wins.
    d.invalidMask.setTo(255);
    // The square at (15, 2) is completed on row 5 and the one at (1, 9) only on row 12, so the
    // scan reaches the first square first.
    d.invalidMask(cv::Rect(15, 2, 4, 4)).setTo(0);
    d.invalidMask(cv::Rect(1, 9, 4, 4)).setTo(0);
    EXPECT_EQ(d.LargestValidRect(), cv::Rect(15, 2, 4, 4));
    d.invalidMask.setTo(255);
    // With no valid pixel the result is the empty rectangle.
    EXPECT_EQ(d.LargestValidRect(), cv::Rect());
}

TEST(EPTZView, FullyValidViewCropsItsCentredSquare) {
    const struct {
        int w, h;
        cv::Rect crop;
    } rows[] = {{112, 96, {8, 0, 96, 96}}, {96, 112, {0, 8, 96, 96}}, {112, 112, {0, 0, 112, 112}}};
    for (const auto &row : rows) {
        EPTZDewarp d = Dewarper(EPTZMount::ceiling, row.w, row.h);
        // Tilt 90 points the view along the lens axis, and the box spans the whole frame, so every
        // map entry is valid.
        d.UpdateDewarpMaps(-2000, -2000, 6000, 6000, 0, 90, 30);
        EXPECT_EQ(cv::countNonZero(d.invalidMask), 0);
        EXPECT_EQ(d.cropRect, row.crop) << row.w << "x" << row.h;
    }
}

TEST(EPTZView, ZoomSearchStaysBetweenFiveAndSixty) {
    EPTZDewarp d = Dewarper(EPTZMount::ceiling);
    // A one-pixel box: the narrowest view already reaches past it.
    EXPECT_EQ(d.SearchZoom(cv::Rect(1100, 600, 1, 1), 20, 60), 5.0f);
    // A box around the whole lens circle: no view reaches out of it.
    EXPECT_EQ(d.SearchZoom(cv::Rect(-5000, -5000, 10000, 10000), 0, 90), 60.0f);
    // In between, the view covers the box with the smallest whole zoom.
    const cv::Rect box(1120, 500, 80, 80);
    // theta is the incidence angle of a point 200 pixels from the centre, where the box centre
    // (1160, 540) lies, so a tilt of 90 − theta aims at the box.
    const double theta = 2 * std::atan2(200.0, 2 * d.focal) * 180 / kPi;
    const float zoom = d.SearchZoom(box, 0, float(90 - theta));
    EXPECT_GT(zoom, 5.0f);
    EXPECT_LT(zoom, 60.0f);
    // The search tries only whole zoom values.
    EXPECT_EQ(zoom, std::round(zoom));
}

// Where the view axis lands in the frame after a crop.
cv::Point2f ViewCentre(const EPTZDewarp &d, const cv::Rect &box) {
    // The map entry at the centre output pixel holds the source of the view axis relative to the
    // box; adding the box origin gives frame coordinates.
    return {d.mapX.at<float>(d.outHeight / 2, d.outWidth / 2) + box.x,
            d.mapY.at<float>(d.outHeight / 2, d.outWidth / 2) + box.y};
}

TEST(EPTZView, CeilingViewCentreLandsOnTheBoxCentre) {
    EPTZDewarp d = Dewarper(EPTZMount::ceiling);
    const cv::Mat frame(1080, 1920, CV_8UC3, cv::Scalar(40, 80, 120));
    // The boxes lie to the lower right of the lens centre, to its upper left and straight below
    // it.
    for (const cv::Rect box : {cv::Rect(1160, 600, 90, 90), cv::Rect(700, 300, 60, 80), cv::Rect(930, 700, 60, 60)}) {
        cv::Mat out;
        d.CropBBox(frame(box), box, out);
        const cv::Point2f c = ViewCentre(d, box);
        // The tolerance is one pixel because the expected centre uses integer halves of the box
        // size.
        EXPECT_NEAR(c.x, box.x + box.width / 2, 1.0) << box;
        EXPECT_NEAR(c.y, box.y + box.height / 2, 1.0) << box;
        ASSERT_FALSE(out.empty());
        EXPECT_EQ(out.cols, out.rows);
        // The crop is square and as wide as the chosen cropRect.
        EXPECT_EQ(out.cols, d.cropRect.width);
    }
    // Diagnostic drawings only when asked for, and they leave the crop alone.
    EXPECT_TRUE(d.diagnosticCropView.empty());
    EXPECT_TRUE(d.diagnosticRemapView.empty());
    const cv::Rect box(1160, 600, 90, 90);
    cv::Mat plain, drawn;
    d.CropBBox(frame(box), box, plain);
    d.drawDiagnostics = true;
    d.CropBBox(frame(box), box, drawn);
    // The diagnostic drawings exist only after drawDiagnostics is set, and they are made at 640 by
    // 640.
    EXPECT_EQ(d.diagnosticCropView.size(), cv::Size(640, 640));
    EXPECT_EQ(d.diagnosticRemapView.size(), cv::Size(640, 640));
    // Drawing must leave the crop untouched, so both outputs are identical.
    EXPECT_EQ(cv::norm(plain, drawn, cv::NORM_INF), 0.0);
}

TEST(EPTZView, TiltAndPanLimitsAtTheRim) {
    // At the rim of a 175-degree lens a ceiling view is tilted only to 10
    // degrees: its axis is 80 degrees off the lens axis.
    EPTZDewarp ceiling = Dewarper(EPTZMount::ceiling);
    // This box is centred 520 pixels below the centre, on the rim, and would need a tilt of 2.5
    // degrees; with the tilt clamped at 10, the axis lands 2·f·tan 40° away instead.
    const cv::Rect rim(960 - 20, 540 + 520 - 20, 40, 40);
    cv::Mat out;
    ceiling.CropBBox(cv::Mat(40, 40, CV_8UC3, cv::Scalar::all(1)), rim, out);
    const double axisRadius = 2 * ceiling.focal * std::tan(40 * kPi / 180);
    cv::Point2f c = ViewCentre(ceiling, rim);
    EXPECT_NEAR(c.x, 960, 1.0);
    EXPECT_NEAR(c.y, 540 + axisRadius, 1.0);

    // A wall view at the left rim would pan 87.5 degrees; it stops at 80.
    EPTZDewarp wall = Dewarper(EPTZMount::wall);
    // This box is centred 520 pixels left of the centre; with the pan stopped at 80 degrees, the
    // axis lands at the same radius as in the ceiling case, on the left.
    const cv::Rect left(960 - 520 - 20, 540 - 20, 40, 40);
    wall.CropBBox(cv::Mat(40, 40, CV_8UC3, cv::Scalar::all(1)), left, out);
    c = ViewCentre(wall, left);
    EXPECT_NEAR(c.x, 960 - axisRadius, 1.0);
    EXPECT_NEAR(c.y, 540, 1.0);
}

TEST(EPTZView, NoneMountWarnsOncePerCrop) {
    EPTZDewarp d = Dewarper(EPTZMount::none);
    face_fixtures::LogCapture log;
    cv::Mat out;
    const cv::Rect box(1160, 600, 90, 90);
    d.CropBBox(cv::Mat(90, 90, CV_8UC3, cv::Scalar::all(50)), box, out);
    const std::string text = log.Text();
    const std::string warning = "warning|Fall back to ceiling mount with NONE mount position";
    size_t n = 0;
    // Each search restarts one character past the last match, so every occurrence is counted.
    for (size_t at = text.find(warning); at != std::string::npos; at = text.find(warning, at + 1)) {
        ++n;
    }
    EXPECT_EQ(n, 2u);  // one line, to each of the two loggers
    EXPECT_FALSE(out.empty());
}

TEST(EPTZView, ViewWithoutValidPixelsGivesAnEmptyCrop) {
    EPTZDewarp d = Dewarper(EPTZMount::ceiling);
    // The box lies far outside the lens circle, so no view pixel maps into the image.
    const cv::Rect box(4000, 4000, 50, 50);
    // out starts non-empty to show that a failed crop clears it.
    cv::Mat out(5, 5, CV_8UC3);
    EXPECT_EQ(d.CropBBox(cv::Mat(50, 50, CV_8UC3, cv::Scalar::all(7)), box, out), 0);
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(d.cropRect, cv::Rect());
}

TEST(EPTZView, CropDewarpsAStereographicCheckerboard) {
    // A floor of 40 cm squares seen by a ceiling camera 2.5 m up: each crop
    // pixel must show the floor square its view ray meets, also when the
    // crop is written over its own source.
    EPTZDewarp d = Dewarper(EPTZMount::ceiling);
    cv::Mat frame(1080, 1920, CV_8UC1, cv::Scalar(0));
    const double height = 2.5, square = 0.4;
    // A ray at incidence theta meets the floor height·tan(theta) away from the point below the
    // camera, at azimuth phi; the parity of the two square indices picks dark or light.
    auto floorColour = [&](double theta, double phi) -> uint8_t {
        const double dist = height * std::tan(theta);
        const double fx = dist * std::cos(phi), fy = dist * std::sin(phi);
        return ((long(std::floor(fx / square)) + long(std::floor(fy / square))) & 1) ? 230 : 20;
    };
    for (int y = 0; y < frame.rows; ++y) {
        for (int x = 0; x < frame.cols; ++x) {
            const double dx = x - d.centerX, dy = y - d.centerY, r = std::hypot(dx, dy);
            if (r > d.radius) continue;
            // The inverse stereographic mapping gives each frame pixel's incidence angle; outside
            // the circle and past 80 degrees the frame stays black.
            const double theta = 2 * std::atan(r / (2 * d.focal));
            if (theta >= 80 * kPi / 180) continue;
            frame.at<uint8_t>(y, x) = floorColour(theta, std::atan2(-dy, dx));
        }
    }
    const cv::Rect box(1180, 560, 100, 100);
    // out is both the source and the destination, so the crop must not read pixels it has already
    // written.
    cv::Mat out = frame(box).clone();
    d.CropBBox(out, box, out);  // in place
    ASSERT_FALSE(out.empty());
    int agree = 0, total = 0;
    for (int i = 0; i < out.rows; ++i) {
        for (int j = 0; j < out.cols; ++j) {
            // Crop pixels index the full view maps through the cropRect offset; the box origin and
            // the lens centre then turn each map value into an offset from the centre.
            const int vi = i + d.cropRect.y, vj = j + d.cropRect.x;
            const float fx = d.mapX.at<float>(vi, vj) + box.x - d.centerX;
            const float fy = d.mapY.at<float>(vi, vj) + box.y - d.centerY;
            const double theta = 2 * std::atan(std::hypot(fx, fy) / (2 * d.focal));
            const uint8_t expected = floorColour(theta, std::atan2(-fy, fx));
            // Light and dark differ by 210, so a difference under 60 counts as agreement and
            // leaves room for pixels on square borders.
            agree += std::abs(int(out.at<uint8_t>(i, j)) - int(expected)) < 60;
            ++total;
        }
    }
    // More than 95 percent agreement is required, since border pixels may fall either way.
    EXPECT_GT(agree, total * 95 / 100);
}

}  // namespace
