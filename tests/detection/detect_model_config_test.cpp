// Detector configurations: the sensitivity mapping, the constructor checks of
// the three records, their JSON print-out, and the extended class names.
#include <gtest/gtest.h>

#include <cmath>

#include "detect_model_config.h"
#include "log_capture.h"
#include "vx_object_type_ext.h"

using namespace qelt::optiva;
using detection_test::LogCapture;

namespace {

// Builds a class entry whose brace pair fills onMonoTime, then offMonoTime. The person checks
// below read 400 and 2000 back in that order. So every entry made here has offMonoTime 2000 and
// onMonoTime `on`, which defaults to 0.
VxObjectConf Conf(float conf, float minConf, uint64_t on = 0) { return VxObjectConf(conf, minConf, {on, 2000}); }

struct SensitivityCase {
    uint8_t sensitivity;
    float expected;  // for conf 0.5, minConf 0.3
};

// The expected values trace two straight lines. From 1 to 50 the value runs from 1.0 down to conf,
// so 1 gives 1.0 - 0.5 * 1/50 = 0.99. From 51 to 100 it runs from conf down to minConf, so 51
// gives 0.5 - 0.2 * 1/50 = 0.496 and 75 gives 0.5 - 0.2 * 25/50 = 0.4. Values past 100 fall back
// to conf itself.
TEST(SensitivityTest, MapsZeroToHundredOntoConfAndMinConf) {
    const ClassConfMap confs = {{VxObjectType::person, Conf(0.5f, 0.3f)}};
    const SensitivityCase cases[] = {
        {0, 1.0f}, {1, 0.99f}, {50, 0.5f}, {51, 0.496f}, {75, 0.4f}, {100, 0.3f}, {101, 0.5f}, {255, 0.5f},
    };
    for (const auto &c : cases) {
        // The cast makes gtest print the sensitivity as a number rather than as a character.
        SCOPED_TRACE(static_cast<int>(c.sensitivity));
        EXPECT_FLOAT_EQ(GetConfidenceBySensitivity(c.sensitivity, VxObjectType::person, confs), c.expected);
    }
    // 51 stays below conf.
    EXPECT_LT(GetConfidenceBySensitivity(51, VxObjectType::person, confs), 0.5f);
    // A class missing from the map gets no default; the lookup throws std::out_of_range.
    EXPECT_THROW(GetConfidenceBySensitivity(50, VxObjectType::face, confs), std::out_of_range);
}

TEST(SensitivityTest, ClassConfidencesReplaceOnlyConf) {
    const ClassConfMap confs = {{VxObjectType::person, VxObjectConf(0.5f, 0.3f, {400, 2000}, 0.7f)},
                                {VxObjectType::face, Conf(0.6f, 0.45f)}};
    // Here sensitivity 0 leaves every conf as it was, although GetConfidenceBySensitivity maps 0
    // to 1.0.
    const ClassConfMap same = ClassConfidencesBySensitivity(confs, 0);
    EXPECT_EQ(same.at(VxObjectType::person).conf, 0.5f);
    EXPECT_EQ(same.at(VxObjectType::face).conf, 0.6f);

    const ClassConfMap full = ClassConfidencesBySensitivity(confs, 100);
    EXPECT_EQ(full.at(VxObjectType::person).conf, 0.3f);
    EXPECT_EQ(full.at(VxObjectType::face).conf, 0.45f);
    // Only conf moves. minConf, the fourth constructor argument (extraConf) and both times are
    // carried over unchanged.
    const VxObjectConf &person = full.at(VxObjectType::person);
    EXPECT_EQ(person.minConf, 0.3f);
    EXPECT_EQ(person.extraConf, 0.7f);
    EXPECT_EQ(person.onMonoTime, 400u);
    EXPECT_EQ(person.offMonoTime, 2000u);
    // 50 maps to conf itself and anything above 100 falls back to conf, so face stays at 0.6 in
    // all three.
    for (uint8_t s : {50, 101, 255}) {
        EXPECT_EQ(ClassConfidencesBySensitivity(confs, s).at(VxObjectType::face).conf, 0.6f);
    }
}

// Equal values pass, and the refusal message prints both values with six decimals. A NaN conf is
// accepted rather than refused.
TEST(VxObjectConfTest, ConfBelowMinConfIsRefused) {
    EXPECT_NO_THROW(Conf(0.4f, 0.4f));
    try {
        Conf(0.3f, 0.5f);
        FAIL() << "no exception";
    } catch (const std::invalid_argument &e) {
        EXPECT_STREQ(e.what(), "VxObjectConf: conf (0.300000) must be >= minConf (0.500000)");
    }
    EXPECT_NO_THROW(Conf(NAN, 0.5f));
}

// The three record types apply one rule in their constructors: each class listed in names and each
// key of indices must have an entry in the confidence map, while empty lists pass. A refusal
// throws std::runtime_error with the text "Assertion error." and leaves an empty error line on two
// of the captured loggers.
TEST(ConfigCheckTest, EveryNamedAndIndexedClassNeedsAnEntry) {
    const ClassConfMap confs = {{VxObjectType::person, Conf(0.5f, 0.3f)}};
    using Names = std::vector<VxObjectType>;
    using Indices = std::map<VxObjectType, int32_t>;
    struct Case {
        const char *what;
        Names names;
        Indices indices;
        bool valid;
    };
    const Case cases[] = {
        {"consistent", {VxObjectType::person}, {{VxObjectType::person, 0}}, true},
        {"empty lists", {}, {}, true},
        {"name without entry", {VxObjectType::person, VxObjectType::face}, {{VxObjectType::person, 0}}, false},
        {"index without entry", {VxObjectType::person}, {{VxObjectType::gun, 1}}, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh LogCapture per build keeps the error lines of one constructor from being counted
        // for the next.
        auto expectOutcome = [&](auto build) {
            LogCapture log;
            if (c.valid) {
                EXPECT_NO_THROW(build());
                EXPECT_FALSE(log.Has("error|"));
            } else {
                try {
                    build();
                    ADD_FAILURE() << "no exception";
                } catch (const std::runtime_error &e) {
                    EXPECT_STREQ(e.what(), "Assertion error.");
                }
                // One empty error line on each of the two loggers.
                EXPECT_EQ(log.Count("error|\n"), 2u) << log.Text();
            }
        };
        // YoloXV2Config gets one stride. YoloV5Config's anchors and SSDLiteConfig's extra
        // containers are left empty, since only the class checks are exercised here.
        expectOutcome([&] { YoloXV2Config(1, 1, confs, c.names, c.indices, {8}, {"in"}, {"out"}); });
        expectOutcome([&] { YoloV5Config(1, 1, confs, c.names, c.indices, {}, {"in"}, {"out"}); });
        expectOutcome([&] { SSDLiteConfig(1, 1, confs, c.names, c.indices, {}, {}, {}, {"in"}, {}, {}); });
    }
}

// The extended record has its own float map and its own name and index lists, and applies the same
// rule to them. Gun has no confidence entry, and face has an index but no entry, so both
// constructors throw. The capture keeps their error lines in this test's log.
TEST(ConfigCheckTest, ExtendedRecordChecksItsOwnContainers) {
    const std::map<VxObjectTypeExt, float> confs = {{VxObjectTypeExt::fire, 0.8f}};
    EXPECT_NO_THROW(YoloXV2Config(640, 384, confs, {VxObjectTypeExt::fire}, {{VxObjectTypeExt::fire, 0}}, {8},
                                  {"image_arrays"}, {"outputs"}));
    LogCapture log;
    EXPECT_THROW(YoloXV2Config(640, 384, confs, {VxObjectTypeExt::fire, VxObjectTypeExt::gun}, {}, {8}, {"a"}, {"b"}),
                 std::runtime_error);
    EXPECT_THROW(YoloXV2Config(640, 384, confs, {}, {{VxObjectTypeExt::face, 0}}, {8}, {"a"}, {"b"}),
                 std::runtime_error);
}

TEST(ConfigCheckTest, SsdLiteOutputsAreRegressionThenClassification) {
    // SSDLiteConfig takes the regression port names and the classification port names as separate
    // lists.
    const SSDLiteConfig config(640, 640, {{VxObjectType::face, Conf(0.5f, 0.5f, 300)}}, {VxObjectType::face},
                               {{VxObjectType::face, 0}}, {2, 2, 6}, {16, 32, 64}, {{32, 48}, {64, 96}, {128}},
                               {"input"}, {"reg16", "reg32", "reg64"}, {"cls16", "cls32", "cls64"});
    // The two lists are joined into outPortNames, regression names first. Only that joined list
    // appears in the JSON.
    EXPECT_EQ(config.outPortNames,
              (std::vector<std::string>{"reg16", "reg32", "reg64", "cls16", "cls32", "cls64"}));
    const nlohmann::json j = config;
    // Anchor-size rows of different lengths print as nested arrays of different lengths.
    EXPECT_EQ(j.at("anchorSize").dump(), "[[32,48],[64,96],[128]]");
    EXPECT_EQ(j.at("anchorStride").dump(), "[16,32,64]");
    EXPECT_FALSE(j.contains("clsPortNames"));
    EXPECT_FALSE(j.contains("regPortNames"));
}

// The golden text pins the JSON layout. Keys come out in alphabetical order, and map-valued fields
// print as arrays of [key, value] pairs. Floats are widened to double, so 0.45f prints as
// 0.44999998807907104. face_mask prints as "none" because DetectConfigClassName has no name of its
// own for it. extraConf does not appear in an entry.
TEST(ConfigJsonTest, GoldenPrintOut) {
    const YoloV5Config config(96, 96,
                              {{VxObjectType::face, Conf(0.5f, 0.45f, 250)},
                               {VxObjectType::face_mask, Conf(0.5f, 0.4f, 500)}},
                              {VxObjectType::face, VxObjectType::face_mask},
                              {{VxObjectType::face, 0}, {VxObjectType::face_mask, 1}}, {5, 6.5f}, {"input"},
                              {"output"});
    const char *golden = R"({
    "anchors": [
        5.0,
        6.5
    ],
    "inPortNames": [
        "input"
    ],
    "indices": [
        [
            "face",
            0
        ],
        [
            "none",
            1
        ]
    ],
    "modelInputH": 96,
    "modelInputW": 96,
    "multiLabelConfs": [
        [
            "face",
            {
                "conf": 0.5,
                "minConf": 0.44999998807907104,
                "offMonoTime": 2000,
                "onMonoTime": 250
            }
        ],
        [
            "none",
            {
                "conf": 0.5,
                "minConf": 0.4000000059604645,
                "offMonoTime": 2000,
                "onMonoTime": 500
            }
        ]
    ],
    "names": [
        "face",
        "none"
    ],
    "outPortNames": [
        "output"
    ]
})";
    EXPECT_EQ(nlohmann::json(config).dump(4), golden);
}

