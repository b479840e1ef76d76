// The route table, the common reply, and the lock every handler enters through.
#include "qelt/common/logging.h"
#include "qelt/common/service_utils.h"
#include "qelt/vexa/face_op.h"

#include <stdexcept>

namespace qelt {
namespace vexa {

namespace {

// Routes whose handlers are not built yet; each answers 501 until it is.
struct PendingRoute {
    const char *method;
    const char *path;
};
const PendingRoute kPendingRoutes[] = {
    {"POST", "/logging"},
    {"GET", "/logging"},
    {"GET", "/db"},
    {"GET", "/db/:dbname"},
    {"GET", "/db/:dbname/subjects"},
    {"GET", "/db/:dbname/subjects/:subjectname"},
    {"GET", "/db/:dbname/query"},
    {"GET", "/db/:dbname/index"},
    {"GET", "/db/:dbname/instances"},
    {"POST", "/psql/conf_settings"},
    {"GET", "/psql/conf_settings"},
    {"GET", "/psql/accuracy_config"},
    {"POST", "/psql/accuracy_config"},
    {"POST", "/psql/nameassign"},
    {"POST", "/psql/export_db"},
    {"POST", "/psql/load_db"},
    {"GET", "/psql/index"},
    {"GET", "/psql/subject_id"},
    {"GET", "/psql/subject_name"},
    {"GET", "/psql/subjects"},
    {"GET", "/psql"},
    {"DELETE", "/psql"},
    {"POST", "/psql/move_instance"},
    {"POST", "/psql/merge-groups"},
    {"POST", "/psql/drop_instance"},
    {"POST", "/psql/drop_subject"},
    {"POST", "/psql/expire"},
    {"GET", "/psql/auto_regroup"},
    {"GET", "/search/similarity"},
    {"GET", "/search/subject_quality"},
    {"GET", "/search/settings"},
    {"POST", "/search/settings"},
};

int Ping(const net::HttpRequest &, net::HttpResponse &response) {
    response.setText("\npong", "text/plain");
    return 200;
}

int Version(const net::HttpRequest &, net::HttpResponse &response) {
    response.setText(kAPIVersion + "\n", "text/plain");
    return 200;
}

}  // namespace

int FaceOp::ResponseStatus(net::HttpResponse *response, int code, const char *message) {
    // Failures carry their reason as JSON too, so that clients see more than
    // the status; a 204 goes out without a body.
    if (code == 204) {
        response->json = nlohmann::json();
        response->body.clear();
        return code;
    }
    if (code >= 400 && !response->isJson()) {
        response->setJson(nlohmann::json::object());
    }
    const std::string text = message ? std::string(message) : net::StatusReason(code);
    response->set("code", code);
    response->set("message", text);
    if (code >= 400) {
        // The server answers a failure without body text with its own page.
        response->setText(response->serializedBody(), "application/json");
    }
    return code;
}

int FaceOp::NotBuiltYet(const net::HttpRequest &request, net::HttpResponse &response) {
    response.setJson(nlohmann::json::object());
    const std::string message = request.method + " " + request.path + " is not built yet";
    return ResponseStatus(&response, 501, message.c_str());
}

bool FaceOp::RegisterHttp(net::Router &router) {
    // One lock for every handler: the service's state is not thread-safe,
    // whatever number of workers the server runs.
    const auto entered = [this](int (FaceOp::*handler)(const net::HttpRequest &, net::HttpResponse &)) {
        return [this, handler](const net::HttpRequest &request, net::HttpResponse &response) {
            std::lock_guard<std::mutex> lock(serviceMutex);
            try {
                return (this->*handler)(request, response);
            } catch (const std::exception &e) {
                VX_LOG_ERROR("{} {} failed: {}", request.method, request.path, e.what());
                response.setJson(nlohmann::json::object());
                return ResponseStatus(&response, 500);
            }
        };
    };
    try {
        router.GET("/ping", Ping);
        router.GET("/version", Version);
        router.POST("/psql/match-person", entered(&FaceOp::MatchPersonEmbeddings));
        router.POST("/psql/savefacedata", entered(&FaceOp::SaveDataToPsql));
        router.POST("/search/subjects", entered(&FaceOp::SearchSubjects));
        for (const auto &route : kPendingRoutes) {
            router.add(route.method, route.path, entered(&FaceOp::NotBuiltYet));
        }
    } catch (const std::exception &e) {
        VX_LOG_ERROR("{}", e.what());
        return false;
    }
    return true;
}

}  // namespace vexa
}  // namespace qelt
