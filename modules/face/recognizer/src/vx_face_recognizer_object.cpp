// The recognizer object: factory, construction, destruction and the
// operations that only store or forward a value.
#include <stdexcept>

#include "qelt/common/logging.h"
#include "vx_face_recognizer.h"

namespace qelt {
namespace optiva {

FaceRecognitionSDK::~FaceRecognitionSDK() = default;

// The uint8_t argument is ignored: class confidences are always read from index 0 of faceDetector.
// Without a face detector an empty, default-constructed ClassConfidences is returned.
ClassConfidences FaceRecognitionSDK::GetClassConfidences(uint8_t) {
    if (!faceDetector) {
        return {};
    }
    return faceDetector->GetClassConfidences(0);
}

namespace {

// The stages outside the virtual interface belong to the one recognizer
// CreateFaceRecognizer makes.
VxFaceRecognizer &Vx(FaceRecognitionSDK &sdk) {
    // The cast fails for any FaceRecognitionSDK subclass other than VxFaceRecognizer. The
    // logic_error then escapes from whichever forwarding method called Vx below.
    auto *recognizer = dynamic_cast<VxFaceRecognizer *>(&sdk);
    if (recognizer == nullptr) {
        throw std::logic_error("not a recognizer made by CreateFaceRecognizer");
    }
    return *recognizer;
}

}  // namespace

void FaceRecognitionSDK::BoxSelection(uint32_t maxFaces, std::vector<VxObject> &objects,
                                      const std::set<VxObjectType> &types, bool skipMasked, bool checkLargeFaces,
                                      std::vector<VxObject> &selected, int detWidth, int detHeight) {
    // The qualification is needed. Inside this member, an unqualified BoxSelection would find the
    // member itself rather than the namespace-level function that takes the recognizer's selection
    // parameters.
    optiva::BoxSelection(Vx(*this).SelectionParams(), maxFaces, objects, types, skipMasked, checkLargeFaces, selected,
                         detWidth, detHeight);
}

void FaceRecognitionSDK::EvaluateValidityOfFaceEmbeddings(std::vector<VxObject> &faces) {
    Vx(*this).EvaluateValidityOfFaceEmbeddings(faces);
}

void FaceRecognitionSDK::MatchFaceInDB(VxObject &object) { Vx(*this).MatchFaceInDB(object); }

void FaceRecognitionSDK::MatchFaceInAccessDB(VxObject &object) { Vx(*this).MatchFaceInAccessDB(object); }

// The loggers are set up on every call, before the name is checked, so even a refused name
// initialises logging. Only "Vx" is accepted. A null factory is replaced by a default
// FaceModelFactory, and the shared pointer is moved into the recognizer.
std::unique_ptr<FaceRecognitionSDK> CreateFaceRecognizer(const std::string &name, const InferOption option,
                                                         std::shared_ptr<FaceModelFactory> models) {
    InitCvLogger("");
    InitLoggers("SYSTEM", "sys_log_rotate", "");
    VX_LOG_DEBUG("Create Detector: {}", name);
    if (name != "Vx") {
        throw std::invalid_argument("Unknown Recognizer Name: " + name);
    }
    if (!models) {
        models = std::make_shared<FaceModelFactory>();
    }
    return std::make_unique<VxFaceRecognizer>(option, std::move(models));
}

std::unique_ptr<FaceRecognitionSDK> CreateFaceRecognizer(const std::string &name, const InferOption option) {
    // Passing nullptr makes the three-argument overload create the default model factory.
    return CreateFaceRecognizer(name, option, nullptr);
}

VxFaceRecognizer::VxFaceRecognizer(const InferOption &option, std::shared_ptr<FaceModelFactory> modelFactory)
    : models(std::move(modelFactory)) {
    // Relies on the FaceVerifyType values from is_invalid_cropped to non_face being contiguous
    // integers. Each of them gets a threshold of 0, so at construction any positive verifier score
    // exceeds its threshold.
    for (int type = static_cast<int>(FaceVerifyType::is_invalid_cropped);
         type <= static_cast<int>(FaceVerifyType::non_face); ++type) {
        verifierThresholds[static_cast<FaceVerifyType>(type)] = 0.0f;
    }
    // Captures the switch values the members hold at this point, in this fixed order, so they can
    // be compared or restored later as a group.
    savedSwitches = {enableSmallFaceFilter, enableBoundaryFilter,    enableBlurFilter,       enableMaskDetection,
                     enableCropQualityFilter, enableNonFaceCheck, enableEmbeddingValidity};
    inferOption = option;
}

VxFaceRecognizer::~VxFaceRecognizer() {
    // The explicit resets release the models and databases in this order, faceDetector first and
    // accessDB last, before the remaining members are destroyed. enrollDetector is released
    // whether or not initialisation happened.
    if (initialized) {
        faceDetector.reset();
        maskDetector.reset();
        landmarkModel.reset();
        extractorModel.reset();
        poseModel.reset();
        ageGenderModel.reset();
        faceDB.reset();
        accessDB.reset();
    }
    enrollDetector.reset();
}

VxObject *VxFaceRecognizer::GetTrackletObject(int32_t trackerId) {
    VxFaceTracklet *tracklet = tracker.FindTracklet(trackerId);
    // The pointer refers into a tracklet held by the tracker; it is null when no tracklet has the
    // id.
    return tracklet ? &tracklet->pivotObject : nullptr;
}

void VxFaceRecognizer::ApplyStrictModeRule() {
    // Strict tracking needs all three conditions: a recognition level above low, face-unlock off
    // and fake-face mode off. Any code that changes one of them must call this again, as
    // EnableFaceUnlock does.
    tracker.strictMode = recognitionLevel != RecognitionLevel::low && !faceUnlockMode && !fakeFaceMode;
}

void VxFaceRecognizer::EnableFaceUnlock(bool on) {
    faceUnlockMode = on;
    // Face unlock widens the tracking window from 2000 ms to 5000 ms.
    tracker.trackWindowMs = on ? 5000 : 2000;
    ApplyStrictModeRule();
    if (on) {
        // Allocates a 540-row by 360-column single-channel buffer whose contents are left
        // uninitialised. It is released again when face unlock is turned off.
        faceUnlockFrame = cv::Mat(540, 360, CV_8UC1);
    } else {
        faceUnlockFrame.release();
    }
}

}  // namespace optiva
}  // namespace qelt
