/*
 * Checks that a handler subclass can be called and deleted through a unique_ptr to the
 * FaceDataNotificationHandler interface. RecordingHandler keeps each event name and JSON payload
 * it receives, and sets a caller-owned flag when it is destroyed. The flag shows its destructor
 * ran when deleted through the base pointer.
 */
#include "qelt/common/face_data_notification.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

class RecordingHandler : public qelt::utils::FaceDataNotificationHandler {
public:
    explicit RecordingHandler(bool *destroyed) : destroyed_(destroyed) {}
    // The flag pointer must outlive the handler; the test points it at a local bool.
    ~RecordingHandler() override { *destroyed_ = true; }
    void OnFaceDataChanged(const std::string &eventType, const nlohmann::json &data) override {
        calls.emplace_back(eventType, data);
    }
    std::vector<std::pair<std::string, nlohmann::json>> calls;

private:
    bool *destroyed_;
};

}  // namespace

// A holder that knows only the interface can notify and destroy a handler.
TEST(FaceDataNotificationHandler, CalledAndDestroyedThroughInterface) {
    bool destroyed = false;
    auto *handler = new RecordingHandler(&destroyed);
    std::unique_ptr<qelt::utils::FaceDataNotificationHandler> holder(handler);
    // The braced list becomes a JSON object with "count" and "timestamp" members.
    holder->OnFaceDataChanged("face_data_updated", {{"count", 25}, {"timestamp", 1700000000000LL}});
    ASSERT_EQ(handler->calls.size(), 1u);
    EXPECT_EQ(handler->calls[0].first, "face_data_updated");
    EXPECT_EQ(handler->calls[0].second.at("count"), 25);
    // The reset deletes the handler through the interface pointer, so the raw handler pointer is
    // not used after this.
    holder.reset();
    EXPECT_TRUE(destroyed);
}
