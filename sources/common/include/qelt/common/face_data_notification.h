// Interface through which the face-data client announces that the identity
// face records in PostgreSQL changed, without knowing who listens.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace qelt {
namespace utils {

class FaceDataNotificationHandler {
public:
    virtual ~FaceDataNotificationHandler() = default;

    // Called synchronously on the face-data client's event-loop thread with
    // the event type ("face_data_updated") and {"count": n, "timestamp": ms}.
    // The caller catches nothing: implementations handle their own failures.
    virtual void OnFaceDataChanged(const std::string &eventType, const nlohmann::json &data) = 0;
};

}  // namespace utils
}  // namespace qelt
