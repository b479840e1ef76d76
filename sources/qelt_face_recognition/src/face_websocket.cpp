// The served WebSocket: "sayHello" and offline enrolment of an image folder.
#include "qelt/common/json_limits.h"
#include "qelt/common/logging.h"
#include "qelt/vexa/face_op.h"

#include <filesystem>
#include <iostream>

namespace qelt {
namespace vexa {

namespace fs = std::filesystem;

namespace {

template <typename Fn>
void LogFailure(Fn &&fn) {
    try {
        fn();
    } catch (const std::exception &e) {
        VX_LOG_ERROR("ws::OnMessage failed: {}", e.what());
    }
}

// The service's own databases, and "tmp": never a register's name.
const std::vector<std::string> &ReservedNames() {
    static const std::vector<std::string> names = {params::kKnownDBName,        params::kUnknownDBName,
                                                   params::kInvalidKnownDBName, params::kInvalidUnknownDBName,
                                                   params::kIdentityDBName,     "tmp"};
    return names;
}

// A held name that is a shard of one of the service's own databases: a
// reserved name and a shard number.
bool IsServiceShard(const std::string &held) {
    for (const std::string &reserved : ReservedNames()) {
        if (held.size() > reserved.size() && held.compare(0, reserved.size(), reserved) == 0 &&
            held.find_first_not_of("0123456789", reserved.size()) == std::string::npos) {
            return true;
        }
    }
    return false;
}

}  // namespace

bool FaceOp::RegisterWebsocket(net::WebSocketService &service) {
    // Open and close only log; a "register" may add a database, so it is a change.
    service.onOpen = [this](const net::WebSocketChannelPtr &channel, const std::shared_ptr<net::HttpRequest> &request) {
        OnOpen(channel, request);
    };
    service.onMessage = [this](const net::WebSocketChannelPtr &channel, const std::string &message) {
        LogFailure([&] { OnMessage(channel, message); });
    };
    service.onClose = [this](const net::WebSocketChannelPtr &channel) {
        OnClose(channel);
    };
    // What a message hands on (a "register", and what waits behind it) may
    // wait for its turn: it runs where changes do.
    service.workPool = kChangePool;
    return true;
}

// The server never times out a WebSocket connection, so there is no
// keep-alive timer to switch off here.
int FaceOp::OnOpen(const net::WebSocketChannelPtr &, const std::shared_ptr<net::HttpRequest> &) {
    VX_LOG_DEBUG("WebSocket::OnOpen");
    return 0;
}

int FaceOp::OnClose(const net::WebSocketChannelPtr &) {
    VX_LOG_DEBUG("WebSocket::OnClose");
    return 0;
}

bool FaceOp::ParseMessage(const std::string &message, nlohmann::json &out) {
    // Too deep a text counts as one that does not parse.
    std::string reason;
    if (!TryParseJsonBounded(message, out, &reason)) {
        std::cout << reason << std::endl;
        out = nullptr;
    }
    if (!out.is_object() || !out.contains(kFunctionName) || !out[kFunctionName].is_string()) {
        return false;
    }
    const std::string name = out[kFunctionName].get<std::string>();
    VX_LOG_DEBUG("functionName: {}", name);
    if (name == kFuncRegister) {
        return out.contains(kImageFolderPath) && out[kImageFolderPath].is_string() && out.contains(kDBName) &&
               out[kDBName].is_string();
    }
    return true;
}

bool FaceOp::CheckRegisterRequest(const std::string &imageFolder, const std::string &dbName, std::string &reason) {
    // dbName becomes a directory below the enrolment root and a database the
    // manager holds: one plain component, never a live database.
    if (dbName.empty() || dbName == "." || dbName == ".." || dbName.find('/') != std::string::npos ||
        dbName.find('\\') != std::string::npos || dbName.find('\0') != std::string::npos) {
        reason = "dbName must be one plain path component";
        return false;
    }
    // Names that begin with a dot belong to the service's own scratch work
    // (the import's database among them).
    if (dbName.front() == '.') {
        reason = "dbName must not begin with a dot";
        return false;
    }
    for (const std::string &reserved : ReservedNames()) {
        if (dbName == reserved) {
            reason = "dbName " + dbName + " is reserved";
            return false;
        }
    }
    // A database in use holds its first shard under dbName + "1"; a name
    // that was only looked up holds nothing yet.
    std::vector<std::string> held;
    if (enrollDBManager) {
        enrollDBManager->GetDBNames(held);
    }
    // Its first shard's directory must not be one of the service's in use
    // either. Any other database held as dbName + "1" is the one an earlier
    // register of dbName made or loaded (the service's scratch names begin
    // with a dot), and this register adds to it.
    for (const auto &name : held) {
        if (name == dbName || (name == dbName + "1" && IsServiceShard(name))) {
            reason = "dbName " + dbName + " names a database in use";
            return false;
        }
    }
    const fs::path folder(imageFolder);
    if (imageFolder.find('\0') != std::string::npos || !folder.is_absolute()) {
        reason = "imageFolder must be an absolute path";
        return false;
    }
    for (const auto &part : folder) {
        if (part == "." || part == "..") {
            reason = "imageFolder must not hold . or .. components";
            return false;
        }
    }
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) {
        reason = "imageFolder is not a directory";
        return false;
    }
    return true;
}

void FaceOp::RegisterFolder(const std::string &imageFolder, const std::string &dbName) {
    // The sharded manager holds dbName as its shard dbName1: take that up
    // first, unless an earlier register did, enrol into its directory, then
    // read what was enrolled. After a restart the manager no longer holds a
    // name registered before, and its directory's database is loaded rather
    // than written over, so the enrolment adds to it. An enrolment that adds
    // nothing leaves the database as it was taken up: empty, or an earlier
    // run's. Readers wait throughout, so none sees the database half enrolled.
    const auto memory = ChangingMemory();
    std::string reason;
    // Refused only when the database's files cannot be written; the manager
    // then leaves no name, folder or files of its own.
    if (!enrollDBManager->HasEnrollDB(dbName + "1") && !enrollDBManager->LoadOrCreateDB(dbName, reason)) {
        VX_LOG_ERROR("register of {} refused: {}", dbName, reason);
        return;
    }
    const std::string shardDir = dbDir + "/" + dbName + "1";
    RegisterFaceImages(imageFolder, shardDir);
    VX_LOG_DEBUG("registration done");
    VX_LOG_DEBUG("dbDir {}", shardDir);
    enrollDBManager->ReloadDB(dbName);
    VX_LOG_DEBUG("new db enrolled");
}

int FaceOp::OnMessage(const net::WebSocketChannelPtr &channel, const std::string &message) {
    // Behind a work of its connection a message waits its place in the
    // connection's order; otherwise it is read here at once.
    if (channel->busy()) {
        channel->post([this, channel, message] { LogFailure([&] { HandleMessage(channel, message, false); }); });
    } else {
        HandleMessage(channel, message, true);
    }
    return 0;
}

void FaceOp::HandleMessage(const net::WebSocketChannelPtr &channel, const std::string &message, bool onWorker) {
    // A message may be as long as the server takes: log its head only.
    constexpr std::size_t kLoggedChars = 256;
    if (message.size() > kLoggedChars) {
        VX_LOG_DEBUG("ws::OnMessage: {}... ({} bytes)", message.substr(0, kLoggedChars), message.size());
    } else {
        VX_LOG_DEBUG("ws::OnMessage: {}", message);
    }
    nlohmann::json request;
    if (!ParseMessage(message, request)) {
        VX_LOG_WARN("invalid payload");
        return;
    }
    const std::string name = request[kFunctionName].get<std::string>();
    if (name == kFuncSayHello) {
        channel->send("hello");  // touches no state: no lock
    } else if (name == kFuncRegister) {
        std::string imageFolder = request[kImageFolderPath].get<std::string>();
        std::string dbName = request[kDBName].get<std::string>();
        if (onWorker) {
            // It waits for its turn: off the worker that serves every socket.
            channel->post([this, imageFolder = std::move(imageFolder), dbName = std::move(dbName)] {
                LogFailure([&] { Register(imageFolder, dbName); });
            });
        } else {
            Register(imageFolder, dbName);
        }
    }
}

void FaceOp::Register(const std::string &imageFolder, const std::string &dbName) {
    // The checks read the held databases, which only changes alter.
    const auto turn = TakingTurn();
    std::string reason;
    if (!CheckRegisterRequest(imageFolder, dbName, reason)) {
        VX_LOG_WARN("invalid payload: {}", reason);
        return;
    }
    if (!recognizer) {
        VX_LOG_WARN("No recognizer is available");
        return;
    }
    RegisterFolder(imageFolder, dbName);
}

}  // namespace vexa
}  // namespace qelt
