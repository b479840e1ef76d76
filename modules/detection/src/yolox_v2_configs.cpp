/*
 * Builds a fixed table of sixteen YoloXV2Config records once, when the program starts, and hands
 * it out by reference. Standard turns a list of ClassEntry rows into three things: per-class
 * confidence settings, a list of class types in channel order, and a map from type to channel
 * index. Extended does the same for VxObjectTypeExt classes, using one threshold and a fixed
 * 640x384 input. Join concatenates row lists, so shared class sets are written once and combined.
 * Records are stored in the order they are pushed, which is the order callers see.
 */
#include "yolox_v2_configs.h"

namespace qelt {
namespace optiva {

namespace {

using T = VxObjectType;
using E = VxObjectTypeExt;

// One class row. VxObjectConf receives conf, then minConf, then the pair {onMonoTime,
// kOffMonoTime}, and extraConf last.
struct ClassEntry {
    T type;
    float conf, minConf, extraConf;
    uint64_t onMonoTime;
};

// Off time shared by every class built through Standard; it is paired with each row's own
// onMonoTime.
constexpr uint64_t kOffMonoTime = 2000;
// Default tensor names and strides, used unless a record passes its own. Records 15 and 16
// override the names; record 4 overrides the strides.
const std::vector<std::string> kImageArrays = {"image_arrays"};
const std::vector<std::string> kOutputs = {"outputs"};
const std::vector<int32_t> kStrides = {8, 16, 32};

// Classes in channel order; each reported at its position unless `indices`
// says otherwise.
YoloXV2Config Standard(uint32_t w, uint32_t h, const std::vector<ClassEntry> &classes,
                       std::map<VxObjectType, int32_t> indices = {}, std::vector<int32_t> strides = kStrides,
                       std::vector<std::string> in = kImageArrays, std::vector<std::string> out = kOutputs) {
    ClassConfMap confs;
    std::vector<VxObjectType> names;
    // Indices are generated only when the caller passed none. Given indices are used as they are,
    // so a class left out of them has no index. Record 11 uses this to put animal at channel 2 and
    // skip channel 1.
    const bool defaultIndices = indices.empty();
    for (size_t i = 0; i < classes.size(); ++i) {
        const ClassEntry &c = classes[i];
        confs.emplace(c.type, VxObjectConf(c.conf, c.minConf, {c.onMonoTime, kOffMonoTime}, c.extraConf));
        names.push_back(c.type);
        if (defaultIndices) {
            // The index is the row's position: in seven, face is the seventh row and gets index 6.
            // std::map::emplace keeps the first position if a type repeats.
            indices.emplace(c.type, static_cast<int32_t>(i));
        }
    }
    return YoloXV2Config(w, h, std::move(confs), std::move(names), std::move(indices), std::move(strides),
                         std::move(in), std::move(out));
}

// Every class gets the same threshold and its list position as its index. operator[] overwrites,
// so a repeated class ends up with its last position. An empty list, as in record 6, gives a
// config with no classes.
YoloXV2Config Extended(const std::vector<E> &classes, float threshold) {
    std::map<VxObjectTypeExt, float> confs;
    std::map<VxObjectTypeExt, int32_t> indices;
    for (size_t i = 0; i < classes.size(); ++i) {
        confs[classes[i]] = threshold;
        indices[classes[i]] = static_cast<int32_t>(i);
    }
    return YoloXV2Config(640, 384, std::move(confs), classes, std::move(indices), kStrides, kImageArrays, kOutputs);
}

// a is taken by value, so the caller's list is unchanged; the result is a followed by b.
std::vector<ClassEntry> Join(std::vector<ClassEntry> a, const std::vector<ClassEntry> &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

std::vector<YoloXV2Config> BuildRecords() {
    // four1 and four2 hold the same four classes with different confidences. seven is four1, then
    // bikes, then face, giving channels 0 to 6.
    const std::vector<ClassEntry> four1 = {{T::person, 0.75f, 0.7f, 0.8f, 400},
                                           {T::vehicle, 0.7f, 0.5f, 0.8f, 300},
                                           {T::animal, 0.8f, 0.6f, 0.8f, 1000},
                                           {T::pet, 0.8f, 0.6f, 0.8f, 1000}};
    const std::vector<ClassEntry> four2 = {{T::person, 0.68f, 0.6f, 0.8f, 400},
                                           {T::vehicle, 0.61f, 0.5f, 0.74f, 300},
                                           {T::animal, 0.69f, 0.5f, 0.8f, 1000},
                                           {T::pet, 0.69f, 0.5f, 0.8f, 1000}};
    const std::vector<ClassEntry> bikes = {{T::bike, 0.8f, 0.6f, 0.8f, 1000}, {T::motorcycle, 0.8f, 0.6f, 0.8f, 1000}};
    const ClassEntry face = {T::face, 0.5f, 0.45f, 0.8f, 0};
    const std::vector<ClassEntry> seven = Join(Join(four1, bikes), {face});

    std::vector<YoloXV2Config> records;
    // Matches the sixteen records pushed below.
    records.reserve(16);
    records.push_back(Standard(384, 224, four1));                                              // 1
    records.push_back(Standard(640, 352, four2));                                              // 2
    // Same class order as seven but built on four2's confidences.
    records.push_back(Standard(640, 352, Join(Join(four2, bikes), {face})));                   // 3
    // Six classes without face. The empty braces keep the default indices, and a stride of 4 is
    // added ahead of the defaults.
    records.push_back(Standard(640, 384, Join(four2, bikes), {}, {4, 8, 16, 32}));             // 4
    records.push_back(Standard(640, 384, seven));                                              // 5
    records.push_back(Extended({}, 0.75f));                                                    // 6
    records.push_back(Extended({E::fire}, 0.8f));                                              // 7
    records.push_back(Extended({E::person, E::vehicle, E::animal, E::animal_other, E::bicycle, E::motorcycle,
                                E::face, E::gun},
                               0.75f));                                                        // 8
    // seven plus gun, which takes index 7.
    records.push_back(Standard(640, 384, Join(seven, {{T::gun, 0.5f, 0.45f, 0.8f, 0}})));      // 9
    records.push_back(Standard(640, 384, seven));                                              // 10
    records.push_back(Standard(640, 384, {{T::person, 0.75f, 0.7f, 0.8f, 400}, {T::animal, 0.8f, 0.6f, 0.8f, 1000}},
                               {{T::person, 0}, {T::animal, 2}}));                             // 11
    records.push_back(Standard(640, 384, seven));                                              // 12
    records.push_back(Standard(640, 640,
                               {{T::person, 0.7f, 0.6f, 0.8f, 400},
                                {T::vehicle, 0.5f, 0.4f, 0.8f, 300},
                                {T::animal, 0.6f, 0.6f, 0.8f, 1000},
                                {T::pet, 0.8f, 0.6f, 0.8f, 1000},
                                {T::bike, 0.8f, 0.6f, 0.8f, 1000},
                                {T::motorcycle, 0.8f, 0.6f, 0.8f, 1000},
                                face}));                                                       // 13
    records.push_back(Standard(640, 640, {{T::face, 0.5f, 0.4f, 0.8f, 0}}));                   // 14
    records.push_back(Standard(640, 640, {{T::face, 0.6f, 0.5f, 0.8f, 0}}, {}, kStrides, {"images"},
                               {"output0"}));                                                  // 15
    records.push_back(Standard(640, 640,
                               {{T::person, 0.5f, 0.5f, 0.8f, 400},
                                {T::pad, 0.5f, 0.5f, 0.8f, 400},
                                {T::mobile, 0.5f, 0.5f, 0.8f, 400},
                                {T::face_mask, 0.5f, 0.5f, 0.8f, 400},
                                {T::printPaper, 0.4f, 0.4f, 0.8f, 400},
                                {T::doll, 0.5f, 0.5f, 0.8f, 400}},
                               {}, kStrides, {"images"}, {"transposed_out"}));                 // 16
    return records;
}

// Built once during static initialization; every call to BuiltinYoloXV2Configs returns this same
// vector.
const std::vector<YoloXV2Config> kRecords = BuildRecords();

}  // namespace

// Returns a reference, so callers read the shared table without copying it.
const std::vector<YoloXV2Config> &BuiltinYoloXV2Configs() { return kRecords; }

}  // namespace optiva
}  // namespace qelt
