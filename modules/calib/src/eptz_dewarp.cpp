/*
 * Turns a circular fisheye image into a flat perspective view of a region, using the stereographic
 * model r = 2f * tan(theta / 2). Init stores the circle's centre and radius, the field of view,
 * the mount and the output size, derives the focal length and allocates the maps, so it must run
 * before any other method. CropBBox takes pan and tilt from the box centre and has SearchZoom find
 * a zoom. UpdateDewarpMaps then fills the box-relative remap maps, the invalid mask and cropRect,
 * and RemapView samples the box image. RayOffset is the one projection shared by map building,
 * ProjectViewPoint and ReferencePoints, so all three agree pixel for pixel.
 */
#include "qelt/calib/eptz_dewarp.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <stdexcept>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "qelt/common/logging.h"

namespace qelt {
namespace optiva {

namespace {
constexpr double kPi = 3.141592653589793;

float Radians(double degrees) { return static_cast<float>(degrees * kPi / 180.0); }
double Degrees(double radians) { return radians * 180.0 / kPi; }

// Reached only for a mount value outside the four enumerators; it logs under the CalIncidentAngle
// name even when MakeViewGeometry is the caller.
[[noreturn]] void UnknownMount() {
    VX_LOG_INFO("{}: Not implemented yet.", "CalIncidentAngle");
    throw std::runtime_error("Not implemented yet.");
}
}  // namespace

// The two tables cover all four mounts, each the inverse of the other.
const std::map<std::string, EPTZMount> s_StringToEPTZMount = {
    {"none", EPTZMount::none}, {"ceiling", EPTZMount::ceiling}, {"wall", EPTZMount::wall}, {"desk", EPTZMount::desk}};
const std::map<EPTZMount, std::string> s_EPTZMountToString = {
    {EPTZMount::none, "none"}, {EPTZMount::ceiling, "ceiling"}, {EPTZMount::wall, "wall"}, {EPTZMount::desk, "desk"}};

EPTZDewarp::EPTZDewarp() { InitLoggers(kCvLogger, "cv_log_rotate", ""); }

int EPTZDewarp::Init(int centerXIn, int centerYIn, int radiusIn, int fovDegrees, EPTZMount mountIn, int outWidthIn,
                     int outHeightIn) {
    centerX = centerXIn;
    centerY = centerYIn;
    radius = radiusIn;
    mount = mountIn;
    outWidth = outWidthIn;
    outHeight = outHeightIn;
    fov = static_cast<float>(fovDegrees * kPi / 180.0);
    // Chosen so the rim of the circle, at incidence fov / 2, lands at radius = 2f * tan(fov / 4).
    // With fov 180 degrees, tan(45 degrees) = 1 and focal = radius / 2.
    focal = static_cast<float>(radius) / (2.0f * std::tan(fov * 0.25f));
    // A negative size would make OpenCV assert; such a view is simply empty.
    const cv::Size size(std::max(outWidth, 0), std::max(outHeight, 0));
    // Zeroed maps of the output size; UpdateDewarpMaps overwrites every element, and the mask
    // later holds 255 at output pixels that have no source.
    mapX = cv::Mat::zeros(size, CV_32F);
    mapY = cv::Mat::zeros(size, CV_32F);
    invalidMask = cv::Mat::zeros(size, CV_8U);
    VX_LOG_DEBUG("EPTZDewarp init: {}, {}, {}, {}, {}", centerX, centerY, radius, fovDegrees,
                 static_cast<int>(mount));
    return 0;
}

// Ceiling and desk measure incidence from the z axis, a wall mount from the x axis. The none mount
// warns on every call, then uses the ceiling formulas.
void EPTZDewarp::CalIncidentAngle(float &azimuth, float &incidence, float x, float y, float z, float norm) const {
    switch (mount) {
    case EPTZMount::none:
        VX_LOG_WARN("Fall back to ceiling mount with NONE mount position");
        [[fallthrough]];
    case EPTZMount::ceiling:
    case EPTZMount::desk:
        azimuth = std::atan2(y, x);
        incidence = std::acos(z / norm);
        return;
    case EPTZMount::wall:
        azimuth = std::atan2(z, y);
        incidence = std::acos(x / norm);
        return;
    }
    UnknownMount();
}

// Everything of a view that does not depend on the pixel.
struct EPTZDewarp::ViewGeometry {
    float sinPan, cosPan, sinTilt, cosTilt;
    float step;   // view-plane units per pixel
    float sx, sy; // axis signs of the mount
    bool wall;
};

// Angles are in degrees, and zoom is half the vertical field of view: step = 2 * tan(zoom) /
// outHeight spans tan(zoom) above and below the axis on a plane at distance 1. With zoom 45 and
// outHeight 480, step is about 0.00417, and row 0 lies 240 * step = 1 unit, or 45 degrees, off the
// axis.
EPTZDewarp::ViewGeometry EPTZDewarp::MakeViewGeometry(float pan, float tilt, float zoom) const {
    ViewGeometry g{};
    switch (mount) {
    case EPTZMount::none:
    case EPTZMount::ceiling:
        g.sx = 1.0f;
        g.sy = -1.0f;
        break;
    case EPTZMount::wall:
    case EPTZMount::desk:
        g.sx = -1.0f;
        g.sy = 1.0f;
        break;
    default:
        UnknownMount();
    }
    g.wall = mount == EPTZMount::wall;
    const float p = Radians(pan);
    const float t = Radians(tilt);
    g.sinPan = std::sin(p);
    g.cosPan = std::cos(p);
    g.sinTilt = std::sin(t);
    g.cosTilt = std::cos(t);
    g.step = 2.0f * std::tan(Radians(zoom)) / static_cast<float>(outHeight);
    return g;
}

// Stereographic projection of the view ray. With azimuth phi and incidence
// theta of the ray, r = 2f * tan(theta / 2) and (dx, dy) = r * (cos phi,
// -sin phi). Since tan(theta / 2) = rho / (norm + a) for the axial component
// a and the off-axis length rho, and cos phi, sin phi are the off-axis
// components over rho, the offset needs no trigonometry at all.
cv::Point2f EPTZDewarp::RayOffset(const ViewGeometry &g, int column, int row) const {
    // u and v are the pixel's coordinates on the view plane at distance 1, measured from the
    // centre (outHeight / 2 and outWidth / 2 use integer division) and signed by the mount.
    const float v = static_cast<float>(outHeight / 2 - row) * g.sy * g.step;
    // The ray (u, 1, v) is turned by tilt, giving the forward part w0 and the vertical part rz,
    // then by pan about the vertical axis, giving rx and ry; neither rotation changes its length
    // norm.
    const float w0 = g.cosTilt - g.sinTilt * v;
    const float rz = v * g.cosTilt + g.sinTilt;
    const float u = static_cast<float>(outWidth / 2 - column) * g.sx * g.step;
    const float rx = g.cosPan * w0 - u * g.sinPan;
    const float ry = g.cosPan * u + w0 * g.sinPan;
    const float norm = std::sqrt(u * u + 1.0f + v * v);
    const float twoF = 2.0f * focal;
    // Worked case, ceiling mount, tilt 90, centre pixel: u = v = 0, rz = 1, rx = ry = 0 and norm =
    // 1, so k = f and the offset is (0, 0), the circle centre. With tilt 0 the centre ray has rz =
    // 0 and lands at 2f * (cos pan, -sin pan). A ray pointing straight back along the axis makes
    // the divisor zero.
    if (g.wall) {
        const float k = twoF / (norm + rx);
        return {k * ry, -k * rz};
    }
    const float k = twoF / (norm + rz);
    return {k * rx, -k * ry};
}

cv::Point EPTZDewarp::ProjectViewPoint(int column, int row, float pan, float tilt, float zoom) const {
    const cv::Point2f d = RayOffset(MakeViewGeometry(pan, tilt, zoom), column, row);
    return {static_cast<int>(static_cast<float>(centerX) + d.x), static_cast<int>(static_cast<float>(centerY) + d.y)};
}

// The five points follow polygon order: top-left, top-centre, top-right, bottom-right,
// bottom-left. The right and bottom points use outWidth and outHeight, one past the last pixel, so
// the polygon encloses the whole view.
void EPTZDewarp::ReferencePoints(float pan, float tilt, float zoom, cv::Point (&points)[5]) const {
    const ViewGeometry g = MakeViewGeometry(pan, tilt, zoom);
    const int view[5][2] = {{0, 0}, {outWidth / 2, 0}, {outWidth, 0}, {outWidth, outHeight}, {0, outHeight}};
    for (int n = 0; n < 5; ++n) {
        const cv::Point2f d = RayOffset(g, view[n][0], view[n][1]);
        points[n] = {static_cast<int>(static_cast<float>(centerX) + d.x),
                     static_cast<int>(static_cast<float>(centerY) + d.y)};
    }
}

// The maps are relative to the box origin, (centerX - boxX, centerY - boxY), because RemapView
// samples the box image rather than the whole frame.
void EPTZDewarp::UpdateDewarpMaps(int boxX, int boxY, int boxW, int boxH, float pan, float tilt, float zoom) {
    invalidMask.setTo(0);
    const ViewGeometry g = MakeViewGeometry(pan, tilt, zoom);
    const float cx = static_cast<float>(centerX) - static_cast<float>(boxX);
    const float cy = static_cast<float>(centerY) - static_cast<float>(boxY);
    const float limit = static_cast<float>(radius);
    const float maxX = static_cast<float>(boxW);
    const float maxY = static_cast<float>(boxH);
    for (int i = 0; i < outHeight; ++i) {
        float *mx = mapX.ptr<float>(i);
        float *my = mapY.ptr<float>(i);
        uint8_t *bad = invalidMask.ptr<uint8_t>(i);
        for (int j = 0; j < outWidth; ++j) {
            const cv::Point2f d = RayOffset(g, j, i);
            mx[j] = cx + d.x;
            my[j] = cy + d.y;
            // Written as "not inside" so that a degenerate ray (NaN) has no source.
            const bool inside = std::sqrt(d.x * d.x + d.y * d.y) <= limit && mx[j] >= 0.0f && my[j] >= 0.0f &&
                                mx[j] <= maxX && my[j] <= maxY;
            bad[j] = inside ? 0 : 255;
        }
    }
    // The largest all-valid rectangle is cut to a centred square of its shorter side: (10, 20,
    // 300, 200) becomes (60, 20, 200, 200). An empty rectangle stays empty.
    const cv::Rect r = LargestValidRect();
    cropRect = r;
    if (r.width > r.height) {
        cropRect = cv::Rect(r.x + (r.width - r.height) / 2, r.y, r.height, r.height);
    } else if (r.height > r.width) {
        cropRect = cv::Rect(r.x, r.y + (r.height - r.width) / 2, r.width, r.width);
    }
}

// up and left count the consecutive valid pixels ending at each cell, upward and leftward; invalid
// cells keep the 0 they were initialised with. For each valid cell, walking up k rows and keeping
// the smallest left gives the widest rectangle of height k whose bottom-right corner is that cell.
// On a tie the first rectangle found is kept, and a mask with no valid pixel yields an empty Rect.
cv::Rect EPTZDewarp::LargestValidRect() const {
    const int rows = invalidMask.rows;
    const int cols = invalidMask.cols;
    std::vector<int> up(static_cast<size_t>(rows) * cols, 0);
    std::vector<int> left(static_cast<size_t>(rows) * cols, 0);
    cv::Rect best;
    long bestArea = 0;
    for (int i = 0; i < rows; ++i) {
        const uint8_t *bad = invalidMask.ptr<uint8_t>(i);
        int *upRow = &up[static_cast<size_t>(i) * cols];
        int *leftRow = &left[static_cast<size_t>(i) * cols];
        for (int j = 0; j < cols; ++j) {
            if (bad[j] != 0) {
                continue;
            }
            upRow[j] = (i > 0 ? upRow[j - cols] : 0) + 1;
            leftRow[j] = (j > 0 ? leftRow[j - 1] : 0) + 1;
            // Every rectangle ending here has area at most up * left, and only
            // a strictly larger one replaces the best: walk only when it can win.
            int m = leftRow[j];
            const int height = upRow[j];
            for (int k = 1; k <= height && static_cast<long>(height) * m > bestArea; ++k) {
                m = std::min(m, left[static_cast<size_t>(i - k + 1) * cols + j]);
                const long area = static_cast<long>(k) * m;
                if (area > bestArea) {
                    bestArea = area;
                    best = cv::Rect(j - m + 1, i - k + 1, m, k);
                }
            }
        }
    }
    return best;
}

// Returns a whole zoom in degrees, from 5 to 60. Box corners beyond the circle are first pulled
// onto it along their ray from the centre, since the mask never marks a pixel past the rim as
// valid.
float EPTZDewarp::SearchZoom(const cv::Rect &box, float pan, float tilt) const {
    cv::Point corners[2] = {{box.x, box.y}, {box.x + box.width, box.y + box.height}};
    for (cv::Point &c : corners) {
        const double dx = c.x - centerX;
        const double dy = c.y - centerY;
        const double dist = std::sqrt(dx * dx + dy * dy);
        if (dist > radius) {
            c = {static_cast<int>(std::lround(centerX + dx * radius / dist)),
                 static_cast<int>(std::lround(centerY + dy * radius / dist))};
        }
    }
    // A zoom passes when two or more reference points lie outside the box, when the top-centre
    // point lies beyond the circle, or when both clamped corners lie strictly inside the reference
    // polygon.
    const auto wideEnough = [&](int zoom) {
        cv::Point points[5];
        ReferencePoints(pan, tilt, static_cast<float>(zoom), points);
        int outside = 0;
        for (const cv::Point &p : points) {
            if (p.x < box.x || p.x >= box.x + box.width || p.y < box.y || p.y >= box.y + box.height) {
                ++outside;
            }
        }
        if (outside >= 2) {
            return true;
        }
        const double tx = points[1].x - centerX;
        const double ty = points[1].y - centerY;
        if (std::sqrt(tx * tx + ty * ty) > radius) {
            return true;
        }
        const std::vector<cv::Point> polygon(points, points + 5);
        return cv::pointPolygonTest(polygon, cv::Point2f(corners[0]), false) > 0 &&
               cv::pointPolygonTest(polygon, cv::Point2f(corners[1]), false) > 0;
    };
    // Binary search for the first zoom at which wideEnough holds, treating it as monotone in zoom.
    // If no zoom up to 59 passes, lo climbs to 60, and 60 is returned without being tested.
    int lo = 5;
    int hi = 60;
    while (lo < hi) {
        const int mid = lo + (hi - lo) / 2;
        if (wideEnough(mid)) {
            hi = mid;
        } else {
            lo = mid + 1;
        }
    }
    return static_cast<float>(lo);
}

// Source positions outside the box image come out black (constant border, zero scalar). With
// drawDiagnostics set, the source quad of the four output corners is drawn on a copy, edge k in
// colour (50k, 255 - 50k, 0), and kept at 640 x 640.
void EPTZDewarp::RemapView(const cv::Mat &boxImage, cv::Mat &out) {
    cv::Mat view;
    cv::remap(boxImage, view, mapX, mapY, cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar());
    if (drawDiagnostics) {
        cv::Mat canvas = boxImage.clone();
        const int cornersAt[4][2] = {{0, 0}, {outWidth - 1, 0}, {outWidth - 1, outHeight - 1}, {0, outHeight - 1}};
        cv::Point quad[4];
        for (int k = 0; k < 4; ++k) {
            quad[k] = {static_cast<int>(mapX.at<float>(cornersAt[k][1], cornersAt[k][0])),
                       static_cast<int>(mapY.at<float>(cornersAt[k][1], cornersAt[k][0]))};
        }
        for (int k = 0; k < 4; ++k) {
            cv::line(canvas, quad[k], quad[(k + 1) % 4], cv::Scalar(50 * k, 255 - 50 * k, 0), 2, cv::LINE_8);
        }
        cv::resize(canvas, diagnosticRemapView, cv::Size(640, 640));
    }
    out = view;
}

// boxImage must be the fisheye frame cut to box, because the maps are box-relative. out receives a
// copy of the square cropRect of the remapped view, or an empty Mat when that square is empty. The
// method always returns 0.
int EPTZDewarp::CropBBox(const cv::Mat &boxImage, const cv::Rect &box, cv::Mat &out) {
    const auto start = std::chrono::system_clock::now();
    if (mount == EPTZMount::none) {
        // Once per crop: the fall-back holds for every ray of it.
        VX_LOG_WARN("Fall back to ceiling mount with NONE mount position");
    }
    const int bx = box.x + box.width / 2;
    const int by = box.y + box.height / 2;
    const double ddx = bx - centerX;
    const double ddy = by - centerY;
    const int centerDist = std::min(radius, static_cast<int>(std::sqrt(ddy * ddy + ddx * ddx)));
    // This inverts r = 2f * tan(theta / 2). With focal = radius / 2 and centerDist = radius, theta
    // = 2 * atan(1) = 90 degrees.
    const double theta = 2.0 * std::atan2(static_cast<double>(centerDist), 2.0 * static_cast<double>(focal));
    float pan = 0.0f;
    float tilt = 0.0f;
    // For a wall mount, the ray is rebuilt from theta and the box direction and then re-expressed
    // as pan and tilt. Both are clamped to [-80, 80], and a NaN, which fails the < test, becomes
    // -80.
    if (mount == EPTZMount::wall) {
        const double rawPan = std::atan2(static_cast<double>(centerY - by), static_cast<double>(centerX - bx));
        VX_LOG_DEBUG("raw pan: {}", Degrees(rawPan));
        const float x = static_cast<float>(std::cos(theta));
        const float y = static_cast<float>(std::cos(rawPan) * std::sin(theta));
        const float z = static_cast<float>(std::sin(theta) * std::sin(rawPan));
        VX_LOG_DEBUG("Crop xxyyzz: {}, {}, {}", x, y, z);
        pan = static_cast<float>(-Degrees(std::atan2(y, x)));
        tilt = static_cast<float>(90.0 - Degrees(std::acos(z)));
        for (float *angle : {&pan, &tilt}) {
            if (!(std::fabs(*angle) < 80.0f)) {
                *angle = *angle >= 0.0f ? 80.0f : -80.0f;
            }
        }
    } else {
        // For ceiling and desk, pan is the direction of the box centre with the image y axis
        // flipped, and tilt is 90 minus the incidence, never below 10: theta 30 degrees gives tilt
        // 60.
        pan = static_cast<float>(Degrees(std::atan2(static_cast<double>(centerY - by), static_cast<double>(bx - centerX))));
        tilt = static_cast<float>(std::max(10.0, 90.0 - Degrees(theta)));
    }
    const float zoom = SearchZoom(box, pan, tilt);
    VX_LOG_DEBUG("centerDist: {}", centerDist);
    VX_LOG_DEBUG("Crop BBox PTZ: {}, {}, {}", pan, tilt, zoom);
    UpdateDewarpMaps(box.x, box.y, box.width, box.height, pan, tilt, zoom);
    cv::Mat source = boxImage;  // keeps the pixels alive when out is boxImage
    cv::Mat view;
    RemapView(source, view);
    out = cropRect.area() > 0 ? view(cropRect).clone() : cv::Mat();
    const auto micros =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now() - start).count();
    VX_LOG_DEBUG("EPTZ crop bbox time: {} ms", static_cast<float>(micros) / 1000.0f);
    if (drawDiagnostics) {
        cv::Mat canvas = source.clone();
        cv::rectangle(canvas, box, cv::Scalar(255, 0, 0), 2);
        cv::Point points[5];
        ReferencePoints(pan, tilt, zoom, points);
        for (int k = 0; k < 5; ++k) {
            const cv::Point offset(box.x, box.y);
            cv::line(canvas, points[k] - offset, points[(k + 1) % 5] - offset, cv::Scalar(50 * k, 255 - 50 * k, 0), 2,
                     cv::LINE_8);
        }
        cv::resize(canvas, diagnosticCropView, cv::Size(640, 640));
    }
    return 0;
}

}  // namespace optiva
}  // namespace qelt
