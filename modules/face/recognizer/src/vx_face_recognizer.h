// The one implementation of FaceRecognitionSDK. Its sources are split by
// concern: vx_face_recognizer_object.cpp (factory, construction, setters),
// _models.cpp (Init), _levels.cpp (accuracy levels and switches), _stages.cpp
// (detection and attribute stages), _image.cpp (one photograph) and
// _enroll.cpp (offline enrolment of image folders).
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "qelt/optiva/enroll_db.h"
#include "qelt/optiva/face_attr_model.h"
#include "qelt/optiva/face_model_factory.h"
#include "qelt/optiva/face_rect_ops.h"
#include "qelt/optiva/face_recognizer.h"
#include "qelt/optiva/vx_face_tracker.h"
#include "qelt/optiva/vx_face_utils.h"
#include "qelt/calib/eptz_dewarp.h"
#include "face_quality.h"

namespace qelt {
namespace optiva {

// One 2-D liveness score of a track, at the caller's frame time.
struct FasScoreSample {
    uint64_t timeMs = 0;
    float score = 0.0f;
};

// Window of a track's liveness scores, oldest first, and its sticky verdict
// (1 bonafide, 0 undecided, -1 spoof).
struct FasTrack {
    std::deque<FasScoreSample> samples;
    int8_t status = 0;
};

class VxFaceRecognizer : public FaceRecognitionSDK {
public:
    VxFaceRecognizer(const InferOption &option, std::shared_ptr<FaceModelFactory> models);
    ~VxFaceRecognizer() override;

    // Model loading. -1 when a model file that exists could not be loaded
    // (that model counts as missing), else 0.
    int Init(const std::string &modelDir, int engineHint, int reservedInt, float detectionConfidence) override;
    using FaceRecognitionSDK::Init;
    int InitEnrollDetector(const std::string &modelPath, int flag, float confidence);

    void SetConfidence(float value) override { faceDetectionConfidence = value; }
    void ReservedHookA() override {}
    void SetNmsEnabled(bool enabled) override { nmsEnabled = enabled; }
    void ReservedHookB() override {}
    void ReservedHookC() override {}
    void EnableEPTZ(bool enabled) override { eptzEnabled = enabled; }
    void ReservedHookD() override {}
    void ReservedHookE() override {}

    void RegisterFaceImages(const std::string &imageFolder, const std::string &dbDir) override;
    int InferenceOnImage(const std::string &imagePath, std::vector<VxObject> &faces) override;
    bool LoadFaceDB(const std::string &dbDir) override;
    bool LoadAccessDB(const std::string &dbDir) override;

    void DetectFace(const uint8_t *frame, int width, int height, FrameColorFormat format, uint64_t option,
                    bool directRun, std::vector<VxObject> &objects) override;
    void DetectFacePyramid(const uint8_t *frame, int width, int height, int stride, const uint8_t *detectionFrame,
                           int detectionWidth, int detectionHeight, int detectionStride, FrameColorFormat format,
                           uint64_t option, std::vector<VxObject> &objects, float scaleX, float scaleY) override;
    void PredictFaceLandmark(const uint8_t *frame, int width, int height, FrameColorFormat format, uint64_t option,
                             std::vector<VxObject> &objects) override;
    void ExtractFaceFeature(const uint8_t *frame, int width, int height, FrameColorFormat format, uint64_t option,
                            std::vector<VxObject> &objects) override;
    void EstimateFacePose(const uint8_t *frame, int width, int height, FrameColorFormat format, uint64_t option,
                          std::vector<VxObject> &objects) override;
    void EstimateFaceAttribute(const uint8_t *frame, int width, int height, FrameColorFormat format, uint64_t option,
                               std::vector<VxObject> &objects) override;
    void EstimateFaceQuality(const uint8_t *frame, int width, int height, FrameColorFormat format, uint64_t option,
                             std::vector<VxObject> &objects) override;
    void EstimateFaceLiveness2D(const uint8_t *frame, int width, int height, FrameColorFormat format,
                                uint64_t option, std::vector<VxObject> &objects) override;
    void VerifyFaceQuality(const uint8_t *frame, int width, int height, FrameColorFormat format, uint64_t option,
                           std::vector<VxObject> &objects) override;
    void VerifyNonFace(const uint8_t *frame, int width, int height, FrameColorFormat format, uint64_t option,
                       std::vector<VxObject> &objects) override;

