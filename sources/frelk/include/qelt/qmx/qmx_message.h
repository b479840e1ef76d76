// Messages of the daemon's WebSocket client channels: the shared vocabulary,
// header building and the frelk framing of JSON header and body texts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "frelk/frelk.h"

namespace qelt::vexa {

namespace QMX {
inline constexpr const char *kRequest = "request";
inline constexpr const char *kResponse = "response";
inline constexpr const char *kRegister = "register";
inline constexpr const char *kEvent = "event";
inline constexpr const char *kType = "type";
inline constexpr const char *kName = "name";
inline constexpr const char *kError = "error";
inline constexpr const char *kId = "id";
inline constexpr const char *kEcho = "echo";
inline constexpr const char *kEventKeenSight = "KeenSightTrack";
inline constexpr const char *kEventFrameSelection = "FrameSelection";
inline constexpr const char *kEventFrameSelectionAI = "FrameSelectionWithAIEnhance";
inline constexpr const char *kEventReverification = "Reverification";
}  // namespace QMX

namespace ConnectRequest {
inline constexpr const char *kPayload = "{\"event\": \"echo\"}";
}  // namespace ConnectRequest

namespace EventKeenSight {
inline constexpr const char *kCameraId = "cameraId";
inline constexpr const char *kEventId = "eventId";
inline constexpr const char *kEventStart = "eventStart";
inline constexpr const char *kEventEnd = "eventEnd";
inline constexpr const char *kPayload = "payload";
inline constexpr const char *kNeedAI = "needAI";
inline constexpr const char *kRoIMeta = "roiMeta";
inline constexpr const char *kPersonMeta = "personMeta";
inline constexpr const char *kVehicleMeta = "vehicleMeta";
inline constexpr const char *kFaceMeta = "faceMeta";
}  // namespace EventKeenSight

// A fresh random UUID in its 36-character text form.
std::string NewMessageId();

// System clock in milliseconds since the Unix epoch.
int64_t NowMilliseconds();

// Header texts {"id","timestamp","type","action"} and {"id","timestamp","type","name"}
// in that key order, written by the JSON library so any text stays a string.
std::string MakeRequestHeader(const std::string &id, int64_t timestamp, const std::string &action);
std::string MakeEventHeader(const std::string &id, int64_t timestamp, const std::string &name);

// Frames a header and a body text (format 1, no compression). Null after
// logging when the message cannot be built.
FrelkPtr ComposeQMXMessage(std::string_view header, std::string_view body);

// Splits received bytes into header and body JSON. false (logged) when the
// bytes are no frelk message or the header is not JSON; when only the body
// fails, header stays filled, body untouched, and the result is still true.
// A part nested deeper than the JSON nesting limit counts as not JSON.
bool ParseQMXMessage(const void *data, std::size_t len, nlohmann::json &header, nlohmann::json &body);

// Log forms of values a peer sent: at most `maxChars` bytes of the text (of
// the compact JSON text), followed by "..." when cut. Neither walks more of
// a value than it writes.
inline constexpr std::size_t kLogTextLimit = 512;
std::string TextPrefix(std::string_view text, std::size_t maxChars = kLogTextLimit);
std::string JsonTextPrefix(const nlohmann::json &value, std::size_t maxChars = kLogTextLimit);

}  // namespace qelt::vexa
