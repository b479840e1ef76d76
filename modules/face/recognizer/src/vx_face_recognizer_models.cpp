// Model loading: finding each model of the recognizer in a model directory
// by its stem, building it and switching off the stages whose model is
// missing.
#include <opencv2/core/utility.hpp>

#include <exception>
#include <functional>

#include "qelt/common/logging.h"
#include "qelt/optiva/file_utils.h"
#include "qelt/optiva/vx_face_age_gender.h"
#include "qelt/optiva/vx_face_antispoof_2d.h"
#include "qelt/optiva/vx_face_extractor.h"
#include "qelt/optiva/vx_face_landmark.h"
#include "qelt/optiva/vx_face_pose.h"
#include "qelt/optiva/vx_face_ssdlite_detector.h"
#include "qelt/optiva/vx_face_verifier.h"
#include "qelt/optiva/vx_face_yolov5_detector.h"
#include "vx_face_recognizer.h"
#include "vx_yolox_v2.h"

namespace qelt {
namespace optiva {

// The face and attack detectors share one class. Any other kind gives null, which LoadModel logs
// as having no model class and counts as a failure.
std::unique_ptr<ObjectDetector> FaceModelFactory::MakeDetector(FaceModelKind kind) {
    switch (kind) {
    case FaceModelKind::faceDetector:
    case FaceModelKind::attackDetector:
        return std::make_unique<VxYoloXV2>();
    case FaceModelKind::enrollDetector:
        return std::make_unique<VxFaceSSDLiteDetector>();
    case FaceModelKind::maskDetector:
        return std::make_unique<VxFaceYoloV5Detector>();
    default:
        return nullptr;
    }
}

// Both anti-spoofing kinds share one classifier class, and both verifiers share the crop-quality
// class.
std::unique_ptr<AttrModel> FaceModelFactory::MakeAttrModel(FaceModelKind kind) {
    switch (kind) {
    case FaceModelKind::landmark:
        return std::make_unique<VxFaceLandmark>();
    case FaceModelKind::pose:
        return std::make_unique<VxFacePoseEstimator>();
    case FaceModelKind::antiSpoof:
    case FaceModelKind::antiSpoofContext:
        return std::make_unique<VxFaceAntiSpoofClassifier2D>();
    case FaceModelKind::cropQualityVerifier:
    case FaceModelKind::nonFaceVerifier:
        return std::make_unique<VxFaceCropQualityVerifier>();
    default:
        return nullptr;
    }
}

// Builds the models that take an aligned face: the extractor and age-gender. Any other kind gives
// null.
std::unique_ptr<FaceAttrModel> FaceModelFactory::MakeAlignedModel(FaceModelKind kind) {
    switch (kind) {
    case FaceModelKind::extractor:
        return std::make_unique<VxFaceExtractor>();
    case FaceModelKind::ageGender:
        return std::make_unique<VxFaceAgeGenderModel>();
    default:
        return nullptr;
    }
}

// Globs modelDir/stem.* in that directory only and takes the first match. With no match it returns
// the bare path, which then fails the callers' IsFileExist check. The dot in the pattern keeps
// "Mirrim_antispoof2d" from matching "Mirrim_antispoof2d_context.bin".
std::string FindModelPath(const std::string &modelDir, const std::string &stem) {
    const std::string path = modelDir + "/" + stem;
    std::vector<cv::String> matches;
    cv::glob(path + ".*", matches, false);
    return matches.empty() ? path : std::string(matches.front());
}

namespace {

// Builds and initialises one model into a new object; the member it is meant
// for is replaced only when that worked. A model that throws counts as
// missing: logged at error, `failed` set.
template <typename Model>
bool LoadModel(const char *what, const std::string &path, std::unique_ptr<Model> &member,
               const std::function<std::unique_ptr<Model>()> &make,
               const std::function<void(Model &)> &init, bool &failed) {
    try {
        std::unique_ptr<Model> model = make();
        if (!model) {
            VX_LOG_ERROR("{} model: {} has no model class", what, path);
            failed = true;
            return false;
        }
        // Init may throw. `member` is assigned only after Init returns, so a throwing model leaves
        // any earlier model in place.
        init(*model);
        member = std::move(model);
        return true;
    } catch (const std::exception &e) {
        VX_LOG_ERROR("{} model: {} failed to load: {}", what, path, e.what());
    } catch (...) {
        VX_LOG_ERROR("{} model: {} failed to load", what, path);
    }
    failed = true;
    return false;
}

const char *YesNo(bool held) { return held ? "YES" : "NO"; }

}  // namespace

// Resolves each model path, applies the "auto" accuracy, then loads the models in turn. A missing
// file or a failed load turns off the matching enable flag. The method returns -1 only when
// LoadModel reported a failure; missing files are only warned about.
int VxFaceRecognizer::Init(const std::string &modelDir, int engineHint, int, float detectionConfidence) {
    const std::string detectPath = FindModelPath(modelDir, "Mirrim_detect_fast");
    const std::string maskPath = FindModelPath(modelDir, "Mirrim_mask");
    const std::string lmkPath = FindModelPath(modelDir, "Mirrim_lmk");
    const std::string extractPath = FindModelPath(modelDir, "Mirrim_extract");
    const std::string agePath = FindModelPath(modelDir, "Mirrim_age");
    const std::string posePath = FindModelPath(modelDir, "Mirrim_pose");
    const std::string spoofPath = FindModelPath(modelDir, "Mirrim_antispoof2d");
    const std::string contextPath = FindModelPath(modelDir, "Mirrim_antispoof2d_context");
    const std::string attackPath = FindModelPath(modelDir, "Mirrim_antispoof_attack");
    const std::string verifierPath = FindModelPath(modelDir, "Mirrim_verifier");
    const std::string nonFacePath = FindModelPath(modelDir, "Mirrim_nonface_verifier");
    enrollDetectorModelPath = FindModelPath(modelDir, "Mirrim_enroll");

    // This is applied before any model loads, so the thresholds are set even if every model is
    // absent.
    SetRecognitionAccuracy("auto");

    bool failed = false;
    // Each helper wraps one factory call or one Init call as the std::function that LoadModel
    // takes. Path, hint and confidence are captured by value.
    const auto detector = [this](FaceModelKind kind) {
        return std::function<std::unique_ptr<ObjectDetector>()>([this, kind] { return models->MakeDetector(kind); });
    };
    const auto attr = [this](FaceModelKind kind) {
        return std::function<std::unique_ptr<AttrModel>()>([this, kind] { return models->MakeAttrModel(kind); });
    };
    const auto aligned = [this](FaceModelKind kind) {
        return std::function<std::unique_ptr<FaceAttrModel>()>(
            [this, kind] { return models->MakeAlignedModel(kind); });
    };
    const auto initDetector = [](const std::string &path, int hint, float conf) {
        return std::function<void(ObjectDetector &)>(
            [path, hint, conf](ObjectDetector &d) { d.Init(path, hint, 0, conf); });
    };
    const auto initAttr = [](const std::string &path, int option) {
        return std::function<void(AttrModel &)>([path, option](AttrModel &m) { m.Init(path, option); });
    };
    const auto initAligned = [](const std::string &path, int option) {
        return std::function<void(FaceAttrModel &)>([path, option](FaceAttrModel &m) { m.Init(path, option); });
    };

    // With the file missing, LoadModel is never called. The second IsFileExist check tells that
    // case apart from a load failure, which LoadModel has already logged.
    if (!IsFileExist(detectPath) ||
        !LoadModel<ObjectDetector>("Face detection", detectPath, faceDetector, detector(FaceModelKind::faceDetector),
                                   initDetector(detectPath, engineHint, detectionConfidence), failed)) {
        if (!IsFileExist(detectPath)) {
            VX_LOG_WARN("Face detection model: {} doesn't exist!", detectPath);
        }
        enableFaceDetection = false;
    }
    if (!IsFileExist(maskPath) ||
        !LoadModel<ObjectDetector>("Face mask", maskPath, maskDetector, detector(FaceModelKind::maskDetector),
                                   initDetector(maskPath, engineHint, detectionConfidence), failed)) {
        if (!IsFileExist(maskPath)) {
            VX_LOG_WARN("Face mask model: {} doesn't exist!", maskPath);
        }
        enableMaskDetection = false;
    }
    // Landmark and extractor have no stage switch here. Their absence is handled by the
    // recognition check after all loads.
    if (!IsFileExist(lmkPath)) {
        VX_LOG_WARN("Landmark model: {} doesn't exist!", lmkPath);
    } else {
        LoadModel<AttrModel>("Landmark", lmkPath, landmarkModel, attr(FaceModelKind::landmark),
                             initAttr(lmkPath, engineHint), failed);
    }
    if (!IsFileExist(extractPath)) {
        VX_LOG_WARN("Extractor model: {} doesn't exist!", extractPath);
    } else {
        LoadModel<FaceAttrModel>("Extractor", extractPath, extractorModel, aligned(FaceModelKind::extractor),
                                 initAligned(extractPath, engineHint), failed);
    }
    // Age-gender and every later model are initialised with option 1 rather than `engineHint`.
    if (!IsFileExist(agePath) ||
        !LoadModel<FaceAttrModel>("Age Gender", agePath, ageGenderModel, aligned(FaceModelKind::ageGender),
                                  initAligned(agePath, 1), failed)) {
        if (!IsFileExist(agePath)) {
            VX_LOG_WARN("Age Gender model: {} doesn't exist!", agePath);
        }
        enableAgeGender = false;
    }
    if (!IsFileExist(posePath) ||
        !LoadModel<AttrModel>("Pose", posePath, poseModel, attr(FaceModelKind::pose), initAttr(posePath, 1), failed)) {
        if (!IsFileExist(posePath)) {
            VX_LOG_WARN("Pose model: {} doesn't exist!", posePath);
        }
        enablePoseEstimation = false;
    }
    // Liveness needs both files. If the first model fails, the context model is not tried. If only
    // the context model fails, `antiSpoofModel` stays loaded but both stages are switched off.
    const bool livenessFiles = IsFileExist(spoofPath) && IsFileExist(contextPath);
    if (!livenessFiles) {
        VX_LOG_WARN("Liveness model: {} or {} doesn't exist!", spoofPath, contextPath);
    }
    if (!livenessFiles ||
        !LoadModel<AttrModel>("Liveness", spoofPath, antiSpoofModel, attr(FaceModelKind::antiSpoof),
                              initAttr(spoofPath, 1), failed) ||
        !LoadModel<AttrModel>("Liveness context", contextPath, antiSpoofContextModel,
                              attr(FaceModelKind::antiSpoofContext), initAttr(contextPath, 1), failed)) {
        enableLiveness2D = false;
        enableAntiSpoofing = false;
    }
    // No stage switch depends on the attack detector. It loads with confidence -1.0f and its
    // success is logged at warning level.
    if (!IsFileExist(attackPath)) {
        VX_LOG_WARN("Attack detector model: {} doesn't exist!", attackPath);
    } else if (LoadModel<ObjectDetector>("Attack detector", attackPath, attackDetector,
                                         detector(FaceModelKind::attackDetector), initDetector(attackPath, 1, -1.0f),
                                         failed)) {
        VX_LOG_WARN("Attack detector model: {} initialized", attackPath);
    }
    if (!IsFileExist(verifierPath) ||
        !LoadModel<AttrModel>("Quality assess", verifierPath, cropQualityVerifier,
                              attr(FaceModelKind::cropQualityVerifier), initAttr(verifierPath, 1), failed)) {
        if (!IsFileExist(verifierPath)) {
            VX_LOG_WARN("Quality assess model: {} doesn't exist!", verifierPath);
        }
        enableCropQualityVerifier = false;
    }
    if (!IsFileExist(nonFacePath) ||
        !LoadModel<AttrModel>("Non-face quality assess", nonFacePath, nonFaceVerifier,
                              attr(FaceModelKind::nonFaceVerifier), initAttr(nonFacePath, 1), failed)) {
        if (!IsFileExist(nonFacePath)) {
            VX_LOG_WARN("Non-face quality assess model: {} doesn't exist!", nonFacePath);
        }
        enableNonFaceVerifier = false;
    }
    // Recognition needs both the landmark and extractor models. EnableFaceRecognition applies the
    // same test.
    if (!extractorModel || !landmarkModel) {
        enableRecognition = false;
        VX_LOG_CRITICAL("Disable face recognition pipeline due to model missing (lmk or extractor)");
    }

    // Both databases are replaced by new empty ones, so LoadFaceDB and LoadAccessDB must be called
    // after Init.
    faceDB = std::make_unique<EnrollDB>();
    accessDB = std::make_unique<EnrollDB>();
    initialized = true;
    tracker.matchThreshold = 1.19f;

    VX_LOG_INFO("Face recognition system initialized with models:");
    VX_LOG_INFO("  - Face Detector:        {}", YesNo(faceDetector != nullptr));
    VX_LOG_INFO("  - Face Mask Classifier: {}", YesNo(maskDetector != nullptr));
    VX_LOG_INFO("  - Face Landmark:        {}", YesNo(landmarkModel != nullptr));
    VX_LOG_INFO("  - Face Extractor:       {}", YesNo(extractorModel != nullptr));
    VX_LOG_INFO("  - Age/Gender Model:     {}", YesNo(ageGenderModel != nullptr));
    VX_LOG_INFO("  - Pose Estimator:       {}", YesNo(poseModel != nullptr));
    VX_LOG_INFO("  - Liveness 2D Model:    {}", YesNo(antiSpoofModel != nullptr));
    VX_LOG_INFO("  - Face Crop QA Model:   {}", YesNo(cropQualityVerifier != nullptr));
    VX_LOG_INFO("  - Non-face QA Model:    {}", YesNo(nonFaceVerifier != nullptr));
    // Counts nine models. The attack detector, the context model and the enrollment detector are
    // not included.
    const int loaded = (faceDetector != nullptr) + (maskDetector != nullptr) + (landmarkModel != nullptr) +
                       (extractorModel != nullptr) + (ageGenderModel != nullptr) + (poseModel != nullptr) +
                       (antiSpoofModel != nullptr) + (cropQualityVerifier != nullptr) + (nonFaceVerifier != nullptr);
    VX_LOG_INFO("Total models loaded: {}", loaded);
    return failed ? -1 : 0;
}

// Always returns 0. A missing file or failed load is only logged, and the local `failed` flag is
// never read.
int VxFaceRecognizer::InitEnrollDetector(const std::string &modelPath, int flag, float confidence) {
    if (IsFileExist(modelPath)) {
        bool failed = false;
        LoadModel<ObjectDetector>(
            "Enrollment detector", modelPath, enrollDetector,
            [this] { return models->MakeDetector(FaceModelKind::enrollDetector); },
            [&](ObjectDetector &d) { d.Init(modelPath, flag, 0, confidence); }, failed);
    } else {
        VX_LOG_WARN("Enrollment detector model: {} doesn't exist!", modelPath);
    }
    VX_LOG_INFO("  - Enroll Detector Model: {}", YesNo(enrollDetector != nullptr));
    return 0;
}

}  // namespace optiva
}  // namespace qelt
