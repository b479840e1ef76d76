/*
 * Checks every name table of the object, attribute, event and level enumerations against expected
 * (value, text) lists, along with the event-type sets, the vehicle remap, the colour tables and
 * the enrolment database keys. Each map is flattened into a sorted vector of (numeric value, text)
 * pairs: forward tables from their enum keys, reverse tables from their string keys. Both
 * directions of one enumeration therefore compare against the same list. The expected lists number
 * names consecutively from a start value, which pins the enum numbering as well as the spelling.
 */
#include "qelt/optiva/vx_colors.h"
#include "qelt/optiva/vx_types.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

using namespace qelt::optiva;

namespace {

using Pairs = std::vector<std::pair<long, std::string>>;

// Casts each enum key to long and sorts by value, then by text, so the result does not depend on
// the map's own ordering.
template <typename E>
Pairs FromForward(const std::map<E, std::string> &table) {
    Pairs out;
    for (const auto &[key, name] : table) out.emplace_back(static_cast<long>(key), name);
    std::sort(out.begin(), out.end());
    return out;
}

// Same flattening for a text-to-value table; the pair is put value first so it matches the layout
// FromForward produces.
template <typename E>
Pairs FromReverse(const std::map<std::string, E> &table) {
    Pairs out;
    for (const auto &[name, value] : table) out.emplace_back(static_cast<long>(value), name);
    std::sort(out.begin(), out.end());
    return out;
}

// Takes base by value so the shared constant lists stay untouched; the extras are merged in and
// the whole list is re-sorted.
Pairs With(Pairs base, const Pairs &extra) {
    base.insert(base.end(), extra.begin(), extra.end());
    std::sort(base.begin(), base.end());
    return base;
}

// Gives names consecutive values starting at first. For example, Numbered(-1, {"none", "A2B",
// "B2A"}) yields (-1, none), (0, A2B), (1, B2A), already sorted by value.
Pairs Numbered(long first, const std::vector<std::string> &names) {
    Pairs out;
    for (const auto &name : names) out.emplace_back(first++, name);
    return out;
}

const Pairs kObjectTypes =
    Numbered(0, {"none", "person", "face", "face_mask", "vehicle", "package", "animal", "pet", "licensePlate",
                 "motion", "car", "bus", "truck", "van", "suv", "bike", "motorcycle", "gun", "pad", "mobile",
                 "printPaper", "doll"});
// Numbering starts at 1, so no verify type has value 0, which a lookup test below also checks.
const Pairs kVerifyTypes =
    Numbered(1, {"is_invalid_cropped", "occluded", "blur_motion", "blur_focus", "bad_pose", "non_face"});
const Pairs kTamperTypes =
    Numbered(0, {"abnormal_moving", "abnormal_exposure", "abnormal_occlusion", "abnormal_button"});
const Pairs kAttrTypes = Numbered(0, {"vehicleType", "color", "faceMask", "gender", "ageType", "backpack", "glasses",
                                      "handbag", "hat", "holdObject", "shoulderBag", "upperClothingColor",
                                      "lowerClothingColor", "viewpoint", "occluded", "upperClothingLength",
                                      "lowerClothingLength"});
const Pairs kColors = Numbered(0, {"black", "blue", "brown", "gray", "green", "orange", "pink", "purple", "red",
                                   "white", "yellow", "undefined"});
const Pairs kBools = Numbered(0, {"no", "yes", "uncertain"});
// 71 names numbered 0 to 70, with undefined last at 70.
const Pairs kBrands = Numbered(
    0, {"abarth",   "acura",      "alfaromeo", "astonmartin", "audi",       "bentley",   "benz",    "bmw",
        "borgward", "bugatti",    "buick",     "byd",         "cadillac",   "chevrolet", "chrysler", "citroen",
        "cupra",    "dacia",      "dodge",     "ds",          "ferrari",    "fiat",      "fisker",  "ford",
        "genesis",  "gmc",        "honda",     "hummer",      "hyundai",    "infiniti",  "jaguar",  "jeep",
        "karma",    "kia",        "lamborghini", "lancia",    "landrover",  "lexus",     "lincoln", "lotus",
        "lucid",    "luxgen",     "maserati",  "mazda",       "mclaren",    "mg",        "mini",    "mitsubishi",
        "morgan",   "nio",        "nissan",    "opel",        "pagani",     "peugeot",   "polestar", "porsche",
        "ram",      "renault",    "rivian",    "rollsroyce",  "saab",       "seat",      "skoda",   "smart",
        "subaru",   "suzuki",     "tesla",     "toyota",      "volkswagen", "volvo",     "undefined"});
const Pairs kAnimals = Numbered(0, {"badger", "bear", "bird", "boar", "bobcat", "cat", "chicken", "cow", "coyote",
                                    "deer", "dog", "fox", "horse", "mountain lion", "opossum", "owl", "pig",
                                    "rabbit", "raccoon", "sheep", "skunk", "squirrel", "undefined"});
// Event types start at -1 for none, so motion is 0.
const Pairs kEventTypes = Numbered(-1, {"none", "motion", "zone", "line", "person_in_front", "access_trigger",
                                        "package", "loiter", "tamper", "exclude_zone"});
const Pairs kLineDirections = Numbered(-1, {"none", "A2B", "B2A"});
const Pairs kLevels = Numbered(0, {"low", "medium", "high", "critical", "auto", "none"});

// One row per table: the table's name for the failure message, its flattened contents and the
// expected pairs.
struct TableCase {
    const char *table;
    Pairs actual;
    Pairs expected;
};

}  // namespace

