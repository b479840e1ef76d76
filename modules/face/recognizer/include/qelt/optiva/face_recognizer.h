// The face recognizer: the one object through which the face pipeline is
// reached. CreateFaceRecognizer builds it by name, Init loads the models of a
// model directory, and the operations below run its stages.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "qelt/optiva/object_detector.h"
#include "qelt/optiva/vx_types.h"

namespace qelt {
namespace optiva {

// Stages SetSystemConfig switches, in this order.
struct RecognitionPipelineConfig {
    bool maskDetection = false;
    bool poseEstimation = false;
    bool ageGender = false;
};

// Ids of the sixteen values of an accuracy table.
struct FaceLevelThresholds {
    enum Name : int32_t {
        minDetectionConfidence = 0,
        minFaceWidth = 1,
        minFaceHeight = 2,
        minFaceWidthRatio = 3,
        minFaceHeightRatio = 4,
        maxYaw = 5,
        maxRoll = 6,
        maxPitch = 7,
        invalidCroppedThreshold = 8,
        occludedThreshold = 9,
        blurMotionThreshold = 10,
        blurFocusThreshold = 11,
        badPoseThreshold = 12,
        nonFaceThreshold = 13,
        recognitionThreshold = 14,
        recognitionAcceptSimilarity = 15,
    };
};

// The value of `id` in the table of `level`; 0 for level none, for any other
// level number and for an id the table does not hold.
float GetFaceLevelThreshold(FaceLevelThresholds::Name id, RecognitionLevel level);

// Photographs of an offline enrolment that enrolled nothing, by identity:
// (file name, reason) pairs.
using RegistrationRecord = std::unordered_map<std::string, std::vector<std::pair<std::string, std::string>>>;

// Result codes of InferenceOnImage.
enum InferenceStatus : int {
    kInferenceSuccess = 0,
    kInferenceUnreadable = 100,
    kInferenceNoFace = 200,
    kInferenceNoQualifiedFace = 300,
    kInferenceLargePose = 400,
};

class FaceRecognitionSDK : public ObjectDetector {
public:
    FaceRecognitionSDK() = default;
    ~FaceRecognitionSDK() override;

    // Loads the models of `modelDir`; see the recognizer for the details.
    int Init(const std::string &modelDir, int engineHint, int reservedInt, float detectionConfidence) override = 0;
    using ObjectDetector::Init;
    using ObjectDetector::Process;

    // The face detector's per-class confidences for sensitivity 0, whatever
    // the caller asks; empty without a face detector.
    ClassConfidences GetClassConfidences(uint8_t sensitivity) override;

    // Offline enrolment: each sub-folder of imageFolder is one identity, each
    // regular file in it one photograph; the result is a database directory.
    virtual void RegisterFaceImages(const std::string &imageFolder, const std::string &dbDir) = 0;
    // Faces of one photograph good enough to enrol; an InferenceStatus code.
    virtual int InferenceOnImage(const std::string &imagePath, std::vector<VxObject> &faces) = 0;
    virtual bool LoadFaceDB(const std::string &dbDir) = 0;
    virtual bool LoadAccessDB(const std::string &dbDir) = 0;

    // Detection and attribute stages; boxes in pixels of the given frame.
    virtual void DetectFace(const uint8_t *frame, int width, int height, FrameColorFormat format, uint64_t option,
                            bool directRun, std::vector<VxObject> &objects) = 0;
    virtual void DetectFacePyramid(const uint8_t *frame, int width, int height, int stride,
                                   const uint8_t *detectionFrame, int detectionWidth, int detectionHeight,
                                   int detectionStride, FrameColorFormat format, uint64_t option,
                                   std::vector<VxObject> &objects, float scaleX, float scaleY) = 0;
    virtual void PredictFaceLandmark(const uint8_t *frame, int width, int height, FrameColorFormat format,
                                     uint64_t option, std::vector<VxObject> &objects) = 0;
    virtual void ExtractFaceFeature(const uint8_t *frame, int width, int height, FrameColorFormat format,
                                    uint64_t option, std::vector<VxObject> &objects) = 0;
    virtual void EstimateFacePose(const uint8_t *frame, int width, int height, FrameColorFormat format,
                                  uint64_t option, std::vector<VxObject> &objects) = 0;
    virtual void EstimateFaceAttribute(const uint8_t *frame, int width, int height, FrameColorFormat format,
                                       uint64_t option, std::vector<VxObject> &objects) = 0;
    virtual void EstimateFaceQuality(const uint8_t *frame, int width, int height, FrameColorFormat format,
                                     uint64_t option, std::vector<VxObject> &objects) = 0;
    virtual void EstimateFaceLiveness2D(const uint8_t *frame, int width, int height, FrameColorFormat format,
                                        uint64_t option, std::vector<VxObject> &objects) = 0;
    virtual void VerifyFaceQuality(const uint8_t *frame, int width, int height, FrameColorFormat format,
                                   uint64_t option, std::vector<VxObject> &objects) = 0;
    virtual void VerifyNonFace(const uint8_t *frame, int width, int height, FrameColorFormat format,
                               uint64_t option, std::vector<VxObject> &objects) = 0;

