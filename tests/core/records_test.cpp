/*
 * Tests the record types: corner-based VxObject construction, the sharing of identity and
 * attribute data between copies, attribute reading and writing, the defaults of ObjectIDs and the
 * AttrStatus constructor. VxObject holds its identity and attributes through shared pointers.
 * Copies and assignments therefore alias that data, while plain fields such as confidence stay per
 * object.
 */
#include "qelt/optiva/vx_records.h"

#include <gtest/gtest.h>

using namespace qelt::optiva;

// Whatever the corner order, the box starts at the smaller coordinates and spans their
// differences: x 10..50 and y 20..80 give (10, 20, 40, 60).
TEST(VxObject, CornerConstructionIsOrderIndependent) {
    const VxObject a({10, 20}, {50, 80}, VxObjectType::face, 7, false, 0.9f);
    const VxObject b({50, 80}, {10, 20}, VxObjectType::face, 7, false, 0.9f);
    const VxObject c({50, 20}, {10, 80}, VxObjectType::face, 7, false, 0.9f);
    for (const auto *o : {&a, &b, &c}) {
        EXPECT_EQ(o->box, cv::Rect2f(10, 20, 40, 60));
        EXPECT_EQ(o->trackerID, 7u);
        EXPECT_FLOAT_EQ(o->confidence, 0.9f);
        EXPECT_EQ(o->type, VxObjectType::face);
    }
    // This constructor takes the top-left corner, then width and height; trackerID and
    // parentTrackerID keep their defaults of 0 and -1.
    const VxObject d({3, 4}, VxObjectType::person, 5, 6, 0.5f);
    EXPECT_EQ(d.box, cv::Rect2f(3, 4, 5, 6));
    EXPECT_EQ(d.trackerID, 0u);
    EXPECT_EQ(d.parentTrackerID, -1);
    EXPECT_TRUE(d.validEmbedding);
    EXPECT_FALSE(d.excluded);
}

TEST(VxObject, CopiesShareIdentityAndAttributes) {
    VxObject source;
    source.identity = std::make_shared<ObjectIDs>();
    source.SetFaceMaskAttribute("face_mask", true, 0.7f);

    // The copy shares the identity and attribute pointers, so changes made through it show in
    // source, but confidence is copied by value.
    VxObject copy = source;
    copy.identity->subject_name = "alice";
    copy.SetAttributeText(ObjectAttrType::color, "red", true, 0.4f);
    copy.confidence = 0.3f;

    EXPECT_EQ(source.identity->subject_name, "alice");
    EXPECT_EQ(source.GetAttributeText(ObjectAttrType::color), std::optional<std::string>("red"));
    EXPECT_FLOAT_EQ(source.confidence, 0.0f);

    VxObject assigned;
    assigned = source;
    EXPECT_EQ(assigned.identity, source.identity);
    EXPECT_EQ(assigned.attributes, source.attributes);
}

TEST(VxObject, AttributeTextReadings) {
    VxObject o;
    EXPECT_FALSE(o.GetAttributeText(ObjectAttrType::faceMask).has_value());
    // A true flag writes the primary reading and false writes the secondary. The second primary
    // write replaces the first, leaving a single faceMask entry.
    o.SetFaceMaskAttribute("face", true, 0.6f);
    o.SetFaceMaskAttribute("face_mask", true, 0.8f);
    o.SetFaceMaskAttribute("face", false, 0.2f);
    ASSERT_EQ(o.attributes->size(), 1u);
    const Attribute &attr = o.attributes->at(ObjectAttrType::faceMask);
    EXPECT_EQ(std::get<std::string>(attr.primary.value), "face_mask");
    EXPECT_FLOAT_EQ(attr.primary.score, 0.8f);
    EXPECT_EQ(std::get<std::string>(attr.secondary.value), "face");
    EXPECT_FLOAT_EQ(attr.secondary.score, 0.2f);
    EXPECT_EQ(o.GetAttributeText(ObjectAttrType::faceMask), std::optional<std::string>("face_mask"));
    EXPECT_FALSE(o.GetAttributeText(ObjectAttrType::hat).has_value());

    // A reading that holds no text gives nothing.
    (*o.attributes)[ObjectAttrType::backpack].primary.value = AttrBool::yes;
    EXPECT_FALSE(o.GetAttributeText(ObjectAttrType::backpack).has_value());
    // Only a secondary reading: no primary text.
    o.SetAttributeText(ObjectAttrType::glasses, "yes", false, 0.5f);
    EXPECT_FALSE(o.GetAttributeText(ObjectAttrType::glasses).has_value());
}

TEST(ObjectIDs, Defaults) {
    // -1 marks unset ids and scores; vectors and images start empty.
    const auto ids = std::make_shared<ObjectIDs>();
    EXPECT_EQ(ids->uid, 0u);
    EXPECT_EQ(ids->subject_id, -1);
    EXPECT_EQ(ids->instance_id, -1);
    EXPECT_EQ(ids->tid, -1);
    EXPECT_FALSE(ids->is_verified);
    EXPECT_TRUE(ids->is_valid_embed);
    EXPECT_FLOAT_EQ(ids->match_similarity, -1.0f);
    EXPECT_FLOAT_EQ(ids->confidence, -1.0f);
    EXPECT_FLOAT_EQ(ids->blurness, -1.0f);
    EXPECT_TRUE(ids->landmarks.empty());
    EXPECT_TRUE(ids->embed.empty());
    EXPECT_TRUE(ids->topk.empty());
    EXPECT_TRUE(ids->face_image.empty());
    EXPECT_TRUE(ids->verifier_score.empty());
    EXPECT_EQ(ids->mask.val, VxObjectType::none);
    EXPECT_FLOAT_EQ(ids->mask.confidence, 0.0f);
    EXPECT_EQ(ids->age, -1);
    EXPECT_EQ(ids->gender, -1);
    EXPECT_EQ(ids->fas_status, 0);
    EXPECT_FLOAT_EQ(ids->spoofnessFace, -1.0f);
    EXPECT_EQ(ids->attackType, -1);
    EXPECT_FALSE(ids->attack_object_found);
}

TEST(AttrStatus, ConstructorKeepsArgumentsAndSetsStatus) {
    // The fourth argument becomes extraId, and status reads 1 after construction.
    const AttrStatus hit("bob", 0.75f, {cv::Point2f(1, 2)}, 1, 1.0f, 0);
    EXPECT_EQ(hit.name, "bob");
    EXPECT_FLOAT_EQ(hit.score, 0.75f);
    EXPECT_EQ(hit.points.size(), 1u);
    EXPECT_EQ(hit.extraId, 1u);
    EXPECT_EQ(hit.status, 1);
}
