// The recognizer of the face pipeline, used only for offline enrolment.
#include "qelt/common/logging.h"
#include "qelt/optiva/face_recognizer.h"
#include "qelt/vexa/face_op.h"

#include <filesystem>

namespace qelt {
namespace vexa {

void FaceOp::RecognizerDeleter::operator()(optiva::FaceRecognitionSDK *r) const { delete r; }

void FaceOp::CreateRecognizer(const std::string &modelDirectory) {
    std::error_code ec;
    // If the path is not a directory, or cannot be checked, the method returns silently and leaves
    // modelDir and any existing recognizer as they were.
    if (!std::filesystem::is_directory(modelDirectory, ec)) {
        return;
    }
    modelDir = modelDirectory;
    try {
        recognizer.reset(optiva::CreateFaceRecognizer("Vx", optiva::InferOption{false, 1, 0}).release());
        recognizer->Init(modelDir, 1, 0, -1.0f);
    } catch (const std::exception &e) {
        VX_LOG_ERROR("Recognizer failed to start: {}", e.what());
        // A recognizer whose creation or Init throws is dropped, so RegisterFaceImages then does
        // nothing.
        recognizer.reset();
    }
}

void FaceOp::RegisterFaceImages(const std::string &imageFolder, const std::string &databaseDirectory) {
    if (recognizer) {
        recognizer->RegisterFaceImages(imageFolder, databaseDirectory);
    }
}

}  // namespace vexa
}  // namespace qelt