// Every name table, in both directions where both exist, against one list
// of (value, text) per enumeration.
TEST(NameTables, EveryTableHoldsExactlyItsNames) {
    // The reverse object-type and line-direction tables each hold one entry more than their
    // forward tables: an empty name mapped to the value of none (0 and -1 respectively). The
    // colour-string table is sparse and covers only the listed object values.
    const std::vector<TableCase> cases = {
        {"s_VxObjectTypeToString", FromForward(s_VxObjectTypeToString), kObjectTypes},
        {"s_StringToVxObjectType", FromReverse(s_StringToVxObjectType), With(kObjectTypes, {{0, ""}})},
        {"s_FaceVerifyTypeToString", FromForward(s_FaceVerifyTypeToString), kVerifyTypes},
        {"s_StringToFaceVerifyType", FromReverse(s_StringToFaceVerifyType), kVerifyTypes},
        {"s_VxTamperTypeToString", FromForward(s_VxTamperTypeToString), kTamperTypes},
        {"s_StringToVxTamperType", FromReverse(s_StringToVxTamperType), kTamperTypes},
        {"s_ObjectAttributeToString", FromForward(s_ObjectAttributeToString), kAttrTypes},
        {"s_AttrColorToString", FromForward(s_AttrColorToString), kColors},
        {"s_StringToAttrColor", FromReverse(s_StringToAttrColor), kColors},
        {"s_AttrBoolToString", FromForward(s_AttrBoolToString), kBools},
        {"s_AttrBrandToString", FromForward(s_AttrBrandToString), kBrands},
        {"s_AnimalTypeToString", FromForward(s_AnimalTypeToString), kAnimals},
        {"s_EventTypeToString", FromForward(s_EventTypeToString), kEventTypes},
        {"s_CrossLineDirectionToString", FromForward(s_CrossLineDirectionToString), kLineDirections},
        {"s_StringToCrossLineDirection", FromReverse(s_StringToCrossLineDirection),
         With(kLineDirections, {{-1, ""}})},
        {"s_EventStatusToString", FromForward(s_EventStatusToString),
         Numbered(-1, {"none", "enter", "moving", "leave", "warmup"})},
        {"s_EventStatusToActionString", FromForward(s_EventStatusToActionString),
         Numbered(-1, {"none", "start", "moving", "stop", "warmup"})},
        {"s_RecognitionLevelToString", FromForward(s_RecognitionLevelToString), kLevels},
        {"s_StringToRecognitionLevel", FromReverse(s_StringToRecognitionLevel), kLevels},
        {"s_VxObjectTypeToColorStr", FromForward(s_VxObjectTypeToColorStr),
         {{0, "black"}, {1, "red"}, {2, "green"}, {3, "black"}, {4, "cyan"}, {5, "yellow"}, {6, "white"},
          {9, "red"}, {15, "cyan"}, {16, "green"}, {17, "purple"}}},
    };
    for (const auto &c : cases) {
        // Vectors compare element by element, so a missing, extra, renamed or renumbered entry
        // fails, and the message names the table.
        EXPECT_EQ(c.actual, c.expected) << c.table;
    }
    // Sizes of the two longest tables are also checked on their own as a direct count.
    EXPECT_EQ(s_AttrBrandToString.size(), 71u);
    EXPECT_EQ(s_AnimalTypeToString.size(), 23u);
}

