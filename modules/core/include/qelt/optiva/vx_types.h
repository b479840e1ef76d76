// Shared vocabulary of the vision SDK: the small enumerations, their name
// tables and the constants of the face module.
//
// The tables are inline variables: every translation unit that includes this
// header sees them initialised before its own globals, so they can be used
// from static initialisers too. They are never modified.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>

namespace qelt {
namespace optiva {

// Object classes are stored as int8_t and numbered 0 to 21 without gaps. Both name tables below
// cover all 22 values, with the identifier as the text.
enum class VxObjectType : int8_t {
    none = 0,
    person = 1,
    // face and face_mask are the two classes that FaceMaskResult's verdict takes.
    face = 2,
    face_mask = 3,
    // car through suv (10 to 14) map to this value in s_VehicleAttrRemap, and it maps to itself.
    vehicle = 4,
    package = 5,
    animal = 6,
    pet = 7,
    licensePlate = 8,
    motion = 9,
    car = 10,
    bus = 11,
    truck = 12,
    van = 13,
    suv = 14,
    bike = 15,
    motorcycle = 16,
    gun = 17,
    // pad, mobile, printPaper and doll have no drawing colour in vx_colors.h.
    pad = 18,
    mobile = 19,
    printPaper = 20,
    doll = 21,
};

// Verdicts of the face-crop verifiers; there is deliberately no value 0.
enum class FaceVerifyType : int8_t {
    // A value-initialised FaceVerifyType{} is 0, which matches no enumerator and no name-table
    // entry.
    is_invalid_cropped = 1,
    occluded = 2,
    blur_motion = 3,
    blur_focus = 4,
    bad_pose = 5,
    non_face = 6,
};

// Both tamper name tables cover these four values and are inverses of each other.
enum class VxTamperType : int8_t {
    abnormal_moving = 0,
    abnormal_exposure = 1,
    abnormal_occlusion = 2,
    abnormal_button = 3,
};

// Attribute keys run 0 to 16 without gaps and are also the key type of AttributeMap.
// s_ObjectAttributeToString names each by its identifier, and no table maps text back.
enum class ObjectAttrType : int8_t {
    vehicleType = 0,
    color = 1,
    // This is the key that VxObject::SetFaceMaskAttribute writes.
    faceMask = 2,
    gender = 3,
    ageType = 4,
    backpack = 5,
    glasses = 6,
    handbag = 7,
    hat = 8,
    holdObject = 9,
    shoulderBag = 10,
    upperClothingColor = 11,
    lowerClothingColor = 12,
    viewpoint = 13,
    occluded = 14,
    upperClothingLength = 15,
    lowerClothingLength = 16,
};

// Values 0 to 10 have drawing colours in s_AttrColorToColor. undefined (11) appears only in the
// two name tables, which cover all twelve values and invert each other.
enum class AttrColor : int8_t {
    black = 0,
    blue = 1,
    brown = 2,
    gray = 3,
    green = 4,
    orange = 5,
    pink = 6,
    purple = 7,
    red = 8,
    white = 9,
    yellow = 10,
    undefined = 11,
};

// AttrBool is also one of the alternatives of AttrValue; only a to-text table exists for it.
enum class AttrBool : int8_t {
    no = 0,
    yes = 1,
    uncertain = 2,
};

// Brands after abarth take implicit values counting up by one, so the 70 names run from 0 to 69,
// ending with volvo just below the explicit undefined = 70. Adding a brand without moving
// undefined would give two enumerators the value 70. The name table, keyed by value, would then
// keep only the first of the pair.
enum class AttrBrand : int32_t {
    abarth = 0, acura, alfaromeo, astonmartin, audi, bentley, benz, bmw, borgward, bugatti,
    buick, byd, cadillac, chevrolet, chrysler, citroen, cupra, dacia, dodge, ds,
    ferrari, fiat, fisker, ford, genesis, gmc, honda, hummer, hyundai, infiniti,
    jaguar, jeep, karma, kia, lamborghini, lancia, landrover, lexus, lincoln, lotus,
    lucid, luxgen, maserati, mazda, mclaren, mg, mini, mitsubishi, morgan, nio,
    nissan, opel, pagani, peugeot, polestar, porsche, ram, renault, rivian, rollsroyce,
    saab, seat, skoda, smart, subaru, suzuki, tesla, toyota, volkswagen, volvo,
    undefined = 70,
};

// The kinds run alphabetically from 0 to 21, with undefined last at 22; s_AnimalTypeToString is
// their only table.
enum class AnimalType : int32_t {
    badger = 0,
    bear = 1,
    bird = 2,
    boar = 3,
    bobcat = 4,
    cat = 5,
    chicken = 6,
    cow = 7,
    coyote = 8,
    deer = 9,
    dog = 10,
    fox = 11,
    horse = 12,
    mountain_lion = 13,  // table text "mountain lion"
    opossum = 14,
    owl = 15,
    pig = 16,
    rabbit = 17,
    raccoon = 18,
    sheep = 19,
    skunk = 20,
    squirrel = 21,
    undefined = 22,
};

// none is -1, so the event kinds start at 0. s_EventTypeToString covers all ten values but has no
// reverse; s_StatusEventTypes and s_AreaEventTypes select kinds from them.
enum class EventType : int8_t {
    none = -1,
    motion = 0,
    zone = 1,
    line = 2,
    person_in_front = 3,
    access_trigger = 4,
    package = 5,
    loiter = 6,
    tamper = 7,
    exclude_zone = 8,
};

// A2B and B2A start at 0 under a -1 none; the text table also reads the empty string as none.
enum class CrossLineDirection : int8_t {
    none = -1,
    A2B = 0,
    B2A = 1,
};

// 0 and 2 read "enter"/"leave" as states and "start"/"stop" as actions.
enum class EventStatus : int8_t {
    none = -1,
    enter = 0,
    moving = 1,
    leave = 2,
    warmup = 3,
};

// The graded levels run 0 to 3, with automatic and none above them. Both name tables cover all six
// values and invert each other.
enum class RecognitionLevel : int32_t {
    low = 0,
    medium = 1,
    high = 2,
    critical = 3,
    automatic = 4,  // table text "auto"
    // Unlike EventType and CrossLineDirection, none is the highest value here rather than -1, so
    // comparing levels by value puts none above critical.
    none = 5,
};

// Name tables of the mount kind belong to the face pipeline.
enum class EPTZMount : int8_t {
    // none is 0, so a value-initialised EPTZMount is none. In eptz_dewarp.cpp, ceiling and desk
    // share the incidence axis, wall and desk share the view signs, and none behaves as ceiling
    // after a warning.
    none = 0,
    ceiling = 1,
    wall = 2,
    desk = 3,
};

// Inference back-end. onnx and tensorrt can be named by model files but no
// engine exists for them here; 3 and 6 are reserved and produced by nothing.
enum class NeuralEngineType : int8_t {
    none = 0,
    automatic = 1,  // resolved from the model file
    onnx = 2,
    ncnn = 4,
    mnn = 5,
    tensorrt = 8,
};

// ---------------------------------------------------------------------------
// Name tables of the SDK core.

inline const std::map<std::string, FaceVerifyType> s_StringToFaceVerifyType = {
    {"is_invalid_cropped", FaceVerifyType::is_invalid_cropped},
    {"occluded", FaceVerifyType::occluded},
    {"blur_motion", FaceVerifyType::blur_motion},
    {"blur_focus", FaceVerifyType::blur_focus},
    {"bad_pose", FaceVerifyType::bad_pose},
    {"non_face", FaceVerifyType::non_face},
};

// This is the inverse of the table above; both hold all six verdicts.
inline const std::map<FaceVerifyType, std::string> s_FaceVerifyTypeToString = {
    {FaceVerifyType::is_invalid_cropped, "is_invalid_cropped"},
    {FaceVerifyType::occluded, "occluded"},
    {FaceVerifyType::blur_motion, "blur_motion"},
    {FaceVerifyType::blur_focus, "blur_focus"},
    {FaceVerifyType::bad_pose, "bad_pose"},
    {FaceVerifyType::non_face, "non_face"},
};

// The text is each enumerator's identifier, so a round trip through the reverse table below
// returns the same value.
inline const std::map<VxObjectType, std::string> s_VxObjectTypeToString = {
    {VxObjectType::none, "none"},
    {VxObjectType::person, "person"},
    {VxObjectType::face, "face"},
    {VxObjectType::face_mask, "face_mask"},
    {VxObjectType::vehicle, "vehicle"},
    {VxObjectType::package, "package"},
    {VxObjectType::animal, "animal"},
    {VxObjectType::pet, "pet"},
    {VxObjectType::licensePlate, "licensePlate"},
    {VxObjectType::motion, "motion"},
    {VxObjectType::car, "car"},
    {VxObjectType::bus, "bus"},
    {VxObjectType::truck, "truck"},
    {VxObjectType::van, "van"},
    {VxObjectType::suv, "suv"},
    {VxObjectType::bike, "bike"},
    {VxObjectType::motorcycle, "motorcycle"},
    {VxObjectType::gun, "gun"},
    {VxObjectType::pad, "pad"},
    {VxObjectType::mobile, "mobile"},
    {VxObjectType::printPaper, "printPaper"},
    {VxObjectType::doll, "doll"},
};

// The empty text also means "none" (objects written without a class).
inline const std::map<std::string, VxObjectType> s_StringToVxObjectType = {
    {"", VxObjectType::none},
    {"none", VxObjectType::none},
    {"person", VxObjectType::person},
    {"face", VxObjectType::face},
    {"face_mask", VxObjectType::face_mask},
    {"vehicle", VxObjectType::vehicle},
    {"package", VxObjectType::package},
    {"animal", VxObjectType::animal},
    {"pet", VxObjectType::pet},
    {"licensePlate", VxObjectType::licensePlate},
    {"motion", VxObjectType::motion},
    {"car", VxObjectType::car},
    {"bus", VxObjectType::bus},
    {"truck", VxObjectType::truck},
    {"van", VxObjectType::van},
    {"suv", VxObjectType::suv},
    {"bike", VxObjectType::bike},
    {"motorcycle", VxObjectType::motorcycle},
    {"gun", VxObjectType::gun},
    {"pad", VxObjectType::pad},
    {"mobile", VxObjectType::mobile},
    {"printPaper", VxObjectType::printPaper},
    {"doll", VxObjectType::doll},
};

// The text equals the identifier, and the two tamper tables are exact inverses over all four
// values.
inline const std::map<std::string, VxTamperType> s_StringToVxTamperType = {
    {"abnormal_moving", VxTamperType::abnormal_moving},
    {"abnormal_exposure", VxTamperType::abnormal_exposure},
    {"abnormal_occlusion", VxTamperType::abnormal_occlusion},
    {"abnormal_button", VxTamperType::abnormal_button},
};

inline const std::map<VxTamperType, std::string> s_VxTamperTypeToString = {
    {VxTamperType::abnormal_moving, "abnormal_moving"},
    {VxTamperType::abnormal_exposure, "abnormal_exposure"},
    {VxTamperType::abnormal_occlusion, "abnormal_occlusion"},
    {VxTamperType::abnormal_button, "abnormal_button"},
};

// Identifier text for all 17 attribute keys.
inline const std::map<ObjectAttrType, std::string> s_ObjectAttributeToString = {
    {ObjectAttrType::vehicleType, "vehicleType"},
    {ObjectAttrType::color, "color"},
    {ObjectAttrType::faceMask, "faceMask"},
    {ObjectAttrType::gender, "gender"},
    {ObjectAttrType::ageType, "ageType"},
    {ObjectAttrType::backpack, "backpack"},
    {ObjectAttrType::glasses, "glasses"},
    {ObjectAttrType::handbag, "handbag"},
    {ObjectAttrType::hat, "hat"},
    {ObjectAttrType::holdObject, "holdObject"},
    {ObjectAttrType::shoulderBag, "shoulderBag"},
    {ObjectAttrType::upperClothingColor, "upperClothingColor"},
    {ObjectAttrType::lowerClothingColor, "lowerClothingColor"},
    {ObjectAttrType::viewpoint, "viewpoint"},
    {ObjectAttrType::occluded, "occluded"},
    {ObjectAttrType::upperClothingLength, "upperClothingLength"},
    {ObjectAttrType::lowerClothingLength, "lowerClothingLength"},
};

// Vehicle sub-classes share the vehicle attributes.
inline const std::map<VxObjectType, VxObjectType> s_VehicleAttrRemap = {
    {VxObjectType::vehicle, VxObjectType::vehicle}, {VxObjectType::car, VxObjectType::vehicle},
    {VxObjectType::bus, VxObjectType::vehicle},     {VxObjectType::truck, VxObjectType::vehicle},
    {VxObjectType::van, VxObjectType::vehicle},     {VxObjectType::suv, VxObjectType::vehicle},
};

// The two colour tables are exact inverses over all twelve values, undefined included.
inline const std::map<AttrColor, std::string> s_AttrColorToString = {
    {AttrColor::black, "black"}, {AttrColor::blue, "blue"},     {AttrColor::brown, "brown"},
    {AttrColor::gray, "gray"},   {AttrColor::green, "green"},   {AttrColor::orange, "orange"},
    {AttrColor::pink, "pink"},   {AttrColor::purple, "purple"}, {AttrColor::red, "red"},
    {AttrColor::white, "white"}, {AttrColor::yellow, "yellow"}, {AttrColor::undefined, "undefined"},
};

inline const std::map<std::string, AttrColor> s_StringToAttrColor = {
    {"black", AttrColor::black}, {"blue", AttrColor::blue},     {"brown", AttrColor::brown},
    {"gray", AttrColor::gray},   {"green", AttrColor::green},   {"orange", AttrColor::orange},
    {"pink", AttrColor::pink},   {"purple", AttrColor::purple}, {"red", AttrColor::red},
    {"white", AttrColor::white}, {"yellow", AttrColor::yellow}, {"undefined", AttrColor::undefined},
};

// No reverse table exists for AttrBool.
inline const std::map<AttrBool, std::string> s_AttrBoolToString = {
    {AttrBool::no, "no"},
    {AttrBool::yes, "yes"},
    {AttrBool::uncertain, "uncertain"},
};

// The text is the lower-case enumerator identifier with nothing inserted (alfaromeo, rollsroyce),
// and all 71 values, undefined included, have an entry.
inline const std::map<AttrBrand, std::string> s_AttrBrandToString = {
    {AttrBrand::abarth, "abarth"},         {AttrBrand::acura, "acura"},
    {AttrBrand::alfaromeo, "alfaromeo"},   {AttrBrand::astonmartin, "astonmartin"},
    {AttrBrand::audi, "audi"},             {AttrBrand::bentley, "bentley"},
    {AttrBrand::benz, "benz"},             {AttrBrand::bmw, "bmw"},
    {AttrBrand::borgward, "borgward"},     {AttrBrand::bugatti, "bugatti"},
    {AttrBrand::buick, "buick"},           {AttrBrand::byd, "byd"},
    {AttrBrand::cadillac, "cadillac"},     {AttrBrand::chevrolet, "chevrolet"},
    {AttrBrand::chrysler, "chrysler"},     {AttrBrand::citroen, "citroen"},
    {AttrBrand::cupra, "cupra"},           {AttrBrand::dacia, "dacia"},
    {AttrBrand::dodge, "dodge"},           {AttrBrand::ds, "ds"},
    {AttrBrand::ferrari, "ferrari"},       {AttrBrand::fiat, "fiat"},
    {AttrBrand::fisker, "fisker"},         {AttrBrand::ford, "ford"},
    {AttrBrand::genesis, "genesis"},       {AttrBrand::gmc, "gmc"},
    {AttrBrand::honda, "honda"},           {AttrBrand::hummer, "hummer"},
    {AttrBrand::hyundai, "hyundai"},       {AttrBrand::infiniti, "infiniti"},
    {AttrBrand::jaguar, "jaguar"},         {AttrBrand::jeep, "jeep"},
    {AttrBrand::karma, "karma"},           {AttrBrand::kia, "kia"},
    {AttrBrand::lamborghini, "lamborghini"}, {AttrBrand::lancia, "lancia"},
    {AttrBrand::landrover, "landrover"},   {AttrBrand::lexus, "lexus"},
    {AttrBrand::lincoln, "lincoln"},       {AttrBrand::lotus, "lotus"},
    {AttrBrand::lucid, "lucid"},           {AttrBrand::luxgen, "luxgen"},
    {AttrBrand::maserati, "maserati"},     {AttrBrand::mazda, "mazda"},
    {AttrBrand::mclaren, "mclaren"},       {AttrBrand::mg, "mg"},
    {AttrBrand::mini, "mini"},             {AttrBrand::mitsubishi, "mitsubishi"},
    {AttrBrand::morgan, "morgan"},         {AttrBrand::nio, "nio"},
    {AttrBrand::nissan, "nissan"},         {AttrBrand::opel, "opel"},
    {AttrBrand::pagani, "pagani"},         {AttrBrand::peugeot, "peugeot"},
    {AttrBrand::polestar, "polestar"},     {AttrBrand::porsche, "porsche"},
    {AttrBrand::ram, "ram"},               {AttrBrand::renault, "renault"},
    {AttrBrand::rivian, "rivian"},         {AttrBrand::rollsroyce, "rollsroyce"},
    {AttrBrand::saab, "saab"},             {AttrBrand::seat, "seat"},
    {AttrBrand::skoda, "skoda"},           {AttrBrand::smart, "smart"},
    {AttrBrand::subaru, "subaru"},         {AttrBrand::suzuki, "suzuki"},
    {AttrBrand::tesla, "tesla"},           {AttrBrand::toyota, "toyota"},
    {AttrBrand::volkswagen, "volkswagen"}, {AttrBrand::volvo, "volvo"},
    {AttrBrand::undefined, "undefined"},
};

// Covers all 23 values, and every text except mountain lion equals its identifier.
inline const std::map<AnimalType, std::string> s_AnimalTypeToString = {
    {AnimalType::badger, "badger"},
    {AnimalType::bear, "bear"},
    {AnimalType::bird, "bird"},
    {AnimalType::boar, "boar"},
    {AnimalType::bobcat, "bobcat"},
    {AnimalType::cat, "cat"},
    {AnimalType::chicken, "chicken"},
    {AnimalType::cow, "cow"},
    {AnimalType::coyote, "coyote"},
    {AnimalType::deer, "deer"},
    {AnimalType::dog, "dog"},
    {AnimalType::fox, "fox"},
    {AnimalType::horse, "horse"},
    {AnimalType::mountain_lion, "mountain lion"},
    {AnimalType::opossum, "opossum"},
    {AnimalType::owl, "owl"},
    {AnimalType::pig, "pig"},
    {AnimalType::rabbit, "rabbit"},
    {AnimalType::raccoon, "raccoon"},
    {AnimalType::sheep, "sheep"},
    {AnimalType::skunk, "skunk"},
    {AnimalType::squirrel, "squirrel"},
    {AnimalType::undefined, "undefined"},
};

// ---------------------------------------------------------------------------
// Name tables of the face module.

inline const std::map<EventType, std::string> s_EventTypeToString = {
    {EventType::none, "none"},
    {EventType::motion, "motion"},
    {EventType::zone, "zone"},
    {EventType::line, "line"},
    {EventType::person_in_front, "person_in_front"},
    {EventType::access_trigger, "access_trigger"},
    {EventType::package, "package"},
    {EventType::loiter, "loiter"},
    {EventType::tamper, "tamper"},
    {EventType::exclude_zone, "exclude_zone"},
};

// Both the empty string and "none" read as none, so writing that value back gives "none", never
// the empty text.
inline const std::map<std::string, CrossLineDirection> s_StringToCrossLineDirection = {
    {"", CrossLineDirection::none},
    {"none", CrossLineDirection::none},
    {"A2B", CrossLineDirection::A2B},
    {"B2A", CrossLineDirection::B2A},
};

// Each of the three directions has exactly one text.
inline const std::map<CrossLineDirection, std::string> s_CrossLineDirectionToString = {
    {CrossLineDirection::none, "none"},
    {CrossLineDirection::A2B, "A2B"},
    {CrossLineDirection::B2A, "B2A"},
};

inline const std::map<EventStatus, std::string> s_EventStatusToString = {
    {EventStatus::none, "none"},   {EventStatus::enter, "enter"},   {EventStatus::moving, "moving"},
    {EventStatus::leave, "leave"}, {EventStatus::warmup, "warmup"},
};

inline const std::map<EventStatus, std::string> s_EventStatusToActionString = {
    {EventStatus::none, "none"},  {EventStatus::enter, "start"},   {EventStatus::moving, "moving"},
    {EventStatus::leave, "stop"}, {EventStatus::warmup, "warmup"},
};

// Event kinds that carry a status.
inline const std::set<EventType> s_StatusEventTypes = {
    EventType::zone,
    EventType::line,
    EventType::person_in_front,
    EventType::loiter,
};

// A subset of s_StatusEventTypes: every kind there except person_in_front.
inline const std::set<EventType> s_AreaEventTypes = {
    EventType::zone,
    EventType::line,
    EventType::loiter,
};

// These are inverse tables over all six levels.
inline const std::map<RecognitionLevel, std::string> s_RecognitionLevelToString = {
    {RecognitionLevel::low, "low"},           {RecognitionLevel::medium, "medium"},
    {RecognitionLevel::high, "high"},         {RecognitionLevel::critical, "critical"},
    {RecognitionLevel::automatic, "auto"},    {RecognitionLevel::none, "none"},
};

// As with every table here, looking up text outside these six with at() throws std::out_of_range.
inline const std::map<std::string, RecognitionLevel> s_StringToRecognitionLevel = {
    {"low", RecognitionLevel::low},           {"medium", RecognitionLevel::medium},
    {"high", RecognitionLevel::high},         {"critical", RecognitionLevel::critical},
    {"auto", RecognitionLevel::automatic},    {"none", RecognitionLevel::none},
};

// ---------------------------------------------------------------------------
// Constants of the face module: enrolment-database files and metadata keys.

inline const std::string s_PathSeparator = "/";
// The index and metadata file names are separate literals, so changing the database name leaves
// them unchanged.
inline const std::string s_EnrollDBName = "vxface";
inline const std::string s_EnrollDBIndexFile = "vxface.db";
inline const std::string s_EnrollDBMetaFile = "vxface.json";
inline const std::string s_UnregisteredName = "<unr>";
inline const std::string s_EmptyName = "";
// The misspelling is part of the stored metadata format; do not correct it.
inline const std::string s_KeyIgnoredInstanceIds = "IngnoredInstanceIds";
// Each key's text equals its constant's name without the s_Key prefix, except for the
// ignored-instance key above.
inline const std::string s_KeyIgnoredSubjectIds = "IgnoredSubjectIds";
inline const std::string s_KeyVerifiedUniqueIds = "VerifiedUniqueIds";
inline const std::string s_KeyInstanceIdToUniqueIdMap = "InstanceIdToUniqueIdMap";
inline const std::string s_KeyInstanceIdToNameMap = "InstanceIdToNameMap";
inline const std::string s_KeyInstanceIdToSubjectIdMap = "InstanceIdToSubjectIdMap";
inline const std::string s_KeyEnrolledSubjectIds = "EnrolledSubjectIds";
inline const std::string s_KeyEnrolledSubjectRelationMap = "EnrolledSubjectRelationMap";
inline const std::string s_KeySubjectIdToNameMap = "SubjectIdToNameMap";
inline const std::string s_KeySubjectNameToIdMap = "SubjectNameToIdMap";

}  // namespace optiva
}  // namespace qelt
