// Dewarping of face boxes found in a fisheye frame (electronic pan-tilt-zoom):
// the lens model's settings and the per-view remap tables.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include <opencv2/core.hpp>

#include "qelt/optiva/vx_types.h"

namespace qelt {
namespace optiva {

extern const std::map<std::string, EPTZMount> s_StringToEPTZMount;
extern const std::map<EPTZMount, std::string> s_EPTZMountToString;

class EPTZDewarp {
public:
    EPTZDewarp();

    // Stores the lens circle, field of view, mount and view size, and
    // (re)creates the zeroed remap tables and mask of that size. Always 0.
    int Init(int centerX, int centerY, int radius, int fovDegrees, EPTZMount mount, int outWidth, int outHeight);

    EPTZMount mount = EPTZMount::ceiling;
    int32_t centerX = 0;
    int32_t centerY = 0;
    int32_t radius = 0;
    int32_t outWidth = 0;
    int32_t outHeight = 0;
    float fov = 0.0f;    // radians
    float focal = 0.0f;  // stereographic focal length, pixels
    cv::Rect cropRect;   // square valid part of the last view
    cv::Mat mapX;        // CV_32F, source x of each view pixel relative to the box
    cv::Mat mapY;        // CV_32F, source y
    cv::Mat invalidMask; // CV_8U, 255 where a view pixel has no source
};

}  // namespace optiva
}  // namespace qelt