    void ProcessFaceRoI(const uint8_t *frame, const uint8_t *auxFrame, int32_t width, int32_t height, int32_t stride,
                        float scaleX, float scaleY, bool flipHorizontal, bool flipVertical,
                        FrameColorFormat colorFormat, uint64_t timestampMs, std::vector<VxObject> &objects) override;
    void ProcessFaceUnlock(const uint8_t *frame, uint64_t reserved, int width, int height, int stride, float scaleX,
                           float scaleY, const uint8_t *detectionFrame, int detectionWidth, int detectionHeight,
                           uint64_t reserved2, bool flipHorizontal, bool flipVertical, FrameColorFormat colorFormat,
                           uint64_t nowMs, std::vector<VxObject> &objects) override;
    VxObject *GetTrackletObject(int32_t trackerId) override;
    void ProcessFaceLiveness2D(const uint8_t *frame, uint64_t reserved, int width, int height, int reservedInt,
                               float scaleX, float scaleY, bool flipHorizontal, bool flipVertical,
                               FrameColorFormat colorFormat, uint64_t nowMs, std::vector<VxObject> &objects) override;

    void SetRecognitionThreshold(float threshold) override { recognitionThreshold = threshold; }
    float GetRecognitionThreshold() override { return recognitionThreshold; }
    void EnableFaceRecognition() override;
    void DisableFaceRecognition() override { enableRecognition = false; }
    void SetEPTZMount(const std::string &mountName) override { eptzMount = mountName; }
    void SetSystemConfig(RecognitionPipelineConfig config) override;
    void EnableNonFaceFilter(bool on) override { enableNonFaceFilter = on; }
    void SetTrackerStrictMode(bool on) override { tracker.strictMode = on; }
    void InvalidateAllTracklets() override { tracker.InvalidateAllTracklets(); }
    void InvalidateTracklet(int32_t trackerId) override { tracker.InvalidateTracklet(trackerId); }
    void ClearTrackletTokens() override { tracker.ClearTrackletTokens(); }
    void EnableFakeFace(bool on) override;
    void SetAntiSpoofingAccuracy(const std::string &levelName) override;
    void SetRecognitionAccuracy(const std::string &levelName) override;
    void EnableFaceUnlock(bool on) override;
    void ResetFaceUnlockCounter() override { faceUnlockTrackerId = 0; }
    const uint8_t *GetFasProcessTargetFaceIfAny() override;

    // Runs the enrolment detector on the frame and appends what it finds.
    void DetectFaceEnroll(const uint8_t *frame, int width, int height, FrameColorFormat format, uint64_t option,
                          std::vector<VxObject> &faces);

