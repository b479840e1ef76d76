// The route table, the common reply, and the lock every handler enters through.
#include "qelt/common/logging.h"
#include "qelt/common/service_utils.h"
#include "qelt/vexa/face_op.h"

#include <mutex>
#include <shared_mutex>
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
    using Handler = int (FaceOp::*)(const net::HttpRequest &, net::HttpResponse &);
    const auto guarded = [this](Handler handler, auto lock) {
        return [this, handler, lock](const net::HttpRequest &request, net::HttpResponse &response) {
            [[maybe_unused]] const auto held = lock();
            try {
                return (this->*handler)(request, response);
            } catch (const std::exception &e) {
                VX_LOG_ERROR("{} {} failed: {}", request.method, request.path, e.what());
                response.setJson(nlohmann::json::object());
                return ResponseStatus(&response, 500);
            }
        };
    };
    // A reading route sees the state of whole changes only.
    const auto entered = [this, guarded](Handler handler) {
        return guarded(handler, [this] { return ReadingMemory(); });
    };
    // A changing route waits for the changes that came before it; it locks
    // memory itself around its change (ChangingMemory). Its JSON body is
    // parsed before it waits: parsing changes nothing, and a large body
    // would otherwise hold up the changes behind it.
    const auto changing = [this, guarded](Handler handler) {
        const auto locked = guarded(handler, [this] { return TakingTurn(); });
        return [locked](const net::HttpRequest &request, net::HttpResponse &response) {
            request.json();
            return locked(request, response);
        };
    };
    // A save takes its place in the line itself, on arrival, and does before
    // its turn what no earlier change can alter.
    const auto arriving = [this, guarded](Handler handler) {
        const auto unlocked = guarded(handler, [] { return 0; });
        return [unlocked](const net::HttpRequest &request, net::HttpResponse &response) {
            request.json();
            return unlocked(request, response);
        };
    };
    // A setting changes memory only: it holds its turn and memory for its
    // whole request, taken in that order like every change.
    const auto setting = [this, guarded](Handler handler) {
        return guarded(handler, [this] { return TurnAndMemory(); });
    };
    try {
        router.GET("/ping", Ping);
        router.GET("/version", Version);
        router.POST("/psql/match-person", entered(&FaceOp::MatchPersonEmbeddings));
        router.POST("/psql/savefacedata", arriving(&FaceOp::SaveDataToPsql));
        router.POST("/search/subjects", entered(&FaceOp::SearchSubjects));
        // settings and queries
        router.POST("/logging", setting(&FaceOp::SetLogLevel));
        router.GET("/logging", entered(&FaceOp::GetLogLevel));
        router.GET("/db", entered(&FaceOp::GetDB));
        router.GET("/db/:dbname", entered(&FaceOp::GetDB));
        router.GET("/db/:dbname/subjects", entered(&FaceOp::GetSubjects));
        router.GET("/db/:dbname/subjects/:subjectname", entered(&FaceOp::GetSubjects));
        router.GET("/db/:dbname/query", entered(&FaceOp::Query));
        router.GET("/db/:dbname/index", entered(&FaceOp::GetIndex));
        router.GET("/db/:dbname/instances", entered(&FaceOp::GetInstances));
        router.POST("/psql/conf_settings", setting(&FaceOp::SetFaceConfidenceParams));
        router.GET("/psql/conf_settings", entered(&FaceOp::GetFaceConfidenceParams));
        router.GET("/psql/accuracy_config", entered(&FaceOp::GetConfig));
        router.POST("/psql/accuracy_config", changing(&FaceOp::SetConfig));
        router.GET("/psql/index", entered(&FaceOp::GetIndexFromPsql));
        router.GET("/psql/subject_id", changing(&FaceOp::GetSubjectIdFromPsql));
        router.GET("/psql/subject_name", entered(&FaceOp::GetSubjectNameFromPsql));
        router.GET("/psql/subjects", entered(&FaceOp::GetSubjectFromPsql));
        router.GET("/psql", entered(&FaceOp::GetPsqlDB));
        router.add("DELETE", "/psql", changing(&FaceOp::DeletePsqlDB));
        router.GET("/psql/auto_regroup", changing(&FaceOp::AutoReGroup));
        router.GET("/search/similarity", entered(&FaceOp::GetSimilarityFromUids));
        router.GET("/search/subject_quality", entered(&FaceOp::GetSubjectQuality));
        router.GET("/search/settings", entered(&FaceOp::GetSearchSettings));
        router.POST("/search/settings", setting(&FaceOp::SetSearchSettings));
        // changing routes
        router.POST("/psql/nameassign", changing(&FaceOp::SubjectNameAssignToPsql));
        router.POST("/psql/export_db", changing(&FaceOp::ExportEnrollDBFromPsql));
        router.POST("/psql/load_db", changing(&FaceOp::LoadEnrollDBToPsql));
        router.POST("/psql/move_instance", changing(&FaceOp::MoveInstancePsql));
        router.POST("/psql/merge-groups", changing(&FaceOp::PseudoMergeGroups));
        router.POST("/psql/drop_instance", changing(&FaceOp::DropInstancePsql));
        router.POST("/psql/drop_subject", changing(&FaceOp::DropSubjectPsql));
        router.POST("/psql/expire", changing(&FaceOp::ExpireInstancePsql));
    } catch (const std::exception &e) {
        VX_LOG_ERROR("{}", e.what());
        return false;
    }
    return true;
}

}  // namespace vexa
}  // namespace qelt
