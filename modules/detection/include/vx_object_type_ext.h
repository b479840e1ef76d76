// The detectors' extended classes: the 80 COCO classes in COCO order, then
// the SDK's own six. Only names are looked up (by value); there is no table
// back from names, since two values share the name "animal".
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace qelt {
namespace optiva {

enum class VxObjectTypeExt : uint32_t {
    person = 0, bicycle, car, motorcycle, airplane, bus, train, truck, boat, traffic_light,
    fire_hydrant, stop_sign, parking_meter, bench, bird, cat, dog, horse, sheep, cow,
    elephant, bear, zebra, giraffe, backpack, umbrella, handbag, tie, suitcase, frisbee,
    skis, snowboard, sports_ball, kite, baseball_bat, baseball_glove, skateboard, surfboard, tennis_racket, bottle,
    wine_glass, cup, fork, knife, spoon, bowl, banana, apple, sandwich, orange,
    broccoli, carrot, hot_dog, pizza, donut, cake, chair, couch, potted_plant, bed,
    dining_table, toilet, tv, laptop, mouse, remote, keyboard, cell_phone, microwave, oven,
    toaster, sink, refrigerator, book, clock, vase, scissors, teddy_bear, hair_drier, toothbrush,
    vehicle = 80,
    animal = 81,
    animal_other = 82,  // a second animal class of the tag models, same name
    face = 83,
    gun = 84,
    fire = 85,
};

inline constexpr uint32_t kVxObjectTypeExtCount = 86;

// Built from the COCO name list and the six own names, before main.
extern const std::map<VxObjectTypeExt, std::string> s_VxObjectTypeExtToString;

}  // namespace optiva
}  // namespace qelt
