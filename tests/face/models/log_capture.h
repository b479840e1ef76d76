// Replaces the "CONSOLE", "CV" and "SYSTEM" loggers with one capturing sink
// for the life of the object.
#pragma once

#include "vexa_test/log_capture.h"

namespace face_fixtures {

// "<level>|<message>" lines.
class LogCapture : public vexa_test::LogCapture {
public:
    LogCapture() : vexa_test::LogCapture("%l|%v") {}
};

}  // namespace face_fixtures