TEST(NameTables, LookupsAreExactAndCaseSensitive) {
    // Reverse lookups match the exact stored text, so a different capitalisation finds nothing.
    EXPECT_EQ(s_StringToVxObjectType.count("Face"), 0u);
    EXPECT_EQ(s_StringToVxObjectType.count("PERSON"), 0u);
    EXPECT_EQ(s_StringToRecognitionLevel.count("Auto"), 0u);
    EXPECT_EQ(s_FaceVerifyTypeToString.count(static_cast<FaceVerifyType>(0)), 0u);
    // The enum name uses an underscore while its text has a space.
    EXPECT_EQ(s_AnimalTypeToString.at(AnimalType::mountain_lion), "mountain lion");
    EXPECT_EQ(s_AttrBrandToString.at(AttrBrand::undefined), "undefined");
    // These raw enum values are pinned directly, so a reordering of either enumeration shows up.
    EXPECT_EQ(static_cast<int>(AttrBrand::volvo), 69);
    EXPECT_EQ(static_cast<int>(NeuralEngineType::tensorrt), 8);
}

TEST(NameTables, SetsRemapAndColours) {
    // Status events include person_in_front; area events are the same set without it.
    EXPECT_EQ(s_StatusEventTypes,
              (std::set<EventType>{EventType::zone, EventType::line, EventType::person_in_front, EventType::loiter}));
    EXPECT_EQ(s_AreaEventTypes, (std::set<EventType>{EventType::zone, EventType::line, EventType::loiter}));
    // Exactly six object types remap, all onto vehicle, and vehicle itself is among them.
    ASSERT_EQ(s_VehicleAttrRemap.size(), 6u);
    for (auto type : {VxObjectType::vehicle, VxObjectType::car, VxObjectType::bus, VxObjectType::truck,
                      VxObjectType::van, VxObjectType::suv}) {
        EXPECT_EQ(s_VehicleAttrRemap.at(type), VxObjectType::vehicle);
    }
    // There are 18 object-type colours. The colours are cv::Scalar values in OpenCV's
    // blue-green-red order, so (0, 140, 255) is orange.
    EXPECT_EQ(s_VxObjectTypeToColor.size(), 18u);
    EXPECT_EQ(s_VxObjectTypeToColor.at(VxObjectType::van), cv::Scalar(12, 58, 175, 0));
    EXPECT_EQ(s_AttrColorToColor.size(), 11u);
    // The attribute colour table has 11 entries: all 12 colour names except undefined.
    EXPECT_EQ(s_AttrColorToColor.count(AttrColor::undefined), 0u);
    EXPECT_EQ(s_AttrColorToColor.at(AttrColor::orange), cv::Scalar(0, 140, 255, 0));
}

TEST(NameTables, EnrolmentDatabaseConstants) {
    // Keys are compared as literal text, exactly as stored.
    EXPECT_EQ(s_KeyIgnoredInstanceIds, "IngnoredInstanceIds");
    EXPECT_EQ(s_KeyIgnoredSubjectIds, "IgnoredSubjectIds");
    EXPECT_EQ(s_KeyVerifiedUniqueIds, "VerifiedUniqueIds");
    EXPECT_EQ(s_KeyInstanceIdToUniqueIdMap, "InstanceIdToUniqueIdMap");
    EXPECT_EQ(s_KeyInstanceIdToNameMap, "InstanceIdToNameMap");
    EXPECT_EQ(s_KeyInstanceIdToSubjectIdMap, "InstanceIdToSubjectIdMap");
    EXPECT_EQ(s_KeyEnrolledSubjectIds, "EnrolledSubjectIds");
    EXPECT_EQ(s_KeyEnrolledSubjectRelationMap, "EnrolledSubjectRelationMap");
    EXPECT_EQ(s_KeySubjectIdToNameMap, "SubjectIdToNameMap");
    EXPECT_EQ(s_KeySubjectNameToIdMap, "SubjectNameToIdMap");
    // The index and meta file names are derived from the base name plus a suffix.
    EXPECT_EQ(s_EnrollDBIndexFile, s_EnrollDBName + ".db");
    EXPECT_EQ(s_EnrollDBMetaFile, s_EnrollDBName + ".json");
    EXPECT_EQ(s_UnregisteredName, "<unr>");
    EXPECT_EQ(s_EmptyName, "");
    EXPECT_EQ(s_PathSeparator, "/");
}
