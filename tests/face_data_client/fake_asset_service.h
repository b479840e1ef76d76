// A stand-in for the asset-data service on 127.0.0.1: the face list over
// HTTP with a controllable status, body and delay, and "/ws/events" speaking
// frelk messages (subscription responses and change events).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "vexa_test/test_env.h"

namespace facedata_test {

class FakeAssetService {
public:
    struct Received {
        nlohmann::json header;
        nlohmann::json body;
        std::string bodyText;
    };

    FakeAssetService();
    ~FakeAssetService();

    unsigned short port() const;
    std::string hostPort() const { return "127.0.0.1:" + std::to_string(port()); }

    // HTTP list endpoint.
    void SetList(int status, const std::string &body);
    void SetList(const nlohmann::json &body) { SetList(200, body.dump()); }
    void SetDelay(std::chrono::milliseconds delay);
    std::vector<std::string> Targets() const;
    bool WaitForTargets(std::size_t count, std::chrono::milliseconds limit = vexa_test::kWaitLimit) const;

    // Subscription: the header answered to each register request, or null
    // for a silent service.
    void SetRegisterResponse(const nlohmann::json &header);
    std::vector<Received> Registers() const;
    bool WaitForRegisters(std::size_t count, std::chrono::milliseconds limit = vexa_test::kWaitLimit) const;
    bool WaitForConnections(std::size_t count, std::chrono::milliseconds limit = vexa_test::kWaitLimit) const;
    std::size_t Connections() const;

    // Sends to every open WebSocket session.
    void PushEvent(const std::string &name, const nlohmann::json &body);
    void PushFrelk(const std::string &header, const std::string &body);
    void PushRaw(const std::string &bytes, bool binary);
    // Closes every WebSocket session (the client sees a lost connection).
    void DropConnections();

    static std::string Compose(const std::string &header, const std::string &body);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// A port on 127.0.0.1 where nothing listens.
unsigned short ClosedPort();

}  // namespace facedata_test
