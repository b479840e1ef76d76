// Sharpness score, database hit choice and the process-wide helpers of the
// frame-by-frame recognition: the boundary margin and the alignment-failure
// log limiter. Each helper has one process-wide instance; tests build their own.
#pragma once

#include <atomic>
#include <cstdint>
#include <limits>
#include <mutex>
#include <optional>
#include <vector>

#include <opencv2/core.hpp>

#include "qelt/optiva/alignment_quality.h"
#include "qelt/optiva/enroll_db.h"

namespace qelt {
namespace optiva {

// High-pass magnitudes are floored here before the logarithm, so a crop with
// exact zeros (a black one) scores finitely instead of -inf.
inline constexpr double kBlurMagnitudeFloor = 1.0e-6;

// Frequency-domain sharpness of an 8-bit grey image: the mean of 20 ln|v| over
// the image with the square of low frequencies of half side `radius` removed.
// 0 with a warning when the image is too small for the radius.
double BlurScore(const cv::Mat &image, int radius);

// The eligible hit (coverage above 0.25 or top similarity at least
// `threshold`) of the highest score; equal scores keep the earlier hit.
std::optional<RetrievedSubjectInfo> SelectBestMatch(const std::vector<RetrievedSubjectInfo> &hits, float threshold);

// Margin of the boundary gate, fixed by the first recognizer that asks.
class BoundaryMargin {
public:
    int Get(int32_t minFaceSideMax, float factor);

private:
    std::once_flag once;
    int value = 0;
};
BoundaryMargin &ProcessBoundaryMargin();

// Logs a failed alignment check at most once per interval, with the count of
// failures it held back; lock-free, shared by every recognizer.
class AlignmentFailureLogLimiter {
public:
    static constexpr uint64_t kNever = std::numeric_limits<uint64_t>::max();

    explicit AlignmentFailureLogLimiter(uint64_t intervalMs = 5000) : intervalMs(intervalMs) {}
    // True when this failure was logged.
    bool Report(uint64_t nowMs, const AlignmentQualityMetrics &metrics);

    const uint64_t intervalMs;
    std::atomic<uint64_t> lastLogMs{kNever};
    std::atomic<uint64_t> suppressed{0};
};
AlignmentFailureLogLimiter &ProcessAlignmentFailureLimiter();

}  // namespace optiva
}  // namespace qelt