    // Per-frame recognition, face unlock and liveness of one video stream.
    virtual void ProcessFaceRoI(const uint8_t *frame, const uint8_t *auxFrame, int32_t width, int32_t height,
                                int32_t stride, float scaleX, float scaleY, bool flipHorizontal, bool flipVertical,
                                FrameColorFormat colorFormat, uint64_t timestampMs,
                                std::vector<VxObject> &objects) = 0;
    virtual void ProcessFaceUnlock(const uint8_t *frame, uint64_t reserved, int width, int height, int stride,
                                   float scaleX, float scaleY, const uint8_t *detectionFrame, int detectionWidth,
                                   int detectionHeight, uint64_t reserved2, bool flipHorizontal, bool flipVertical,
                                   FrameColorFormat colorFormat, uint64_t nowMs, std::vector<VxObject> &objects) = 0;
    // The reference face of a track; null when no track has that id.
    virtual VxObject *GetTrackletObject(int32_t trackerId) = 0;
    virtual void ProcessFaceLiveness2D(const uint8_t *frame, uint64_t reserved, int width, int height,
                                       int reservedInt, float scaleX, float scaleY, bool flipHorizontal,
                                       bool flipVertical, FrameColorFormat colorFormat, uint64_t nowMs,
                                       std::vector<VxObject> &objects) = 0;

    virtual void SetRecognitionThreshold(float threshold) = 0;
    virtual float GetRecognitionThreshold() = 0;
    virtual void EnableFaceRecognition() = 0;
    virtual void DisableFaceRecognition() = 0;
    virtual void SetEPTZMount(const std::string &mountName) = 0;
    virtual void SetSystemConfig(RecognitionPipelineConfig config) = 0;
    virtual void EnableNonFaceFilter(bool on) = 0;
    virtual void SetTrackerStrictMode(bool on) = 0;
    virtual void InvalidateAllTracklets() = 0;
    virtual void InvalidateTracklet(int32_t trackerId) = 0;
    virtual void ClearTrackletTokens() = 0;
    virtual void EnableFakeFace(bool on) = 0;
    virtual void SetAntiSpoofingAccuracy(const std::string &levelName) = 0;
    virtual void SetRecognitionAccuracy(const std::string &levelName) = 0;
    virtual void EnableFaceUnlock(bool on) = 0;
    virtual void ResetFaceUnlockCounter() = 0;
    // Pixels of the frame face unlock captured for a new track, once; else null.
    virtual const uint8_t *GetFasProcessTargetFaceIfAny() = 0;

    // Stages of the recognizer outside its virtual interface, for callers
    // that run the pipeline step by step. They use the recognizer's own
    // thresholds and databases.
    //
    // Keeps at most maxFaces boxes of the classes in `types` (removed from
    // objects) in `selected`, the most prominent first when there are more.
    void BoxSelection(uint32_t maxFaces, std::vector<VxObject> &objects, const std::set<VxObjectType> &types,
                      bool skipMasked, bool checkLargeFaces, std::vector<VxObject> &selected, int detWidth,
                      int detHeight);
    // Drops faces without an embedding (and non-faces) and clears the quality
    // flag of embeddings that should not be trusted.
    void EvaluateValidityOfFaceEmbeddings(std::vector<VxObject> &faces);
    // Names the face (its record's embedding must be filled) from the face
    // database, or gives it the access token of the access database.
    void MatchFaceInDB(VxObject &object);
    void MatchFaceInAccessDB(VxObject &object);

    // Writes the registration record "not_enrolled.txt" in one piece.
    // False (with an error line) when the file could not be written whole.
    static bool SaveRegistrationRecord(const std::string &path, const RegistrationRecord &record);

    std::unique_ptr<ObjectDetector> faceDetector;
    std::unique_ptr<ObjectDetector> enrollDetector;
    std::unique_ptr<ObjectDetector> maskDetector;
    bool eptzEnabled = false;
    std::string eptzMount;
};

// Builds the recognizer named `name`; only "Vx" exists. Throws
// std::invalid_argument "Unknown Recognizer Name: <name>" otherwise.
std::unique_ptr<FaceRecognitionSDK> CreateFaceRecognizer(const std::string &name, const InferOption option);

// Whether `name` is one RegisterFaceImages gives the folder it enrols in (or
// sets the old database aside in) beside its database directory D: "." +
// D's name + ".enrolling-" + six characters. Such a folder outlives only an
// enrolment that was killed.
bool IsEnrolmentStagingName(const std::string &name);
// D's name in such a name, empty when `name` is none. Where the filesystem
// cannot swap two directories at once, D is set aside under such a name and
// the new D renamed into place: a kill between the two leaves D missing and
// both databases whole under such names.
std::string EnrolmentStagingBase(const std::string &name);

}  // namespace optiva
}  // namespace qelt
