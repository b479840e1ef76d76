// Base of everything that turns a frame into VxObjects (the detectors and
// the recognizer interface), plus two NV12 image helpers.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "qelt/optiva/frame_color_format.h"
#include "qelt/optiva/vx_object_conf.h"
#include "qelt/optiva/vx_records.h"
#include "qelt/optiva/vx_types.h"

namespace qelt {
namespace optiva {

// Option record handed to the recognizer factory and kept by the detector
// base; nothing reads it afterwards.
struct InferOption {
    bool boolOption = false;
    int32_t intOptionA = 1;
    int32_t intOptionB = 0;
};

using ClassConfidences = std::map<VxObjectType, VxObjectConf>;

// Optional operations that a class does not provide log
// "<operation>: Not implemented yet." and throw std::runtime_error.
class ObjectDetector {
public:
    ObjectDetector();
    virtual ~ObjectDetector();

    virtual int Init(const std::string &modelPath, int option, int option2, float confidence) = 0;
    virtual int Init(const std::string &modelPath, const std::string &configPath, float confidence);
    virtual int Init(const unsigned char *modelData, size_t modelSize, float confidence);

    virtual int Process(const unsigned char *data, int width, int height, FrameColorFormat format,
                        std::vector<VxObject> &objects);
    virtual int Process(const unsigned char *data, int width, int height, FrameColorFormat format, uint64_t option,
                        std::vector<VxObject> &objects);
    virtual int Process(const cv::Mat &image, uint64_t option, std::vector<VxObject> &objects);
    // Main detection entry; `aux` is an auxiliary image.
    virtual int Process(const unsigned char *data, int width, int height, const cv::Mat &aux,
                        FrameColorFormat format, uint64_t option, std::vector<VxObject> &objects);

    virtual void SetInferSize(int width, int height);
    virtual void SetConfidence(float value);
    virtual void ReservedHookA();
    virtual void SetNmsEnabled(bool enabled);
    virtual void ReservedHookB();
    virtual void ReservedHookC();
    virtual void EnableEPTZ(bool enabled);
    virtual void ReservedHookD();
    virtual void ReservedHookE();
    virtual cv::Mat GetImage();
    virtual cv::Size GetInferSize();
    virtual float GetConfidence();
    virtual ClassConfidences GetClassConfidences(uint8_t sensitivity) = 0;
    virtual std::map<VxObjectType, int32_t> GetDetectorIndices();

    bool multiLabelMode = false;  // per-class thresholds from classConfs
    bool nmsEnabled = true;
    float confidence = 0.0f;
    ClassConfidences classConfs;
    InferOption inferOption;
    std::string name = "ObjectDetectorBase";

protected:
    // Logs "<operation>: Not implemented yet." and throws.
    [[noreturn]] static void Refuse(const char *operation);
};

// BGR image to NV12: the size is cut down to even numbers (written to
// width/height) and `destination` becomes one channel of height * 3 / 2 rows.
void BGRToNV12(const cv::Mat &source, cv::Mat &destination, int &width, int &height);

// Crops an NV12 frame (one channel, frameSize.height * 3 / 2 rows). `roi` is
// clipped to the frame and aligned to even edges and sizes, and written back;
// `destination` is replaced only when the result is not empty.
void CropNV12(const cv::Mat &source, cv::Mat &destination, const cv::Size &frameSize, cv::Rect &roi);

}  // namespace optiva
}  // namespace qelt
