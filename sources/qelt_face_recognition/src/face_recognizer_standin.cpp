// Build without the face pipeline: there is no recognizer, so offline
// enrolment over the WebSocket is refused.
#include "qelt/common/logging.h"
#include "qelt/vexa/face_op.h"

namespace qelt {
namespace vexa {

void FaceOp::RecognizerDeleter::operator()(optiva::FaceRecognitionSDK *) const {}

void FaceOp::CreateRecognizer(const std::string &) {
    VX_LOG_WARN("Offline enrolment is not built in: no recognizer");
}

void FaceOp::RegisterFaceImages(const std::string &, const std::string &) {}

}  // namespace vexa
}  // namespace qelt