    bool initialized = false;
    int32_t maxFacesPerFrame = 15;
    bool eptzDewarpersReady = false;
    EPTZDewarp eptzDewarper96;
    EPTZDewarp eptzDewarper112;
    bool enableBoundaryFilter = false;
    bool enablePoseFilter = true;
    bool enableCropQualityFilter = false;
    bool enableMaskFilter = false;
    bool enableNonFaceFilter = false;
    bool enablePoseEstimation = true;
    bool enableCropQualityVerifier = true;
    bool enableFaceDetection = true;
    bool enableRecognition = true;
    bool enableAgeGender = false;
    bool enableLiveness2D = false;
    bool enableAntiSpoofing = false;
    bool enableBlurScore = true;
    bool enableBlurFilter = false;
    bool enableNonFaceVerifier = true;
    bool enableMaskDetection = true;
    bool enableSmallFaceFilter = true;
    bool enableNonFaceCheck = true;
    bool enrollPoseEstimation = true;
    bool enableEmbeddingValidity = true;
    bool keepThumbnails = false;
    bool enrollMaskFilter = true;
    bool enrollPoseFilter = true;
    int32_t searchTopK = 3;
    float enrollDetectorConfidence = 0.69f;
    float faceDetectionConfidence = 0.8f;
    float recognitionThreshold = 1.35f;
    float accessRecognitionThreshold = 1.45f;
    float recognitionAcceptSimilarity = 1.35f;
    float largeFaceMinConfidence = 0.8f;
    float fasScoreThreshold = 0.5f;
    float contextSpoofThreshold = 0.25f;
    float attackFreeScoreThreshold = 0.9f;
    float contextFaceRatio = 0.15f;
    float faceUnlockMinFaceRatio = 0.08f;
    float boundaryMarginFactor = 0.5f;
    PoseTriple embeddingPoseLimits{45.0f, 45.0f, 50.0f};
    float maskRollLimit = 25.0f;
    VxFaceTracker tracker;
    std::unique_ptr<EnrollDB> faceDB;
    std::unique_ptr<EnrollDB> accessDB;
    std::string enrollDetectorModelPath;
    std::unique_ptr<AttrModel> landmarkModel;
    std::unique_ptr<FaceAttrModel> extractorModel;
    std::unique_ptr<FaceAttrModel> ageGenderModel;
    std::unique_ptr<AttrModel> poseModel;
    std::unique_ptr<AttrModel> antiSpoofModel;
    std::unique_ptr<AttrModel> antiSpoofContextModel;
    std::unique_ptr<ObjectDetector> attackDetector;
    std::unique_ptr<AttrModel> cropQualityVerifier;
    std::unique_ptr<AttrModel> nonFaceVerifier;
    std::map<uint32_t, FasTrack> fasTracks;
    bool fakeFaceMode = false;
    // Small-face, boundary, blur, mask detection, crop-quality, non-face
    // check, embedding validity: what ending fake-face mode restores.
    std::array<bool, 7> savedSwitches{};
    bool faceUnlockMode = false;
    bool directDetection = false;
    RecognitionLevel recognitionLevel = RecognitionLevel::none;
    RecognitionLevel antiSpoofingLevel = RecognitionLevel::none;
    int32_t fasEnlargeCounter = 0;
    float minDetectionConfidence = 0.0f;
    int32_t minFaceWidth = 0;
    int32_t minFaceHeight = 0;
    float minFaceWidthRatio = 0.0f;
    float minFaceHeightRatio = 0.0f;
    int32_t minFaceSideMax = 0;
    PoseTriple poseLimits{0.0f, 0.0f, 0.0f};
    std::map<FaceVerifyType, float> verifierThresholds;
    bool fasTargetPending = false;
    int32_t faceUnlockTrackerId = 0;
    cv::Mat faceUnlockFrame;

    // --- recognition on detector output, quality gates, database matching ---
    // Drops faces without an embedding (and non-faces) and clears the quality
    // flag of embeddings that should not be trusted.
    void EvaluateValidityOfFaceEmbeddings(std::vector<VxObject> &faces);
    // The thresholds box selection reads.
    BoxSelectionParams SelectionParams() const;
    void MatchFaceInDB(VxObject &object);
    void MatchFaceInAccessDB(VxObject &object);
    // One face's analysis stages on the crops ProcessFaceRoI cut for it.
    void AnalyzeFace(VxObject &face, const cv::Mat &roiImage, const cv::Rect &roiRect, const cv::Rect &faceRect,
                     const cv::Rect &relativeFaceRect, cv::Mat faceImage, uint64_t timestampMs);
    BoundaryMargin *boundaryMargin = &ProcessBoundaryMargin();
    AlignmentFailureLogLimiter *alignmentFailureLimiter = &ProcessAlignmentFailureLimiter();
    // --- end ---

    // --- face unlock and 2-D liveness ---
    // Adds each scored face to its track's window and writes the track's
    // verdict into the face's record.
    void UpdateFasResults(const std::vector<VxObject> &faces, uint64_t nowMs);
    // Face unlock's liveness verdict for one face: its record's score ends as
    // 0 (live) or 1 (spoof). Attack boxes are in frame pixels.
    void DecideFaceLiveness(VxObject &face, const cv::Mat &faceCrop, const cv::Mat &contextCrop,
                            const cv::Rect &faceRect, float relW, float relH,
                            const std::vector<VxObject> &attackObjects);
    // --- end ---

private:
    friend class EnrollmentWalk;

    // InferenceOnImage's body; `rebuildEnrollDetector` false uses (and keeps)
    // the detector the caller built.
    int InferOnImage(const std::string &imagePath, std::vector<VxObject> &faces, bool rebuildEnrollDetector);
    // Box selection with this recognizer's thresholds.
    void SelectBoxes(uint32_t maxFaces, std::vector<VxObject> &objects, bool skipMasked, bool checkLargeFaces,
                     std::vector<VxObject> &selected, int detWidth, int detHeight);
    void ApplyStrictModeRule();

    std::shared_ptr<FaceModelFactory> models;
};

}  // namespace optiva
}  // namespace qelt
