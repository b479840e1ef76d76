// The sixteen built-in YoloX records and their selection by model path.
#include <gtest/gtest.h>

#include "log_capture.h"
#include "vx_yolox_v2.h"
#include "yolox_v2_configs.h"

using namespace qelt::optiva;
using detection_test::LogCapture;

namespace {

using T = VxObjectType;

// One expected row of the built-in table: record number counted from 1, input size, strides, the
// single input and output port name, and the class list.
struct RecordRow {
    int record;
    uint32_t w, h;
    std::vector<int32_t> strides;
    const char *in;
    const char *out;
    std::vector<T> names;
};

// Records are numbered from 1 and stored from index 0. In each record checked by the loop, a
// class's index equals its position in names, and every class entry turns off after 2000. Records
// 6 to 8 have no plain classes; their classes live in the extended lists checked at the end.
TEST(YoloXRecordsTest, Table) {
    const std::vector<T> four = {T::person, T::vehicle, T::animal, T::pet};
    const std::vector<T> seven = {T::person, T::vehicle, T::animal, T::pet, T::bike, T::motorcycle, T::face};
    std::vector<T> eight = seven;
    eight.push_back(T::gun);
    const std::vector<int32_t> s3 = {8, 16, 32};
    const RecordRow rows[] = {
        {1, 384, 224, s3, "image_arrays", "outputs", four},
        {2, 640, 352, s3, "image_arrays", "outputs", four},
        {3, 640, 352, s3, "image_arrays", "outputs", seven},
        {4, 640, 384, {4, 8, 16, 32}, "image_arrays", "outputs", {T::person, T::vehicle, T::animal, T::pet, T::bike, T::motorcycle}},
        {5, 640, 384, s3, "image_arrays", "outputs", seven},
        {6, 640, 384, s3, "image_arrays", "outputs", {}},
        {7, 640, 384, s3, "image_arrays", "outputs", {}},
        {8, 640, 384, s3, "image_arrays", "outputs", {}},
        {9, 640, 384, s3, "image_arrays", "outputs", eight},
        {10, 640, 384, s3, "image_arrays", "outputs", seven},
        {11, 640, 384, s3, "image_arrays", "outputs", {T::person, T::animal}},
        {12, 640, 384, s3, "image_arrays", "outputs", seven},
        {13, 640, 640, s3, "image_arrays", "outputs", seven},
        {14, 640, 640, s3, "image_arrays", "outputs", {T::face}},
        {15, 640, 640, s3, "images", "output0", {T::face}},
        {16, 640, 640, s3, "images", "transposed_out", {T::person, T::pad, T::mobile, T::face_mask, T::printPaper, T::doll}},
    };
    const auto &records = BuiltinYoloXV2Configs();
    ASSERT_EQ(records.size(), 16u);
    for (const RecordRow &row : rows) {
        SCOPED_TRACE(row.record);
        const YoloXV2Config &r = records[row.record - 1];
        EXPECT_EQ(r.modelInputW, row.w);
        EXPECT_EQ(r.modelInputH, row.h);
        EXPECT_EQ(r.strides, row.strides);
        EXPECT_EQ(r.inPortNames, std::vector<std::string>{row.in});
        EXPECT_EQ(r.outPortNames, std::vector<std::string>{row.out});
        EXPECT_EQ(r.names, row.names);
        for (const auto &entry : r.multiLabelConfs) EXPECT_EQ(entry.second.offMonoTime, 2000u);
        // Record 11 lists person and animal but indexes animal as 2, not 1, so the position check
        // would fail for it. Its indices are compared as a whole below.
        if (row.record != 11) {
            for (size_t i = 0; i < r.names.size(); ++i) EXPECT_EQ(r.indices.at(r.names[i]), int32_t(i));
            EXPECT_EQ(r.indices.size(), r.names.size());
        }
    }
    // Spot values of the class tables.
    EXPECT_EQ(records[1].multiLabelConfs.at(T::vehicle).extraConf, 0.74f);
    EXPECT_EQ(records[1].multiLabelConfs.at(T::person).conf, 0.68f);
    EXPECT_EQ(records[0].multiLabelConfs.at(T::vehicle).onMonoTime, 300u);
    // These indices are zero-based, so records[8] is record 9 and records[15] is record 16.
    EXPECT_EQ(records[8].multiLabelConfs.at(T::gun).minConf, 0.45f);
    EXPECT_EQ(records[12].multiLabelConfs.at(T::animal).minConf, 0.6f);
    EXPECT_EQ(records[13].multiLabelConfs.at(T::face).minConf, 0.4f);
    EXPECT_EQ(records[15].multiLabelConfs.at(T::printPaper).conf, 0.4f);
    EXPECT_EQ(records[10].indices, (std::map<T, int32_t>{{T::person, 0}, {T::animal, 2}}));
    EXPECT_TRUE(records[5].extNames.empty());
    EXPECT_EQ(records[6].extNames, std::vector<VxObjectTypeExt>{VxObjectTypeExt::fire});
    EXPECT_EQ(records[6].extClassConfs.at(VxObjectTypeExt::fire), 0.8f);
    // Record 8 has eight extended classes, with gun last at index 7, and no plain class table at
    // all.
    EXPECT_EQ(records[7].extNames.size(), 8u);
    EXPECT_EQ(records[7].extNames[3], VxObjectTypeExt::animal_other);
    EXPECT_EQ(records[7].extIndices.at(VxObjectTypeExt::gun), 7);
    EXPECT_TRUE(records[7].multiLabelConfs.empty());
}

struct SelectionRow {
    const char *path;
    int record;
    const char *suffix;
    const char *message;
    float personMinConf;  // 0: the record's own
    uint32_t w, h;        // 0: the record's own
};

// GetDetectConfig matches substrings anywhere in the path, directories included, and case matters.
// A path with enhance_fast_person gets record 11, not enhance_fast's record 4, and zarno_enhance
// gets 3, not zarno's 2. A "_druv" directory picks record 5. Unknown or lower-case names fall back
// to record 1 with a warning. A "ptz" anywhere lowers person minConf to 0.5, and for record 1 it
// also sets the input to 320 x 192.
TEST(YoloXSelectionTest, ByPathSubstring) {
    const SelectionRow rows[] = {
        {"/m/Mirrim_antispoof_attack.mnn", 16, "_v11_antispoof_attack", "info|Load Halvo antispoof attack model configs", 0, 0, 0},
        {"/m/KeenSight_normal.mnn", 5, "_v6_kolvbmf", "info|Load Halvo model configs", 0, 0, 0},
        {"/m/KeenSight_enhance_fast_person.mnn", 11, "_v11_fast_person", "Load Halvo enhance fast person model configs", 0, 0, 0},
        {"/m/KeenSight_enhance_fast_person_ptz.mnn", 11, "_v11_fast_person", "fast person", 0.5f, 0, 0},
        {"/m/KeenSight_enhance_fast_vehicle_ptz.mnn", 10, "_v11_fast_vehicle", "Load Halvo enhance fast vehicle model configs", 0, 0, 0},
        {"/m/KeenSight_enhance_fast_nir.mnn", 12, "_v9_fast_nir", "Load Halvo enhance fast NIR model configs", 0, 0, 0},
        {"/m/KeenSight_enhance_fast_overhead.mnn", 13, "_v9_fast_overhead", "Load Halvo enhance fast overhead model configs", 0, 0, 0},
        {"/m/KeenSight_enhance_fast.mnn", 4, "_v11n_fast", "Load Halvo enhance fast model configs", 0, 0, 0},
        {"/m/KeenSight_enhance_fast_ptz.mnn", 4, "_v11n_fast", "Load Halvo enhance fast model configs", 0.5f, 0, 0},
        {"/m/KeenSight_enhance_druv.mnn", 5, "_v11_kolvbmf", "info|Load x86 Orvell-style Halvo enhance model configs", 0, 0, 0},
        {"/m/_druv/KeenSight_enhance_ptz.mnn", 5, "_v11_kolvbmf", "Orvell-style", 0.5f, 0, 0},
        {"/m/KeenSight_enhance.mnn", 9, "_v9_kolvbmfg", "info|Load x86 Halvo enhance model configs", 0, 0, 0},
        {"/m/KeenSight_enhance_ptz.mnn", 9, "_v9_kolvbmfg", "Load x86 Halvo enhance model configs", 0.5f, 0, 0},
        {"/m/Mirrim_detect_fast.mnn", 15, "_v11_fast_facedet", "Load cam enhanced face detect fast model configs", 0, 0, 0},
        {"/m/KeenSight_face_enhance.mnn", 14, "_v9_fast_facedet", "Load Pellund enhanced face detect model configs", 0, 0, 0},
        {"/m/KeenSight_zarno_enhance.mnn", 3, "_v9_kolvbmf", "Load Vesk zarno model configs", 0, 0, 0},
        {"/m/KeenSight_zarno.mnn", 2, "_v6_kolv", "Load Vesk zarno model configs", 0, 0, 0},
        {"/m/KeenSight_zarno_ptz.mnn", 2, "_v6_kolv", "Load Vesk zarno model configs", 0.5f, 0, 0},
        {"/m/KeenSight_tag_enhance.mnn", 6, "_v9_tag", "Load KeenSight Tag Enhance model", 0, 0, 0},
        {"/m/KeenSight_gun_enhance.mnn", 8, "_v9_gun", "Load KeenSight Gun Enhance model", 0, 0, 0},
        {"/m/KeenSight_fire_enhance.mnn", 7, "_v9_fire", "Load KeenSight Fire Enhance model", 0, 0, 0},
        {"/m/KeenSight.mnn", 1, "_v6_tarn_kolv", "info|Load Tarn memory built-in model", 0, 0, 0},
        {"/m/KeenSight_ptz.mnn", 1, "_v6_tarn_kolv", "Load Tarn memory built-in model", 0.5f, 320, 192},
        {"/KeenSight_normal/model.mnn", 5, "_v6_kolvbmf", "Load Halvo model configs", 0, 0, 0},
        {"/m/Mirrim_detect.mnn", 1, "_v6_tarn_kolv", "warning|Unrecognized model to get detect config, use standard tarn config instead", 0, 0, 0},
        {"/m/keensight_normal.mnn", 1, "_v6_tarn_kolv", "warning|Unrecognized model", 0, 0, 0},
    };
    for (const SelectionRow &row : rows) {
        SCOPED_TRACE(row.path);
        // Each row gets a fresh capture and detector, so every name has exactly one suffix
        // appended.
        LogCapture log;
        VxYoloXV2 detector;
        // The result is a copy. The ptz adjustments land in it and not in the table, as the checks
        // after the loop show.
        const YoloXV2Config chosen = detector.GetDetectConfig(row.path);
        const YoloXV2Config &record = BuiltinYoloXV2Configs()[row.record - 1];
        EXPECT_EQ(detector.name, std::string("YoloXV2") + row.suffix);
        // Every selection first logs the full path it was given.
        EXPECT_TRUE(log.Has(std::string("info|Load Model Config with Model: ") + row.path));
        EXPECT_TRUE(log.Has(row.message)) << log.Text();
        EXPECT_EQ(chosen.names, record.names);
        EXPECT_EQ(chosen.outPortNames, record.outPortNames);
        EXPECT_EQ(chosen.modelInputW, row.w ? row.w : record.modelInputW);
        EXPECT_EQ(chosen.modelInputH, row.h ? row.h : record.modelInputH);
        // Records without a person entry have nothing to compare for the ptz lowering.
        if (record.multiLabelConfs.count(T::person)) {
            EXPECT_EQ(chosen.multiLabelConfs.at(T::person).minConf,
                      row.personMinConf > 0 ? row.personMinConf : record.multiLabelConfs.at(T::person).minConf);
        }
    }
    // The constant records are untouched by the adjustments.
    EXPECT_EQ(BuiltinYoloXV2Configs()[10].multiLabelConfs.at(T::person).minConf, 0.7f);
    EXPECT_EQ(BuiltinYoloXV2Configs()[0].modelInputW, 384u);
}

// The built-in record 6 holds no extended classes. Selecting it by path fills the returned copy
// with the 80 COCO classes, each at 0.75 and indexed by its enum value.
TEST(YoloXSelectionTest, TagRecordGetsTheEightyCocoClasses) {
    VxYoloXV2 detector;
    const YoloXV2Config tag = detector.GetDetectConfig("/m/KeenSight_tag_enhance.mnn");
    ASSERT_EQ(tag.extNames.size(), 80u);
    for (uint32_t i = 0; i < 80; ++i) {
        const auto type = static_cast<VxObjectTypeExt>(i);
        EXPECT_EQ(tag.extNames[i], type);
        EXPECT_EQ(tag.extClassConfs.at(type), 0.75f);
        EXPECT_EQ(tag.extIndices.at(type), int32_t(i));
    }
    EXPECT_TRUE(BuiltinYoloXV2Configs()[5].extNames.empty());
    EXPECT_TRUE(BuiltinYoloXV2Configs()[5].extClassConfs.empty());
}

// Each call appends its suffix to name and nothing strips the earlier one, so two calls leave it
// twice.
TEST(YoloXSelectionTest, EveryCallAppendsOneSuffix) {
    VxYoloXV2 detector;
    detector.GetDetectConfig("/m/KeenSight_gun_enhance.mnn");
    detector.GetDetectConfig("/m/KeenSight_gun_enhance.mnn");
    EXPECT_EQ(detector.name, "YoloXV2_v9_gun_v9_gun");
}

}  // namespace
