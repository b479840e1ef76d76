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

    // Azimuth and angle from the optical axis (radians) of the ray (x, y, z)
    // of length `norm`, by mount. Throws std::runtime_error for an unknown mount.
    void CalIncidentAngle(float &azimuth, float &incidence, float x, float y, float z, float norm) const;

    // Dewarps `box` (frame pixels; `boxImage` is the frame's part under it)
    // into the largest valid square of an outWidth x outHeight view aimed at
    // the box. `out` is empty when no view pixel has a source. Always 0.
    int CropBBox(const cv::Mat &boxImage, const cv::Rect &box, cv::Mat &out);

    // The steps of CropBBox, angles in degrees.
    void UpdateDewarpMaps(int boxX, int boxY, int boxW, int boxH, float pan, float tilt, float zoom);
    cv::Point ProjectViewPoint(int column, int row, float pan, float tilt, float zoom) const;
    float SearchZoom(const cv::Rect &box, float pan, float tilt) const;
    cv::Rect LargestValidRect() const;
    void RemapView(const cv::Mat &boxImage, cv::Mat &out);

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

    // Diagnostic drawings of the last crop (source quadrilateral and box with
    // the view outline, 640x640). They cost more than the remap, so they are
    // drawn only when switched on; nothing is ever displayed.
    bool drawDiagnostics = false;
    cv::Mat diagnosticRemapView;
    cv::Mat diagnosticCropView;

private:
    // Offset (dx, dy) from the circle centre of the ray through a view pixel.
    struct ViewGeometry;
    ViewGeometry MakeViewGeometry(float pan, float tilt, float zoom) const;
    cv::Point2f RayOffset(const ViewGeometry &g, int column, int row) const;
    void ReferencePoints(float pan, float tilt, float zoom, cv::Point (&points)[5]) const;
};

}  // namespace optiva
}  // namespace qelt
