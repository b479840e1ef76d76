// The route table, the common reply, and the lock every handler enters through.
#include "qelt/common/logging.h"
#include "qelt/common/service_utils.h"
#include "qelt/vexa/face_op.h"

#include <stdexcept>

namespace qelt {
namespace vexa {

namespace {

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
        // settings and queries
        router.POST("/logging", entered(&FaceOp::SetLogLevel));
        router.GET("/logging", entered(&FaceOp::GetLogLevel));
        router.GET("/db", entered(&FaceOp::GetDB));
        router.GET("/db/:dbname", entered(&FaceOp::GetDB));
        router.GET("/db/:dbname/subjects", entered(&FaceOp::GetSubjects));
        router.GET("/db/:dbname/subjects/:subjectname", entered(&FaceOp::GetSubjects));
        router.GET("/db/:dbname/query", entered(&FaceOp::Query));
        router.GET("/db/:dbname/index", entered(&FaceOp::GetIndex));
        router.GET("/db/:dbname/instances", entered(&FaceOp::GetInstances));
        router.POST("/psql/conf_settings", entered(&FaceOp::SetFaceConfidenceParams));
        router.GET("/psql/conf_settings", entered(&FaceOp::GetFaceConfidenceParams));
        router.GET("/psql/accuracy_config", entered(&FaceOp::GetConfig));
        router.POST("/psql/accuracy_config", entered(&FaceOp::SetConfig));
        router.GET("/psql/index", entered(&FaceOp::GetIndexFromPsql));
        router.GET("/psql/subject_id", entered(&FaceOp::GetSubjectIdFromPsql));
        router.GET("/psql/subject_name", entered(&FaceOp::GetSubjectNameFromPsql));
        router.GET("/psql/subjects", entered(&FaceOp::GetSubjectFromPsql));
        router.GET("/psql", entered(&FaceOp::GetPsqlDB));
        router.add("DELETE", "/psql", entered(&FaceOp::DeletePsqlDB));
        router.GET("/psql/auto_regroup", entered(&FaceOp::AutoReGroup));
        router.GET("/search/similarity", entered(&FaceOp::GetSimilarityFromUids));
        router.GET("/search/subject_quality", entered(&FaceOp::GetSubjectQuality));
        router.GET("/search/settings", entered(&FaceOp::GetSearchSettings));
        router.POST("/search/settings", entered(&FaceOp::SetSearchSettings));
        // changing routes
        router.POST("/psql/nameassign", entered(&FaceOp::SubjectNameAssignToPsql));
        router.POST("/psql/export_db", entered(&FaceOp::ExportEnrollDBFromPsql));
        router.POST("/psql/load_db", entered(&FaceOp::LoadEnrollDBToPsql));
        router.POST("/psql/move_instance", entered(&FaceOp::MoveInstancePsql));
        router.POST("/psql/merge-groups", entered(&FaceOp::PseudoMergeGroups));
        router.POST("/psql/drop_instance", entered(&FaceOp::DropInstancePsql));
        router.POST("/psql/drop_subject", entered(&FaceOp::DropSubjectPsql));
        router.POST("/psql/expire", entered(&FaceOp::ExpireInstancePsql));
    } catch (const std::exception &e) {
        VX_LOG_ERROR("{}", e.what());
        return false;
    }
    return true;
}

}  // namespace vexa
}  // namespace qelt
