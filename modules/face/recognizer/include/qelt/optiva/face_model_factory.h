// Where the recognizer gets its model objects. The default factory builds
// the real detector and attribute-model classes; tests hand the recognizer a
// factory of their own.
#pragma once

#include <memory>
#include <string>

#include "qelt/optiva/face_attr_model.h"
#include "qelt/optiva/face_recognizer.h"
#include "qelt/optiva/object_detector.h"

namespace qelt {
namespace optiva {

// One per model of the model directory.
enum class FaceModelKind {
    faceDetector,
    enrollDetector,
    maskDetector,
    landmark,
    extractor,
    ageGender,
    pose,
    antiSpoof,
    antiSpoofContext,
    attackDetector,
    cropQualityVerifier,
    nonFaceVerifier,
};

class FaceModelFactory {
public:
    virtual ~FaceModelFactory() = default;
    // faceDetector, enrollDetector, maskDetector, attackDetector.
    virtual std::unique_ptr<ObjectDetector> MakeDetector(FaceModelKind kind);
    // landmark, pose, antiSpoof, antiSpoofContext and the two verifiers.
    virtual std::unique_ptr<AttrModel> MakeAttrModel(FaceModelKind kind);
    // extractor and ageGender: models that align their input on a template.
    virtual std::unique_ptr<FaceAttrModel> MakeAlignedModel(FaceModelKind kind);
};

// CreateFaceRecognizer with the models taken from `models`.
std::unique_ptr<FaceRecognitionSDK> CreateFaceRecognizer(const std::string &name, const InferOption option,
                                                         std::shared_ptr<FaceModelFactory> models);

// modelDir + "/" + stem + the first extension found (sorted), else the bare path.
std::string FindModelPath(const std::string &modelDir, const std::string &stem);

}  // namespace optiva
}  // namespace qelt
