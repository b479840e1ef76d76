// Face box selection (rules, removal from the object list, prominence
// ranking) and the rectangle operations in both variants.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "qelt/optiva/face_rect_ops.h"

namespace {

using namespace qelt::optiva;

// Non-finite values used both as box geometry, which must be rejected, and as a confidence, which
// must rank last.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Builds a detection from a default-constructed VxObject with only type, box, confidence and
// tracker id set; the id is what the tests read back to tell objects apart.
VxObject Obj(VxObjectType type, float x, float y, float w, float h, float confidence, uint32_t id = 0) {
    VxObject o;
    o.type = type;
    o.box = cv::Rect2f(x, y, w, h);
    o.confidence = confidence;
    o.trackerID = id;
    return o;
}

VxObject Face(float w, float h, float confidence, uint32_t id) {
    return Obj(VxObjectType::face, 0, 0, w, h, confidence, id);
}

// Collects tracker ids in list order, so comparing against an expected vector checks both which
// objects remain and their order.
std::vector<uint32_t> Ids(const std::vector<VxObject> &objects) {
    std::vector<uint32_t> ids;
    for (const VxObject &o : objects)
        ids.push_back(o.trackerID);
    return ids;
}

// Each row runs one face through BoxSelection by itself, so each expectation isolates one rule:
// 100x40 (ratio 2.5) and 40x100 (0.4) are dropped while ratios 2 and 0.5 pass, and with checkLarge
// a 100x100 face needs confidence 0.8.
TEST(BoxSelection, RulesOneFaceAtATime) {
    struct Row {
        const char *name;
        VxObject face;
        BoxSelectionParams params;
        bool skipMasked, checkLarge;
        bool kept;
    };
    // The direct variants are copies of base, so they differ only in the fields set here; the rows
    // show 0.6 failing at automatic and passing at medium.
    BoxSelectionParams base;
    base.minDetectionConfidence = 0.5f;
    BoxSelectionParams direct = base;
    direct.directDetection = true;
    direct.recognitionLevel = RecognitionLevel::automatic;
    BoxSelectionParams directMedium = direct;
    directMedium.recognitionLevel = RecognitionLevel::medium;
    // The two faces differ only in the mask attribute's name; only the one named face_mask is
    // dropped, and only when skipMasked is true.
    VxObject masked = Face(50, 50, 0.9f, 1);
    masked.SetFaceMaskAttribute("face_mask", true, 0.9f);
    VxObject unmasked = Face(50, 50, 0.9f, 1);
    unmasked.SetFaceMaskAttribute("face", true, 0.9f);
    const Row rows[] = {
        {"ratio 2.5", Face(100, 40, 0.9f, 1), base, false, false, false},
        {"ratio 0.4", Face(40, 100, 0.9f, 1), base, false, false, false},
        {"ratio 2", Face(100, 50, 0.9f, 1), base, false, false, true},
        {"ratio 0.5", Face(50, 100, 0.9f, 1), base, false, false, true},
        {"large, 0.79", Face(100, 100, 0.79f, 1), base, false, true, false},
        {"large, 0.8", Face(100, 100, 0.8f, 1), base, false, true, true},
        {"large, not checked", Face(100, 100, 0.79f, 1), base, false, false, true},
        {"96 wide: 150 exactly", Face(96, 96, 0.6f, 1), base, false, true, true},
        {"masked", masked, base, true, false, false},
        {"masked, not skipped", masked, base, false, false, true},
        {"mask attribute names a face", unmasked, base, true, false, true},
        {"confidence at the minimum", Face(50, 50, 0.5f, 1), base, false, false, true},
        {"confidence below the minimum", Face(50, 50, 0.49f, 1), base, false, false, false},
        {"direct at auto, 0.6", Face(50, 50, 0.6f, 1), direct, false, false, false},
        {"direct at auto, 0.65", Face(50, 50, 0.65f, 1), direct, false, false, true},
        {"direct at medium, 0.6", Face(50, 50, 0.6f, 1), directMedium, false, false, true},
        {"NaN width", Face(kNaN, 50, 0.9f, 1), base, false, false, false},
        {"infinite height", Face(50, kInf, 0.9f, 1), base, false, false, false},
        {"NaN x", Obj(VxObjectType::face, kNaN, 0, 50, 50, 0.9f, 1), base, false, false, false},
        {"zero size", Face(0, 0, 0.9f, 1), base, false, false, false},
        {"negative size", Face(-50, -50, 0.9f, 1), base, false, false, false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<VxObject> objects{row.face};
        // The sentinel face (id 42) is already in the output, so a size of 0 or 1 afterwards
        // proves that BoxSelection replaces the selection rather than appending to it.
        std::vector<VxObject> selected{Face(10, 10, 1, 42)};  // replaced
        BoxSelection(row.params, 15, objects, {VxObjectType::face}, row.skipMasked, row.checkLarge, selected, 640,
                     640);
        // The face leaves the object list whether it is kept or rejected.
        EXPECT_TRUE(objects.empty());
        EXPECT_EQ(selected.size(), row.kept ? 1u : 0u);
    }
}

// The person, vehicle and face_mask objects stay in the list in their order, and faces 2 and 6 are
// selected. Face 4 is 100x20, ratio 5, so it is rejected and appears in neither list.
TEST(BoxSelection, OtherClassesStayInOrderAndSelectedFacesAreShared) {
    std::vector<VxObject> objects{Obj(VxObjectType::person, 0, 0, 10, 30, 0.9f, 1), Face(50, 50, 0.9f, 2),
                                  Obj(VxObjectType::vehicle, 0, 0, 90, 30, 0.9f, 3), Face(100, 20, 0.9f, 4),
                                  Obj(VxObjectType::face_mask, 0, 0, 50, 50, 0.9f, 5), Face(60, 60, 0.95f, 6)};
    // The identity pointer is set on face 2 only, so a non-null identity on the first selected
    // face shows that the record is carried into the selection.
    objects[1].identity = std::make_shared<ObjectIDs>();
    std::vector<VxObject> selected;
    BoxSelection(BoxSelectionParams(), 15, objects, {VxObjectType::face}, false, false, selected, 640, 480);
    EXPECT_EQ(Ids(objects), (std::vector<uint32_t>{1, 3, 5}));
    EXPECT_EQ(Ids(selected), (std::vector<uint32_t>{2, 6}));
    EXPECT_TRUE(selected[0].identity);

    // An empty input still clears the two faces left in selected from the call above.
    std::vector<VxObject> none;
    BoxSelection(BoxSelectionParams(), 15, none, {VxObjectType::face}, false, false, selected, 640, 480);
    EXPECT_TRUE(selected.empty());
}

// The second argument caps how many faces are kept; three faces under a cap of 15 keep their input
// order.
TEST(BoxSelection, MostProminentFirstWhenTooMany) {
    std::vector<VxObject> three{Face(10, 10, 0.6f, 1), Face(40, 40, 0.9f, 2), Face(20, 20, 0.7f, 3)};
    std::vector<VxObject> selected;
    BoxSelection(BoxSelectionParams(), 15, three, {VxObjectType::face}, false, false, selected, 640, 640);
    EXPECT_EQ(Ids(selected), (std::vector<uint32_t>{1, 2, 3}));  // they fit: input order

    // All twenty faces have the same confidence and sizes from 10 to 29, so the 15 largest are ids
    // 19 down to 5, largest first.
    std::vector<VxObject> twenty;
    for (uint32_t i = 0; i < 20; ++i)
        twenty.push_back(Face(10.0f + i, 10.0f + i, 0.9f, i));
    BoxSelection(BoxSelectionParams(), 15, twenty, {VxObjectType::face}, false, false, selected, 640, 640);
    std::vector<uint32_t> expected;
    for (uint32_t i = 19; i >= 5; --i)
        expected.push_back(i);
    EXPECT_EQ(Ids(selected), expected);

    // Ties keep their input order; a NaN confidence ranks last.
    std::vector<VxObject> ties{Face(20, 20, kNaN, 1), Face(20, 20, 0.5f, 2), Face(20, 20, 0.9f, 3),
                               Face(20, 20, 0.5f, 4), Face(20, 20, 0.9f, 5)};
    // With a cap of 4 and equal sizes, the two 0.9 faces (3, 5) come first in input order, then
    // the two 0.5 faces (2, 4), and the NaN face 1 falls outside the cap.
    BoxSelection(BoxSelectionParams(), 4, ties, {VxObjectType::face}, false, false, selected, 640, 640);
    EXPECT_EQ(Ids(selected), (std::vector<uint32_t>{3, 5, 2, 4}));
}

// Float results are compared with a tolerance of 1e-3 rather than exactly.
void ExpectRect(const cv::Rect2f &r, float x, float y, float w, float h) {
    EXPECT_NEAR(r.x, x, 1e-3);
    EXPECT_NEAR(r.y, y, 1e-3);
    EXPECT_NEAR(r.width, w, 1e-3);
    EXPECT_NEAR(r.height, h, 1e-3);
}

TEST(RectOps, FloatAndIntegerVariants) {
    // The short side grows to the long one about the same centre: 40x20 at centre (30, 20) becomes
    // 40x40 at y 0. With a limit of 30 the side is capped and centred, giving (15, 5).
    cv::Rect2f f(10, 10, 40, 20);
    MakeSquareRect(f, 100.0f);
    ExpectRect(f, 10, 0, 40, 40);
    f = cv::Rect2f(10, 10, 40, 20);
    MakeSquareRect(f, 30.0f);
    ExpectRect(f, 15, 5, 30, 30);
    f = cv::Rect2f(10, 10, 20, 40);
    MakeSquareRect(f, 100.0f);
    ExpectRect(f, 0, 10, 40, 40);
    cv::Rect i(10, 10, 41, 20);
    MakeSquareRect(i, 100);
    EXPECT_EQ(i, cv::Rect(10, 0, 41, 41));  // (41 - 20) / 2 truncated
    // The centre (30, 20) minus half the side 31 gives (14.5, 4.5), truncated to (14, 4).
    i = cv::Rect(10, 10, 40, 20);
    MakeSquareRect(i, 31);
    EXPECT_EQ(i, cv::Rect(14, 4, 31, 31));

    // A box outside on the left or bottom is moved in without resizing: x from -5 to 0, and y from
    // 90 to 80 so that its bottom is at 100.
    f = cv::Rect2f(-5, 90, 20, 20);
    ShiftRectInside(f, 100.0f, 100.0f);
    ExpectRect(f, 0, 80, 20, 20);
    i = cv::Rect(-5, 90, 20, 20);
    ShiftRectInside(i, 100, 100);
    EXPECT_EQ(i, cv::Rect(0, 80, 20, 20));
    // A box wider than the frame gets its right edge aligned to the frame, x = 100 - 120 = -20.
    i = cv::Rect(5, 5, 120, 20);  // wider than the frame
    ShiftRectInside(i, 100, 100);
    EXPECT_EQ(i, cv::Rect(-20, 5, 120, 20));

    // About centre (30, 50): 1.5 gives 60x90 at (0, 5), and separate factors 2 and 0.5 give 80x30
    // at (-10, 35).
    f = cv::Rect2f(10, 20, 40, 60);
    ScaleRectAboutCenter(f, 1.5f);
    ExpectRect(f, 0, 5, 60, 90);
    f = cv::Rect2f(10, 20, 40, 60);
    ScaleRectAboutCenter(f, 2.0f, 0.5f);
    ExpectRect(f, -10, 35, 80, 30);
    i = cv::Rect(10, 20, 5, 7);
    ScaleRectAboutCenter(i, 1.5f);  // 1.25 and 1.75 truncated to 1; 7.5 and 10.5 to 7 and 10
    EXPECT_EQ(i, cv::Rect(9, 19, 7, 10));

    // ScaleRect scales the origin together with the size, as a coordinate change would: (10, 20,
    // 40, 60) at 0.5 becomes (5, 10, 20, 30). The integer case truncates 1.5, 2.5, 3.5 and 4.5.
    f = cv::Rect2f(10, 20, 40, 60);
    ScaleRect(f, 0.5f);
    ExpectRect(f, 5, 10, 20, 30);
    f = cv::Rect2f(10, 20, 40, 60);
    ScaleRect(f, 2.0f, 0.25f);
    ExpectRect(f, 20, 5, 80, 15);
    i = cv::Rect(3, 5, 7, 9);
    ScaleRect(i, 0.5f);
    EXPECT_EQ(i, cv::Rect(1, 2, 3, 4));

    // A horizontal flip gives x = 100 - 10 - 30 = 60; the vertical flip then gives y = 100 - 20 -
    // 40 = 40.
    f = cv::Rect2f(10, 20, 30, 40);
    FlipRectHorizontal(f, 100.0f);
    ExpectRect(f, 60, 20, 30, 40);
    FlipRectVertical(f, 100.0f);
    ExpectRect(f, 60, 40, 30, 40);
}

TEST(RectOps, ExpandForRotation) {
    // On the horizontal or vertical line through the centre: unchanged.
    struct Row {
        cv::Rect2f rect;
        float W, H;
    };
    // The box centres are (25, 50) and (155, 50) in a frame centred at (100, 50), and (100, 20)
    // and (100, 165) in one centred at (100, 100), so each lies on a centre line.
    const Row lines[] = {{{10, 40, 30, 20}, 200, 100},
                         {{140, 40, 30, 20}, 200, 100},
                         {{90, 5, 20, 30}, 200, 200},
                         {{90, 150, 20, 30}, 200, 200}};
    for (const Row &row : lines) {
        cv::Rect2f f = row.rect;
        ExpandRectForRotation(f, row.W, row.H, 0.0f);
        ExpectRect(f, row.rect.x, row.rect.y, row.rect.width, row.rect.height);
        cv::Rect i(row.rect);
        ExpandRectForRotation(i, static_cast<int>(row.W), static_cast<int>(row.H), 0.0f);
        EXPECT_EQ(i, cv::Rect(row.rect));
    }
    // On a diagonal: a square of side width + height about the centre.
    cv::Rect2f f(140, 145, 30, 10);  // centre (155, 150), frame centre (100, 95)
    ExpandRectForRotation(f, 200.0f, 190.0f, 0.0f);
    ExpectRect(f, 135, 130, 40, 40);
    cv::Rect i(140, 145, 30, 10);
    ExpandRectForRotation(i, 200, 190, 0.0f);
    EXPECT_EQ(i, cv::Rect(135, 130, 40, 40));

    // Empty and non-finite boxes are left alone.
    for (cv::Rect2f e : {cv::Rect2f(1, 2, 0, 5), cv::Rect2f(1, 2, kNaN, 5)}) {
        const cv::Rect2f before = e;
        ExpandRectForRotation(e, 200.0f, 200.0f, 0.5f);
        EXPECT_EQ(std::memcmp(&e, &before, sizeof e), 0);
    }
    // A small box is first grown to the minimum ratio of the frame.
    cv::Rect2f small(90, 10, 20, 20);  // centre (100, 20) straight above the frame centre
    ExpandRectForRotation(small, 200.0f, 200.0f, 0.5f);
    ExpectRect(small, 50, 0, 100, 100);
}

// A 6-element column of bytes reshaped to one channel and 2 rows, giving a 2x3 matrix. The copy
// flag makes the Mat own its data after the temporary vector is gone.
cv::Mat M23(std::initializer_list<uint8_t> values) {
    return cv::Mat(std::vector<uint8_t>(values), true).reshape(1, 2);
}

// The flags are horizontal then vertical. A zero infinity norm means every element matches, and
// the image is re-cloned before each call so that flips do not compound.
TEST(RectOps, FlipImage) {
    cv::Mat image = M23({1, 2, 3, 4, 5, 6});
    const cv::Mat original = image.clone();
    FlipImage(image, false, false);
    EXPECT_EQ(cv::norm(image, original, cv::NORM_INF), 0.0);
    FlipImage(image, true, false);
    EXPECT_EQ(cv::norm(image, M23({3, 2, 1, 6, 5, 4}), cv::NORM_INF), 0.0);
    image = original.clone();
    FlipImage(image, false, true);
    EXPECT_EQ(cv::norm(image, M23({4, 5, 6, 1, 2, 3}), cv::NORM_INF), 0.0);
    image = original.clone();
    FlipImage(image, true, true);  // a half turn
    EXPECT_EQ(cv::norm(image, M23({6, 5, 4, 3, 2, 1}), cv::NORM_INF), 0.0);
}

}  // namespace