TEST(ConfigJsonTest, EmptyContainersPrintAsEmptyArraysAndNamesFollowTheTable) {
    // A default-constructed record prints its six containers as empty arrays and its sizes as 0.
    // Those eight keys are the whole object, so the extended containers are not printed.
    const nlohmann::json j = YoloXV2Config();
    for (const char *key : {"multiLabelConfs", "names", "indices", "strides", "inPortNames", "outPortNames"}) {
        EXPECT_EQ(j.at(key), nlohmann::json::array()) << key;
    }
    EXPECT_EQ(j.at("modelInputW"), 0);
    EXPECT_EQ(j.size(), 8u);

    // Only the types from none through gun have their own names; every later type in this table
    // prints as "none".
    const std::pair<VxObjectType, const char *> names[] = {
        {VxObjectType::none, "none"},      {VxObjectType::person, "person"},   {VxObjectType::face, "face"},
        {VxObjectType::vehicle, "vehicle"}, {VxObjectType::package, "package"}, {VxObjectType::animal, "animal"},
        {VxObjectType::car, "car"},        {VxObjectType::bus, "bus"},         {VxObjectType::truck, "truck"},
        {VxObjectType::van, "van"},        {VxObjectType::suv, "suv"},         {VxObjectType::bike, "bike"},
        {VxObjectType::motorcycle, "motorcycle"}, {VxObjectType::gun, "gun"},
        {VxObjectType::face_mask, "none"}, {VxObjectType::pet, "none"},        {VxObjectType::licensePlate, "none"},
        {VxObjectType::motion, "none"},    {VxObjectType::pad, "none"},        {VxObjectType::mobile, "none"},
        {VxObjectType::printPaper, "none"}, {VxObjectType::doll, "none"},
    };
    for (const auto &n : names) {
        EXPECT_EQ(DetectConfigClassName(n.first), n.second) << static_cast<int>(n.first);
    }
}

// The extended table holds 86 names keyed 0 to 85. These are COCO-style names up to 79, then
// vehicle, two entries both named "animal", face, gun and fire. Key 86 is past the end, so at()
// throws.
TEST(VxObjectTypeExtTest, EightySixNames) {
    EXPECT_EQ(s_VxObjectTypeExtToString.size(), 86u);
    const std::pair<uint32_t, const char *> names[] = {
        {0, "person"},        {9, "traffic light"}, {16, "dog"},        {30, "skis"},    {58, "potted plant"},
        {62, "tv"},           {67, "cell phone"},   {78, "hair drier"}, {79, "toothbrush"}, {80, "vehicle"},
        {81, "animal"},       {82, "animal"},       {83, "face"},       {84, "gun"},     {85, "fire"},
    };
    for (const auto &n : names) {
        EXPECT_EQ(s_VxObjectTypeExtToString.at(static_cast<VxObjectTypeExt>(n.first)), n.second) << n.first;
    }
    EXPECT_EQ(static_cast<uint32_t>(VxObjectTypeExt::toothbrush), 79u);
    EXPECT_THROW(s_VxObjectTypeExtToString.at(static_cast<VxObjectTypeExt>(86)), std::out_of_range);
}

}  // namespace
