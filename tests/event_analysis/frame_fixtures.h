// Small builders for frames and events in the event-analysis tests.
#pragma once

#include <memory>

#include "qelt/tessely/event_payload.h"

namespace fixtures {

using qelt::optiva::VxObject;
using qelt::optiva::VxObjectType;
using qelt::tessely::FrameData;

// Fields are listed in brace-initializer order, and only trackerId has no default, so {{7}} is a
// moving person of confidence 50 inside a zone.
struct Obj {
    uint32_t trackerId;
    VxObjectType type = VxObjectType::person;
    float confidence = 50.0f;
    bool inZone = true;
    bool stationary = false;
    bool excluded = false;
};

// Each in-zone object gets zone list {1} under its tracker id; out-of-zone objects get no entry,
// and a repeated tracker id keeps one entry.
inline FrameData Frame(uint64_t clockWall, std::initializer_list<Obj> objects) {
    FrameData frame;
    frame.clockWall = clockWall;
    for (const Obj &o : objects) {
        VxObject object;
        object.type = o.type;
        object.trackerID = o.trackerId;
        object.confidence = o.confidence;
        object.stationary = o.stationary;
        object.excluded = o.excluded;
        frame.objects.push_back(object);
        if (o.inZone) {
            frame.zones[o.trackerId] = {1};
        }
    }
    return frame;
}

}  // namespace fixtures
