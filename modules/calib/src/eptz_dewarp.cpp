#include "qelt/calib/eptz_dewarp.h"

#include <algorithm>
#include <cmath>

#include "qelt/common/logging.h"

namespace qelt {
namespace optiva {

const std::map<std::string, EPTZMount> s_StringToEPTZMount = {
    {"none", EPTZMount::none}, {"ceiling", EPTZMount::ceiling}, {"wall", EPTZMount::wall}, {"desk", EPTZMount::desk}};
const std::map<EPTZMount, std::string> s_EPTZMountToString = {
    {EPTZMount::none, "none"}, {EPTZMount::ceiling, "ceiling"}, {EPTZMount::wall, "wall"}, {EPTZMount::desk, "desk"}};

EPTZDewarp::EPTZDewarp() { InitLoggers(kCvLogger, "cv_log_rotate", ""); }

int EPTZDewarp::Init(int centerXIn, int centerYIn, int radiusIn, int fovDegrees, EPTZMount mountIn, int outWidthIn,
                     int outHeightIn) {
    constexpr double kPi = 3.141592653589793;
    centerX = centerXIn;
    centerY = centerYIn;
    radius = radiusIn;
    mount = mountIn;
    outWidth = outWidthIn;
    outHeight = outHeightIn;
    fov = static_cast<float>(fovDegrees * kPi / 180.0);
    focal = static_cast<float>(radius) / (2.0f * std::tan(fov * 0.25f));
    // A negative size would make OpenCV assert; such a view is simply empty.
    const cv::Size size(std::max(outWidth, 0), std::max(outHeight, 0));
    mapX = cv::Mat::zeros(size, CV_32F);
    mapY = cv::Mat::zeros(size, CV_32F);
    invalidMask = cv::Mat::zeros(size, CV_8U);
    VX_LOG_DEBUG("EPTZDewarp init: {}, {}, {}, {}, {}", centerX, centerY, radius, fovDegrees,
                 static_cast<int>(mount));
    return 0;
}

}  // namespace optiva
}  // namespace qelt
