#include "nms.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numeric>

namespace qelt {
namespace optiva {

namespace {

// The box in the form the pair test reads, computed once per candidate with
// the same float operations as BoxOverlap.
struct Extent {
    float left, top, right, bottom, area;
    bool valid;
};

Extent ExtentOf(const cv::Rect2f &box) {
    return Extent{box.x, box.y, box.x + box.width, box.y + box.height, box.width * box.height,
                  box.width > 0.0f && box.height > 0.0f};
}

float Overlap(const Extent &a, const Extent &b) {
    if (!a.valid || !b.valid) {
        return 0.0f;
    }
    const float w = std::min(a.right, b.right) - std::max(a.left, b.left);
    const float h = std::min(a.bottom, b.bottom) - std::max(a.top, b.top);
    const float inter = (w > 0.0f && h > 0.0f) ? w * h : 0.0f;
    const float uni = a.area - inter + b.area;
    return uni > 0.0f ? inter / uni : 0.0f;
}

}  // namespace

float BoxOverlap(const cv::Rect2f &a, const cv::Rect2f &b) { return Overlap(ExtentOf(a), ExtentOf(b)); }

void NonMaxSuppression(std::vector<VxObject> &candidates, std::vector<VxObject> &kept, float iouThreshold) {
    const size_t n = candidates.size();
    if (n == 0) {
        return;
    }
    // Sort an index rather than the records; NaN sorts last so that the
    // comparison stays a strict weak ordering.
    std::vector<uint32_t> order(n);
    std::iota(order.begin(), order.end(), 0u);
    std::sort(order.begin(), order.end(), [&candidates](uint32_t a, uint32_t b) {
        const float ca = candidates[a].confidence;
        const float cb = candidates[b].confidence;
        if (std::isnan(ca)) {
            return false;
        }
        return std::isnan(cb) || ca > cb;
    });
    {
        std::vector<VxObject> sorted;
        sorted.reserve(n);
        for (uint32_t i : order) {
            sorted.push_back(std::move(candidates[i]));
        }
        candidates.swap(sorted);
    }

    size_t ranked = n;  // candidates before the first NaN confidence
    while (ranked > 0 && std::isnan(candidates[ranked - 1].confidence)) {
        --ranked;
    }
    // The candidates not yet kept or suppressed, in rank order, with their
    // extents beside them so that each pass reads memory in sequence: a pass
    // keeps the first and drops what it suppresses from the rest. Boxes that
    // do not meet have overlap 0, which only a negative threshold exceeds.
    std::vector<Extent> extents(ranked);
    std::vector<uint32_t> alive(ranked);
    for (size_t i = 0; i < ranked; ++i) {
        extents[i] = ExtentOf(candidates[i].box);
        alive[i] = static_cast<uint32_t>(i);
    }
    const bool disjointSurvive = iouThreshold >= 0.0f;
    std::vector<uint32_t> survivors;
    size_t aliveCount = ranked;
    while (aliveCount > 0) {
        survivors.push_back(alive[0]);
        const Extent a = extents[0];
        size_t next = 0;
        for (size_t k = 1; k < aliveCount; ++k) {
            const Extent &b = extents[k];
            const bool apart = b.left >= a.right || b.right <= a.left || b.top >= a.bottom || b.bottom <= a.top;
            if ((apart && disjointSurvive) || !(Overlap(a, b) > iouThreshold)) {
                extents[next] = b;
                alive[next] = alive[k];
                ++next;
            }
        }
        aliveCount = next;
    }
    kept.reserve(kept.size() + survivors.size());
    for (uint32_t i : survivors) {
        kept.push_back(candidates[i]);
    }
}

}  // namespace optiva
}  // namespace qelt
