// Key-moment selection for a 5-minute event at 10 frames per second with
// 5 objects per frame.
#include <benchmark/benchmark.h>

#include "bench_support/program.h"
#include "qelt/tessely/frame_selector.h"

namespace {

using namespace qelt::tessely;

EventPayloadData FiveMinuteEvent() {
    EventPayloadData event;
    event.eventId = "bench";
    event.eventStart = 1700000000000;
    // 300,000 ms holds the 3000 frames 100 ms apart.
    event.eventEnd = event.eventStart + 300000;
    for (uint64_t i = 0; i < 3000; ++i) {
        FrameData frame;
        frame.clockWall = event.eventStart + i * 100;
        for (uint32_t k = 0; k < 5; ++k) {
            // Tracks come and go: each lasts about 20 seconds.
            const uint32_t trackerId = static_cast<uint32_t>(i / 200) * 5 + k;
            VxObject object;
            object.type = k % 2 == 0 ? VxObjectType::person : VxObjectType::car;
            object.trackerID = trackerId;
            // Confidence between 40 and 99, varied per frame and per object.
            object.confidence = static_cast<float>(40 + (i * 7 + k * 13) % 60);
            object.box = cv::Rect2f(static_cast<float>(k * 150), 100, 80, 160);
            object.stationary = (i + k) % 11 == 0;
            frame.objects.push_back(object);
            // Zone membership changes each second: in frames 0 to 9 objects 1, 2 and 4 are in zone
            // 1 and objects 0 and 3 are not.
            if ((i / 10 + k) % 3 != 0) {
                frame.zones[trackerId] = {1};
            }
        }
        event.AddFrameData(frame);
    }
    return event;
}

void BM_ChooseKeyMomentFrames(benchmark::State &state) {
    // Built once, outside the timing.
    const EventPayloadData event = FiveMinuteEvent();
    { FrameSelector warmUp(5); }
    const vexa_bench::QuietScope quiet("error");
    for (auto _ : state) {
        EventKeyMoments moments;
        // A new selector each iteration, so its construction is timed with the choice.
        FrameSelector(5).ChooseKeyMomentFrames(event, moments);
        benchmark::DoNotOptimize(moments.keyMeta.data());
    }
}

}  // namespace

BENCHMARK(BM_ChooseKeyMomentFrames)->Unit(benchmark::kMillisecond);
