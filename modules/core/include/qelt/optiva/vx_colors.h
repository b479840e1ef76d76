// Drawing colours of object classes and attribute colours (blue, green, red,
// alpha), for programs that draw detection results on images.
#pragma once

#include <map>
#include <string>

#include <opencv2/core/types.hpp>

#include "qelt/optiva/vx_types.h"

namespace qelt {
namespace optiva {

// Colour names exist for eleven classes. pet, licensePlate, car, bus, truck, van, suv, pad,
// mobile, printPaper and doll have none, so at() on them throws std::out_of_range. Some names are
// shared, such as red for person and motion and cyan for vehicle and bike.
inline const std::map<VxObjectType, std::string> s_VxObjectTypeToColorStr = {
    {VxObjectType::none, "black"},   {VxObjectType::person, "red"},      {VxObjectType::face, "green"},
    {VxObjectType::face_mask, "black"}, {VxObjectType::vehicle, "cyan"}, {VxObjectType::package, "yellow"},
    {VxObjectType::animal, "white"}, {VxObjectType::motion, "red"},      {VxObjectType::bike, "cyan"},
    {VxObjectType::motorcycle, "green"}, {VxObjectType::gun, "purple"},
};

// Scalars are in blue, green, red, alpha order, with alpha always 0. Every class from none to gun
// has an entry, while pad, mobile, printPaper and doll have none. Several classes share a colour
// (person and face; none, face_mask and motion), so a colour alone does not identify a class.
inline const std::map<VxObjectType, cv::Scalar> s_VxObjectTypeToColor = {
    {VxObjectType::none, cv::Scalar(0, 0, 0, 0)},
    {VxObjectType::person, cv::Scalar(0, 255, 0, 0)},
    {VxObjectType::face, cv::Scalar(0, 255, 0, 0)},
    {VxObjectType::face_mask, cv::Scalar(0, 0, 0, 0)},
    {VxObjectType::vehicle, cv::Scalar(125, 125, 125, 0)},
    {VxObjectType::package, cv::Scalar(70, 30, 125, 0)},
    {VxObjectType::animal, cv::Scalar(230, 150, 60, 0)},
    {VxObjectType::pet, cv::Scalar(230, 60, 150, 0)},
    {VxObjectType::licensePlate, cv::Scalar(255, 0, 0, 0)},
    {VxObjectType::motion, cv::Scalar(0, 0, 0, 0)},
    {VxObjectType::car, cv::Scalar(39, 33, 25, 0)},
    {VxObjectType::bus, cv::Scalar(116, 165, 159, 0)},
    {VxObjectType::truck, cv::Scalar(201, 150, 54, 0)},
    {VxObjectType::van, cv::Scalar(12, 58, 175, 0)},
    {VxObjectType::suv, cv::Scalar(126, 55, 0, 0)},
    {VxObjectType::bike, cv::Scalar(86, 24, 67, 0)},
    {VxObjectType::motorcycle, cv::Scalar(158, 163, 134, 0)},
    {VxObjectType::gun, cv::Scalar(204, 50, 153, 0)},
};

// "undefined" has no colour.
inline const std::map<AttrColor, cv::Scalar> s_AttrColorToColor = {
    {AttrColor::black, cv::Scalar(30, 30, 30, 0)},    {AttrColor::blue, cv::Scalar(255, 0, 0, 0)},
    {AttrColor::brown, cv::Scalar(42, 42, 165, 0)},   {AttrColor::gray, cv::Scalar(105, 105, 105, 0)},
    {AttrColor::green, cv::Scalar(34, 139, 34, 0)},   {AttrColor::orange, cv::Scalar(0, 140, 255, 0)},
    {AttrColor::pink, cv::Scalar(147, 20, 255, 0)},   {AttrColor::purple, cv::Scalar(204, 50, 153, 0)},
    {AttrColor::red, cv::Scalar(0, 0, 255, 0)},       {AttrColor::white, cv::Scalar(225, 225, 225, 0)},
    {AttrColor::yellow, cv::Scalar(0, 255, 255, 0)},
};

}  // namespace optiva
}  // namespace qelt
