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

void FaceOp::SetHandlerPools(net::HttpServerSettings &settings) {
    settings.handlerThreads = kQuickPoolThreads;
    settings.moreHandlerPools = {kStorePoolThreads, kChangePoolThreads};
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
    // A route that takes its locks itself. A route that reads the face store
    // is one: it holds no memory lock while it waits for PostgreSQL, so that
    // no change waits for memory behind it (and no search behind that
    // change); one that also reads memory locks it for that part alone.
    const auto unlocked = [guarded](Handler handler) { return guarded(handler, [] { return 0; }); };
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
    const auto arriving = [unlocked](Handler handler) {
        const auto run = unlocked(handler);
        return [run](const net::HttpRequest &request, net::HttpResponse &response) {
            request.json();
            return run(request, response);
        };
    };
    // A setting changes memory only: it holds its turn and memory for its
    // whole request, taken in that order like every change.
    const auto setting = [this, guarded](Handler handler) {
        return guarded(handler, [this] { return TurnAndMemory(); });
    };
    // Each kind of route runs on a pool of its own (SetHandlerPools), so
    // that no read of memory waits for a thread behind changes that wait for
    // their turn or for PostgreSQL, nor behind reads of the store.
    const auto read = [&router, entered](const char *path, Handler handler) {
        router.GET(path, entered(handler));
    };
    const auto readStore = [&router, unlocked](const char *path, Handler handler) {
        router.add("GET", path, unlocked(handler), kStorePool);
    };
    const auto change = [&router](const char *method, const char *path, net::HttpHandler handler) {
        router.add(method, path, std::move(handler), kChangePool);
    };
    try {
        router.GET("/ping", Ping);
        router.GET("/version", Version);
        router.POST("/psql/match-person", entered(&FaceOp::MatchPersonEmbeddings));
        change("POST", "/psql/savefacedata", arriving(&FaceOp::SaveDataToPsql));
        router.POST("/search/subjects", entered(&FaceOp::SearchSubjects));
        // settings and queries
        change("POST", "/logging", setting(&FaceOp::SetLogLevel));
        read("/logging", &FaceOp::GetLogLevel);
        read("/db", &FaceOp::GetDB);
        read("/db/:dbname", &FaceOp::GetDB);
        read("/db/:dbname/subjects", &FaceOp::GetSubjects);
        read("/db/:dbname/subjects/:subjectname", &FaceOp::GetSubjects);
        read("/db/:dbname/query", &FaceOp::Query);
        read("/db/:dbname/index", &FaceOp::GetIndex);
        read("/db/:dbname/instances", &FaceOp::GetInstances);
        change("POST", "/psql/conf_settings", setting(&FaceOp::SetFaceConfidenceParams));
        read("/psql/conf_settings", &FaceOp::GetFaceConfidenceParams);
        readStore("/psql/accuracy_config", &FaceOp::GetConfig);
        change("POST", "/psql/accuracy_config", changing(&FaceOp::SetConfig));
        readStore("/psql/index", &FaceOp::GetIndexFromPsql);
        change("GET", "/psql/subject_id", changing(&FaceOp::GetSubjectIdFromPsql));
        readStore("/psql/subject_name", &FaceOp::GetSubjectNameFromPsql);
        readStore("/psql/subjects", &FaceOp::GetSubjectFromPsql);
        readStore("/psql", &FaceOp::GetPsqlDB);
        change("DELETE", "/psql", changing(&FaceOp::DeletePsqlDB));
        change("GET", "/psql/auto_regroup", changing(&FaceOp::AutoReGroup));
        readStore("/search/similarity", &FaceOp::GetSimilarityFromUids);
        readStore("/search/subject_quality", &FaceOp::GetSubjectQuality);
        read("/search/settings", &FaceOp::GetSearchSettings);
        change("POST", "/search/settings", setting(&FaceOp::SetSearchSettings));
        // changing routes
        change("POST", "/psql/nameassign", changing(&FaceOp::SubjectNameAssignToPsql));
        change("POST", "/psql/export_db", changing(&FaceOp::ExportEnrollDBFromPsql));
        change("POST", "/psql/load_db", changing(&FaceOp::LoadEnrollDBToPsql));
        change("POST", "/psql/move_instance", changing(&FaceOp::MoveInstancePsql));
        change("POST", "/psql/merge-groups", changing(&FaceOp::PseudoMergeGroups));
        change("POST", "/psql/drop_instance", changing(&FaceOp::DropInstancePsql));
        change("POST", "/psql/drop_subject", changing(&FaceOp::DropSubjectPsql));
        change("POST", "/psql/expire", changing(&FaceOp::ExpireInstancePsql));
    } catch (const std::exception &e) {
        VX_LOG_ERROR("{}", e.what());
        return false;
    }
    return true;
}

}  // namespace vexa
}  // namespace qelt
