/*
 * Turns face records into column texts for inserts and updates, and reads face rows back from
 * plain selects, a cursor and grouped selects. ObjectIDsToQueryStr gives each record's column and
 * value texts; InsertStatements lines these up under one shared column list and cuts them into
 * multi-row INSERTs that Insert runs in one RunStatements transaction. On the way back, ColumnKind
 * and ResolveColumns map result columns once per result, ReadField or ReadArrayElement fill one
 * ObjectIDs per row, and ReadTextColumn is the text path both share. A JSON column that does not
 * parse leaves its field at the fresh value with a warning, and a row whose subject id no record
 * can hold is skipped.
 */
#include "qelt/common/logging.h"
#include "qelt/common/service_utils.h"
#include "qelt/psql/face_psql_manager.h"
#include "psql_internal.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <exception>
#include <future>
#include <iterator>
#include <limits>
#include <optional>
#include <stdexcept>
#include <thread>

namespace qelt {
namespace optiva {

// Writes each verdict under its name, e.g. {"blur_motion": 0.3}; at() throws std::out_of_range for
// a verdict missing from the name table, and ObjectIDsToQueryStr passes that on to its caller.
void to_json(nlohmann::json &j, const std::map<FaceVerifyType, float> &scores) {
    j = nlohmann::json::object();
    for (const auto &entry : scores) {
        // A std::map holds each verdict once, so every key is written exactly once.
        j[s_FaceVerifyTypeToString.at(entry.first)] = entry.second;
    }
}

}  // namespace optiva

namespace vexa {

using optiva::ObjectIDs;
using ObjectIDsPtr = std::shared_ptr<ObjectIDs>;

namespace {

// 1201 records give three statements of 500, 500 and 201 rows.
constexpr std::size_t kInsertRowsPerStatement = 500;
// A fetch returning fewer rows than this is taken as the last one, which ends the cursor loop in
// SelectInBatches.
constexpr std::size_t kSelectRowsPerFetch = 2000;
// Threads that parse one fetched batch of a select, at most.
constexpr std::size_t kSelectParseThreads = 4;
// Masks whose type, cast to int, is above this bound are left out of the insert.
constexpr int kMaxVxObjectType = 21;

// fmt's fixed form with six decimals: 0.5 becomes "0.500000", with no exponent for the server to
// parse.
std::string FloatValue(float v) { return fmt::format("{:f}", static_cast<double>(v)); }

std::string BoolValue(bool v) { return v ? "true" : "false"; }

std::string JsonValue(const nlohmann::json &j) { return Val2QueryStr(j.dump()); }

std::string_view FieldText(const pqxx::field &f) { return std::string_view(f.c_str(), f.size()); }

bool AllFinite(const std::vector<float> &values) {
    return std::all_of(values.begin(), values.end(), [](float v) { return std::isfinite(v); });
}

// NaN and infinity have no JSON form (they would be stored as null, which no
// reader takes) and no literal form here: such a value is written as the
// field's default, with a warning.
void WarnNonFinite(const ObjectIDs &rec, const char *field) {
    VX_LOG_WARN("Face record of subject {}: non-finite {} written as its default", rec.subject_id, field);
}

float FiniteOr(const ObjectIDs &rec, float value, float fallback, const char *field) {
    if (std::isfinite(value)) {
        return value;
    }
    WarnNonFinite(rec, field);
    return fallback;
}

// Landmarks are stored as one flat x, y, x, y list; ReadLandmarks pairs them up again.
std::vector<float> FlattenPoints(const std::vector<cv::Point2f> &points) {
    std::vector<float> flat;
    flat.reserve(points.size() * 2);
    for (const auto &p : points) {
        flat.push_back(p.x);
        flat.push_back(p.y);
    }
    return flat;
}

// Tracker ids are written as signed numbers (-1 = none) and read back into a
// 32-bit field; anything that fits neither signed nor unsigned 32 bits is an error.
int32_t ReadTrackerId(std::string_view text) {
    // from_chars reads into 64 bits, so values in both the signed and the unsigned 32-bit range
    // parse before the bound check below.
    int64_t v = 0;
    const auto res = std::from_chars(text.data(), text.data() + text.size(), v);
    // The whole text must be consumed: "12abc" fails instead of reading as 12.
    if (res.ec != std::errc() || res.ptr != text.data() + text.size() ||
        v < std::numeric_limits<int32_t>::min() || v > static_cast<int64_t>(std::numeric_limits<uint32_t>::max())) {
        throw std::out_of_range("tracker id out of range: " + std::string(text));
    }
    // Wraps through the unsigned width: "-1" and "4294967295" both become -1, and "2147483648"
    // becomes -2147483648.
    return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(v)));
}

// The columns a face record reads back, resolved once per result.
enum class Col {
    uid,
    tid,
    subject_id,
    camera_id,
    subject_name,
    is_verified,
    is_valid_embed,
    embed,
    blurness,
    instance_name,
    verifier_score,
    mask,
    landmarks,
    roll,
    pitch,
    yaw,
    topk,
    ignored
};

// Names outside this table map to Col::ignored, so ResolveColumns never reads them and a record
// keeps its default for them.
Col ColumnKind(const std::string &name) {
    static const std::map<std::string, Col> kinds = {
        {"uid", Col::uid},
        {"tid", Col::tid},
        {"subject_id", Col::subject_id},
        {"camera_id", Col::camera_id},
        {"subject_name", Col::subject_name},
        {"is_verified", Col::is_verified},
        {"is_valid_embed", Col::is_valid_embed},
        {"embed", Col::embed},
        {"blurness", Col::blurness},
        {"instance_name", Col::instance_name},
        {"verifier_score", Col::verifier_score},
        {"mask", Col::mask},
        {"landmarks", Col::landmarks},
        {"roll", Col::roll},
        {"pitch", Col::pitch},
        {"yaw", Col::yaw},
        {"topk", Col::topk},
    };
    const auto it = kinds.find(name);
    return it == kinds.end() ? Col::ignored : it->second;
}

void ReadMask(std::string_view text, ObjectIDs &rec) {
    // Expects an object like {"val": name, "confidence": number}; a missing key or wrong type
    // throws a json exception, which ReadJsonColumn catches.
    const auto j = nlohmann::json::parse(text.begin(), text.end());
    const auto name = j.at("val").get<std::string>();
    const auto it = optiva::s_StringToVxObjectType.find(name);
    // A stored type name the table does not know reads as none instead of failing the row.
    rec.mask.val = it == optiva::s_StringToVxObjectType.end() ? optiva::VxObjectType::none : it->second;
    rec.mask.confidence = j.at("confidence").get<float>();
}

// Keys without a known verdict type are dropped; known ones overwrite any earlier score for the
// same type.
void ReadVerifierScore(std::string_view text, ObjectIDs &rec) {
    const auto j = nlohmann::json::parse(text.begin(), text.end());
    for (auto it = j.begin(); it != j.end(); ++it) {
        const auto known = optiva::s_StringToFaceVerifyType.find(it.key());
        if (known != optiva::s_StringToFaceVerifyType.end()) {
            rec.verifier_score[known->second] = it.value().get<float>();
        }
    }
}

// Reads the form ObjectIDsToQueryStr writes, an array of single-key objects such as [{"alice":
// 0.9}]; each key becomes one entry, with the other constructor arguments fixed.
void ReadTopk(std::string_view text, ObjectIDs &rec) {
    const auto j = nlohmann::json::parse(text.begin(), text.end());
    for (const auto &entry : j) {
        for (auto it = entry.begin(); it != entry.end(); ++it) {
            rec.topk.emplace_back(it.key(), it.value().get<float>(), std::vector<cv::Point2f>{}, 1, 1.0f, 0);
        }
    }
}

// One stored JSON value that does not read (a null score, a wrong shape)
// must not cost the whole result: the field keeps its fresh value and the
// caller names the row. False when the text did not read.
bool ReadJsonColumn(void (*reader)(std::string_view, ObjectIDs &), std::string_view text, ObjectIDs &rec,
                    void (*reset)(ObjectIDs &)) {
    // Only json exceptions are caught; anything else thrown by the reader goes on to the caller.
    try {
        reader(text, rec);
        return true;
    } catch (const nlohmann::json::exception &) {
        // The reader may have filled the field part way (some scores read before a bad one), so it
        // is reset to keep the field all or nothing.
        reset(rec);
        return false;
    }
}

void ResetMask(ObjectIDs &rec) { rec.mask = ObjectIDs().mask; }

void ResetVerifierScore(ObjectIDs &rec) { rec.verifier_score.clear(); }

void ResetTopk(ObjectIDs &rec) { rec.topk.clear(); }

// Coordinates are truncated toward zero and an odd last value is dropped: "[10.7, 20.2, 5]" gives
// the single point (10, 20).
void ReadLandmarks(std::string_view text, ObjectIDs &rec) {
    std::vector<float> flat;
    FastSplitStringToEmbedding(text, ",", flat);
    rec.landmarks.clear();
    for (std::size_t i = 0; i + 1 < flat.size(); i += 2) {
        rec.landmarks.emplace_back(std::trunc(flat[i]), std::trunc(flat[i + 1]));
    }
}

// Text forms shared by the row reader and the grouped selects. False when a
// JSON column did not read and was left at its fresh value.
bool ReadTextColumn(Col kind, std::string_view text, ObjectIDs &rec) {
    // Kinds read as numbers or booleans never get here from ReadField; the default case leaves the
    // record as it is.
    switch (kind) {
        case Col::camera_id:
            rec.camera_id.assign(text);
            break;
        case Col::subject_name:
            rec.subject_name.assign(text);
            break;
        case Col::instance_name:
            rec.instance_name.assign(text);
            break;
        case Col::embed:
            FastSplitStringToEmbedding(text, ",", rec.embed);
            break;
        case Col::landmarks:
            ReadLandmarks(text, rec);
            break;
        case Col::verifier_score:
            return ReadJsonColumn(ReadVerifierScore, text, rec, ResetVerifierScore);
        case Col::mask:
            return ReadJsonColumn(ReadMask, text, rec, ResetMask);
        case Col::topk:
            return ReadJsonColumn(ReadTopk, text, rec, ResetTopk);
        case Col::tid:
            rec.tid = ReadTrackerId(text);
            break;
        default:
            break;
    }
    return true;
}

float *FloatMember(Col kind, ObjectIDs &rec) {
    switch (kind) {
        case Col::blurness:
            return &rec.blurness;
        case Col::roll:
            return &rec.roll;
        case Col::pitch:
            return &rec.pitch;
        case Col::yaw:
            return &rec.yaw;
        default:
            return nullptr;
    }
}

bool *BoolMember(Col kind, ObjectIDs &rec) {
    if (kind == Col::is_verified) {
        return &rec.is_verified;
    }
    return kind == Col::is_valid_embed ? &rec.is_valid_embed : nullptr;
}

// Numeric and boolean columns go through libpqxx conversions, which throw on text that does not
// convert; that is the conversion error SelectInBatches passes on.
bool ReadField(Col kind, const pqxx::field &f, ObjectIDs &rec) {
    if (kind == Col::uid) {
        rec.uid = f.as<uint64_t>();
    } else if (kind == Col::subject_id) {
        // The cast is exact only because SelectInBatches skips rows outside 0..kMaxSubjectId
        // before this runs.
        rec.subject_id = static_cast<int32_t>(f.as<int64_t>());  // checked by RepresentableSubject
    } else if (bool *flag = BoolMember(kind, rec)) {
        *flag = f.as<bool>();
    } else if (float *number = FloatMember(kind, rec)) {
        *number = f.as<float>();
    } else {
        return ReadTextColumn(kind, FieldText(f), rec);
    }
    return true;
}

// One element of an aggregated array: the array holds the columns' texts.
bool ReadArrayElement(Col kind, const std::string &text, ObjectIDs &rec) {
    // Array elements arrive as the column texts: booleans as "t" or "f", a uid text that is not
    // plain digits reads as 0, and std::stof throws on a float text it cannot read.
    if (kind == Col::uid) {
        rec.uid = SafeStoull(text);
    } else if (bool *flag = BoolMember(kind, rec)) {
        *flag = text == "t";
    } else if (float *number = FloatMember(kind, rec)) {
        *number = std::stof(text);
    } else {
        return ReadTextColumn(kind, text, rec);
    }
    return true;
}

// Only the three JSON columns can be unreadable, since only ReadJsonColumn returns false, so the
// fallback name is not expected in a warning.
const char *ColumnName(Col kind) {
    switch (kind) {
        case Col::verifier_score:
            return "verifier_score";
        case Col::mask:
            return "mask";
        case Col::topk:
            return "topk";
        default:
            return "column";
    }
}

void WarnUnreadable(const ObjectIDs &rec, const std::vector<Col> &unreadable) {
    std::vector<std::string> names;
    for (const Col kind : unreadable) {
        names.emplace_back(ColumnName(kind));
    }
    VX_LOG_WARN("Face row uid {}: unreadable {} read as default", rec.uid, joinStr(names, ", "));
}

// The grouped selects aggregate every requested column but the group key.
std::vector<std::string> AggregatedColumns(const std::vector<std::string> &columns) {
    std::vector<std::string> aggregated;
    for (const auto &c : columns) {
        if (c != "subject_id") {
            aggregated.push_back(c);
        }
    }
    return aggregated;
}

struct ResolvedColumn {
    Col kind;
    pqxx::row::size_type index;
};

// Each requested name with a known kind is paired with its result column index; a name missing
// from the result is left out, so such fields keep their defaults.
std::vector<ResolvedColumn> ResolveColumns(const pqxx::result &r, const std::vector<std::string> &names) {
    std::vector<ResolvedColumn> resolved;
    for (const auto &name : names) {
        const Col kind = ColumnKind(name);
        if (kind == Col::ignored) {
            continue;
        }
        // Linear search per name is enough: it runs once per result, not once per row.
        for (pqxx::row::size_type i = 0; i < static_cast<pqxx::row::size_type>(r.columns()); ++i) {
            if (name == r.column_name(i)) {
                resolved.push_back({kind, i});
                break;
            }
        }
    }
    return resolved;
}

// A row whose subject id no record can hold (past kMaxSubjectId, or negative)
// is left out with a warning, so that one such row neither stops a start nor
// fails a route.
bool RepresentableSubject(const pqxx::row &row, const std::vector<ResolvedColumn> &resolved) {
    // Only the subject id column is checked; a NULL id is allowed and leaves the record at its
    // default.
    for (const auto &col : resolved) {
        if (col.kind != Col::subject_id || row[col.index].is_null()) {
            continue;
        }
        const pqxx::field f = row[col.index];
        int64_t id = -1;
        // to() fails on text that is no 64-bit integer, which catches ids too large even for int64
        // as well as 2147483648 and up.
        if (!f.to(id) || id < 0 || id > kMaxSubjectId) {
            const auto uid = std::find_if(resolved.begin(), resolved.end(),
                                          [](const ResolvedColumn &c) { return c.kind == Col::uid; });
            // The uid is named only when it was selected; otherwise the warning shows "?".
            VX_LOG_WARN("Face row uid {} has subject id {}, outside 0..{}: skipped",
                        uid == resolved.end() ? std::string("?") : std::string(row[uid->index].c_str()), f.c_str(),
                        kMaxSubjectId);
            return false;
        }
    }
    return true;
}

}  // namespace

// Appends columns in the same order as kOrder in InsertStatements, which relies on that order to
// place each value; a new column must keep the two in step.
bool FacePsqlManager::ObjectIDsToQueryStr(const ObjectIDs &rec, std::vector<std::string> &columns,
                                          std::vector<std::string> &values) const {
    auto add = [&](const char *name, std::string value) {
        columns.emplace_back(name);
        values.push_back(std::move(value));
    };
    // -1 means no subject: the column is left out so the insert takes the column default, such as
    // the sequence ResetFaceStore attaches.
    if (rec.subject_id != -1) {
        add("subject_id", std::to_string(rec.subject_id));
    }
    if (!rec.embed.empty()) {
        add("embed", Val2QueryStr(rec.embed));
    }
    if (!rec.subject_name.empty()) {
        add("subject_name", Val2QueryStr(rec.subject_name));
    }
    add("is_verified", BoolValue(rec.is_verified));
    add("is_valid_embed", BoolValue(rec.is_valid_embed));
    if (rec.tid != -1) {
        add("tid", std::to_string(rec.tid));
    }
    if (!rec.camera_id.empty()) {
        add("camera_id", Val2QueryStr(rec.camera_id));
    }
    // The fallback is the fresh record's blurness, which then passes through the same threshold as
    // any other value.
    const float blurness = FiniteOr(rec, rec.blurness, ObjectIDs().blurness, "blurness");
    // Values of -2 or less are left out and take the column default.
    if (blurness > -2.0f) {
        add("blurness", FloatValue(blurness));
    }
    if (!rec.instance_name.empty()) {
        add("instance_name", Val2QueryStr(rec.instance_name));
    }
    // A negative confidence also leaves the mask out, so the column keeps its default.
    if (!std::isfinite(rec.mask.confidence)) {
        WarnNonFinite(rec, "mask confidence");  // the mask is left out, as one without confidence
    } else if (rec.mask.confidence >= 0.0f && static_cast<int>(rec.mask.val) <= kMaxVxObjectType) {
        const auto it = optiva::s_VxObjectTypeToString.find(rec.mask.val);
        nlohmann::json mask;
        mask["val"] = it == optiva::s_VxObjectTypeToString.end() ? std::string("none") : it->second;
        mask["confidence"] = rec.mask.confidence;
        add("mask", JsonValue(mask));
    }
    if (!rec.landmarks.empty()) {
        const std::vector<float> flat = FlattenPoints(rec.landmarks);
        // One non-finite coordinate drops the whole landmark list rather than shifting the x, y
        // pairing.
        if (AllFinite(flat)) {
            add("landmarks", Val2QueryStr(flat));
        } else {
            WarnNonFinite(rec, "landmarks");
        }
    }
    // Roll, pitch, yaw and both flags are always written, so every insert names these columns.
    add("roll", FloatValue(FiniteOr(rec, rec.roll, 0.0f, "roll")));
    add("pitch", FloatValue(FiniteOr(rec, rec.pitch, 0.0f, "pitch")));
    add("yaw", FloatValue(FiniteOr(rec, rec.yaw, 0.0f, "yaw")));
    // Entries with a non-finite score are left out; the others stand.
    std::map<optiva::FaceVerifyType, float> scores;
    // Filtering into a new map keeps the record untouched; an empty result leaves the column out.
    for (const auto &entry : rec.verifier_score) {
        if (std::isfinite(entry.second)) {
            scores.insert(entry);
        } else {
            WarnNonFinite(rec, "verifier_score entry");
        }
    }
    if (!scores.empty()) {
        nlohmann::json j;
        optiva::to_json(j, scores);
        add("verifier_score", JsonValue(j));
    }
    // Each entry becomes {name: score}, the shape ReadTopk reads back.
    nlohmann::json topk = nlohmann::json::array();
    for (const auto &entry : rec.topk) {
        if (!std::isfinite(entry.score)) {
            WarnNonFinite(rec, "topk entry");
            continue;
        }
        nlohmann::json one;
        one[entry.name] = entry.score;
        topk.push_back(std::move(one));
    }
    if (!topk.empty()) {
        add("topk", JsonValue(topk));
    }
    return true;
}

// Values follow `columns` one for one; names not listed here add no value.
bool FacePsqlManager::ObjectIDsToQueryStrWithColumnNames(const ObjectIDs &rec, const std::vector<std::string> &columns,
                                                         std::vector<std::string> &values) const {
    for (const auto &name : columns) {
        if (name == "subject_id") {
            // An unset subject or name is stored as NULL, not as -1 or an empty text; tid -1 is
            // stored as the number itself.
            values.push_back(rec.subject_id == -1 ? std::string("NULL") : std::to_string(rec.subject_id));
        } else if (name == "embed") {
            values.push_back(Val2QueryStr(rec.embed));
        } else if (name == "subject_name") {
            values.push_back(rec.subject_name.empty() ? std::string("NULL") : Val2QueryStr(rec.subject_name));
        } else if (name == "is_verified") {
            values.push_back(BoolValue(rec.is_verified));
        } else if (name == "is_valid_embed") {
            values.push_back(BoolValue(rec.is_valid_embed));
        } else if (name == "tid") {
            values.push_back(std::to_string(rec.tid));
        } else if (name == "camera_id") {
            values.push_back(Val2QueryStr(rec.camera_id));
        }
    }
    return true;
}

// Builds one column list for all records so that rows with different optional fields share a
// statement.
std::vector<std::string> FacePsqlManager::InsertStatements(const std::vector<ObjectIDsPtr> &records,
                                                         const std::string &returning) const {
    // Every row names the same columns (the order of the insert forms); a
    // column a record leaves out takes its default.
    static const std::vector<std::string> kOrder = {
        "subject_id", "embed", "subject_name", "is_verified", "is_valid_embed", "tid", "camera_id", "blurness",
        "instance_name", "mask", "landmarks", "roll", "pitch", "yaw", "verifier_score", "topk"};
    // An empty string marks a column this record did not set; it is written as DEFAULT below.
    std::vector<std::vector<std::string>> rowValues(records.size(), std::vector<std::string>(kOrder.size()));
    std::vector<bool> used(kOrder.size(), false);
    for (std::size_t r = 0; r < records.size(); ++r) {
        std::vector<std::string> cols;
        std::vector<std::string> vals;
        ObjectIDsToQueryStr(*records[r], cols, vals);
        // k only moves forward because both lists share one order; a column absent from kOrder
        // would run k past the end.
        std::size_t k = 0;
        for (std::size_t c = 0; c < cols.size(); ++c) {
            while (kOrder[k] != cols[c]) {
                ++k;
            }
            rowValues[r][k] = std::move(vals[c]);
            used[k] = true;
        }
    }
    std::string head = "INSERT INTO " + faceTableName + " (";
    bool first = true;
    for (std::size_t k = 0; k < kOrder.size(); ++k) {
        if (used[k]) {
            head += (first ? "" : ", ") + kOrder[k];
            first = false;
        }
    }
    head += ") VALUES ";

    std::vector<std::string> statements;
    // Rows are split into statements of at most kInsertRowsPerStatement, each ending with
    // `returning`.
    for (std::size_t begin = 0; begin < records.size(); begin += kInsertRowsPerStatement) {
        const std::size_t end = std::min(records.size(), begin + kInsertRowsPerStatement);
        std::string text = head;
        for (std::size_t r = begin; r < end; ++r) {
            text += r == begin ? "(" : ", (";
            bool firstValue = true;
            for (std::size_t k = 0; k < kOrder.size(); ++k) {
                if (!used[k]) {
                    continue;
                }
                if (!firstValue) {
                    text += ", ";
                }
                firstValue = false;
                // No value text produced by ObjectIDsToQueryStr is empty, so emptiness marks an
                // unset column only.
                text += rowValues[r][k].empty() ? std::string("DEFAULT") : rowValues[r][k];
            }
            text += ")";
        }
        text += returning;
        statements.push_back(std::move(text));
    }
    return statements;
}

bool FacePsqlManager::Insert(std::vector<ObjectIDsPtr> &records) {
    // Nothing is sent for no records; the call still counts as success.
    if (records.empty()) {
        return true;
    }
    // Statements are built before the transaction so a retried body reuses the same texts.
    const std::vector<std::string> statements = InsertStatements(records, " RETURNING uid;");

    std::vector<uint64_t> uids;
    const bool ok = RunStatements(true, [&](pqxx::transaction_base &tx) {
        // Cleared because RunStatements may run the body a second time after a lost connection.
        uids.clear();
        uids.reserve(records.size());
        for (const auto &text : statements) {
            const pqxx::result r = Exec(tx, text);
            for (const auto &row : r) {
                uids.push_back(row[0].as<uint64_t>());
            }
        }
        // A count mismatch throws inside the body, before any uid is assigned by position.
        if (uids.size() != records.size()) {
            throw pqxx::unexpected_rows("insert returned " + std::to_string(uids.size()) + " uids for " +
                                        std::to_string(records.size()) + " records");
        }
    });
    // Failure throws instead of returning false, so callers cannot take unstored records as
    // stored.
    if (!ok) {
        throw std::runtime_error("Failed to insert " + std::to_string(records.size()) + " face records into " +
                                 faceTableName);
    }
    // Uids are assigned by position: the n-th returned uid goes to the n-th record.
    for (std::size_t r = 0; r < records.size(); ++r) {
        records[r]->uid = uids[r];
    }
    return true;
}

bool FacePsqlManager::Update(const ObjectIDs &record, const std::vector<std::string> &columns,
                             const std::string &condition) {
    std::vector<std::string> values;
    ObjectIDsToQueryStrWithColumnNames(record, columns, values);
    pqxx::result r;
    return PsqlManager::Update(faceTableName, columns, values, condition, r);
}

bool FacePsqlManager::Delete(const std::string &condition) {
    // An empty condition would make the delete hit every row, so nothing is sent.
    if (condition.empty()) {
        VX_LOG_WARN("receive empty delete command, skip");
        return true;
    }
    pqxx::result r;
    return PsqlManager::Delete(faceTableName, condition, r);
}

bool FacePsqlManager::Select(const std::vector<std::string> &columns, const std::string &condition,
                             std::vector<ObjectIDsPtr> &out) {
    // Rows are gathered apart from `out`, so a failed select leaves `out` unchanged.
    std::vector<ObjectIDsPtr> rows;
    const bool ok = SelectInBatches(
        columns, condition, [&rows] { rows.clear(); },
        [&rows](std::vector<ObjectIDsPtr> &batch) { std::move(batch.begin(), batch.end(), std::back_inserter(rows)); });
    if (!ok) {
        return false;
    }
    // Appends to `out`, keeping what the caller already had there.
    out.reserve(out.size() + rows.size());
    std::move(rows.begin(), rows.end(), std::back_inserter(out));
    return true;
}

bool FacePsqlManager::SelectInBatches(const std::vector<std::string> &columns, const std::string &condition,
                                      const std::function<void()> &restart,
                                      const std::function<void(std::vector<ObjectIDsPtr> &)> &take) {
    // With no columns asked for, SELECT * is read with the full face column list as the names to
    // resolve.
    const std::vector<std::string> toRead = columns.empty() ? GetColumnNames() : columns;
    // `condition` is pasted in as text after the table name, so it carries its own WHERE or ORDER
    // clause.
    const std::string query = "SELECT " + (columns.empty() ? std::string("*") : joinStr(columns, ", ")) + " FROM " +
                              faceTableName + " " + condition;
    // The rows come through a cursor in batches: the whole face table is read
    // at every start, and holding all of its text at once costs more than
    // the round trips. A batch is parsed on a few threads while the next one
    // is fetched and the one before is handed over; each row lands at its
    // own place, so the order is the server's.
    std::exception_ptr conversionError;
    // The cursor lives only inside this transaction; a retried attempt declares it again in a new
    // one.
    const bool ok = RunStatements(true, [&](pqxx::transaction_base &tx) {
        // Lets the caller drop what an earlier, failed attempt handed over, since the retry starts
        // again from the first row.
        restart();
        Exec(tx, "DECLARE vx_face_rows NO SCROLL CURSOR FOR " + query);
        const std::string fetch = "FETCH FORWARD " + std::to_string(kSelectRowsPerFetch) + " FROM vx_face_rows";
        std::vector<ResolvedColumn> resolved;
        // Declared before the tasks writing into it, so that it outlives them.
        std::vector<ObjectIDsPtr> parsed;
        std::vector<std::future<std::exception_ptr>> parsing;
        // The result is taken by value so each task keeps its rows alive; `into` points at the
        // batch's slots, each task writing only [begin, end).
        const auto parse = [&resolved](pqxx::result r, std::size_t begin, std::size_t end, ObjectIDsPtr *into) {
            try {
                std::vector<Col> unreadable;
                for (std::size_t i = begin; i < end; ++i) {
                    const auto row = r[static_cast<pqxx::result::size_type>(i)];
                    // A skipped row leaves its place empty.
                    if (!RepresentableSubject(row, resolved)) {
                        continue;
                    }
                    auto rec = std::make_shared<ObjectIDs>();
                    unreadable.clear();
                    for (const auto &col : resolved) {
                        const pqxx::field f = row[col.index];
                        if (!f.is_null() && !ReadField(col.kind, f, *rec)) {
                            unreadable.push_back(col.kind);
                        }
                    }
                    if (!unreadable.empty()) {
                        WarnUnreadable(*rec, unreadable);
                    }
                    // Each row goes to its own index, so threads never share a slot and the
                    // server's order is kept.
                    into[i] = std::move(rec);
                }
            } catch (const std::exception &) {
                return std::current_exception();
            }
            return std::exception_ptr();
        };
        // A value that does not convert is the caller's error, not the statement's.
        const auto finishParsing = [&] {
            for (auto &task : parsing) {
                // Later errors are dropped; one conversion error is enough to end the read.
                if (auto error = task.get(); error && !conversionError) {
                    conversionError = error;
                }
            }
            parsing.clear();
            return !conversionError;
        };
        const auto handOver = [&take](std::vector<ObjectIDsPtr> &batch) {
            // Skipped rows left null slots; they are removed here so `take` sees records only.
            batch.erase(std::remove(batch.begin(), batch.end(), nullptr), batch.end());
            if (!batch.empty()) {
                take(batch);
            }
        };
        // Half the hardware threads, clamped to 1..kSelectParseThreads: 8 gives 4, 2 gives 1, and
        // an unknown count (0) gives 1.
        const std::size_t threads =
            std::clamp<std::size_t>(std::thread::hardware_concurrency() / 2, 1, kSelectParseThreads);
        // Pipeline per pass: fetch batch N, wait for batch N-1's parsing, start parsing N, then
        // hand N-1 over while N parses.
        for (bool first = true;; first = false) {
            const pqxx::result r = Exec(tx, fetch);
            if (first) {
                resolved = ResolveColumns(r, toRead);
            }
            // On a conversion error the body returns normally and the error is rethrown after
            // RunStatements; batches handed over before it stay with the caller.
            if (!finishParsing()) {
                return;
            }
            // Moving out leaves `parsed` empty, ready to be refilled for the new batch.
            std::vector<ObjectIDsPtr> done = std::move(parsed);
            const std::size_t count = r.size();
            parsed.assign(count, nullptr);
            // Rounds up so the chunks cover every row: 2000 rows on 3 threads gives chunks of 667,
            // 667 and 666.
            const std::size_t chunk = (count + threads - 1) / threads;
            for (std::size_t begin = 0; begin < count; begin += chunk) {
                parsing.push_back(
                    std::async(std::launch::async, parse, r, begin, std::min(count, begin + chunk), parsed.data()));
            }
            // The earlier batch is handed over only after parsing of the new one has started, so
            // the two overlap.
            handOver(done);
            // 4500 rows end on the 500-row fetch; 4000 rows need a third, empty fetch to end.
            if (count < kSelectRowsPerFetch) {
                break;
            }
        }
        // The last batch is still being parsed when the loop ends; it is handed over only if it
        // parsed without error.
        if (finishParsing()) {
            handOver(parsed);
        }
    });
    // Rethrown outside RunStatements so the caller sees the conversion error, not a failed
    // statement.
    if (conversionError) {
        std::rethrow_exception(conversionError);
    }
    return ok;
}

bool FacePsqlManager::SelectIdentityFaceData(const std::vector<std::string> &columns, const std::string &condition,
                                             std::vector<ObjectIDsPtr> &out) {
    // The face-data client creates the table; until it has, there are no
    // identity records. Only a table known to be missing reads as empty.
    pqxx::result missing;
    // to_regclass gives NULL for a missing table instead of an error, so the check itself works in
    // autocommit.
    if (!Transaction("SELECT to_regclass(" + Val2QueryStr(identityTableName) + ") IS NULL;", false, missing) ||
        missing.empty()) {
        return false;
    }
    if (missing[0][0].as<bool>()) {
        VX_LOG_INFO("Table {} does not exist: no identity records", identityTableName);
        return true;
    }
    pqxx::result r;
    if (!PsqlManager::Select(identityTableName, columns, condition, r)) {
        return false;
    }
    for (const auto &row : r) {
        auto rec = std::make_shared<ObjectIDs>();
        // Every identity record is taken as verified with a valid embedding, whatever the table
        // holds.
        rec->is_verified = true;
        rec->is_valid_embed = true;
        for (const auto &f : row) {
            if (f.is_null()) {
                continue;
            }
            const std::string name = f.name();
            if (name == "uid") {
                rec->uid = f.as<uint64_t>();
            } else if (name == "subject_id") {
                const int64_t id = f.as<int64_t>();
                // The whole row is dropped; the break leaves its later columns unread.
                if (id < 0 || id > kMaxSubjectId) {
                    VX_LOG_WARN("Identity row with subject id {} is outside 0..{}, skipped", id, kMaxSubjectId);
                    rec.reset();
                    break;
                }
                rec->subject_id = static_cast<int32_t>(id);
            } else if (name == "subject_name") {
                rec->subject_name = f.c_str();
            } else if (name == "embed") {
                FastSplitStringToEmbedding(FieldText(f), ",", rec->embed);
            }
        }
        if (rec) {
            out.push_back(std::move(rec));
        }
    }
    return true;
}

std::string FacePsqlManager::GetAccuracyConfig() {
    pqxx::result r;
    // The statement's outcome is not checked: a failure and a missing row both end in the "auto"
    // fallback below.
    Transaction("SELECT accuracy_config FROM " + configTableName + " WHERE uid = 1;", false, r);
    if (!r.empty() && !r[0][0].is_null()) {
        return r[0][0].c_str();
    }
    VX_LOG_ERROR("No accuracy config found");
    return "auto";
}

bool FacePsqlManager::UpdateConfig(const std::string &value, const std::vector<std::string> &columns) {
    // The same literal goes into every column named.
    const std::vector<std::string> values(columns.size(), Val2QueryStr(value));
    pqxx::result r;
    // A missing configuration row stores nothing: that is no success.
    return PsqlManager::Update(configTableName, columns, values, "WHERE uid = 1", r) && r.affected_rows() == 1;
}

uint32_t FacePsqlManager::GetNewSubjectId() {
    std::vector<uint32_t> ids;
    std::string error;
    // The error text from GetNewSubjectIds becomes the exception's message.
    if (!GetNewSubjectIds(1, ids, &error)) {
        throw SubjectIdsExhausted(error);
    }
    VX_LOG_DEBUG("get new subject_id: {}", ids[0]);
    return ids[0];
}

bool FacePsqlManager::GroupSelectNearest(const std::vector<std::string> &columns, uint32_t limit, uint32_t hours,
                                         std::map<uint32_t, std::vector<ObjectIDsPtr>> &out) {
    out.clear();
    // The subject id is selected separately as the group key, so it is left out of the per-column
    // reads.
    const std::vector<std::string> aggregated = AggregatedColumns(columns);
    if (aggregated.empty()) {
        VX_LOG_ERROR("Grouped select needs at least one column besides subject_id");
        return false;
    }
    // The subjects are chosen by their newest instance; their rows come back
    // as plain rows, grouped here: arrays of whole embeddings cost the server
    // about as much again as the rows themselves.
    // Rows whose subject was cleared (NULL) would form a group that is no subject.
    std::string chosen = "SELECT subject_id, MAX(created_at) AS latest_created_at FROM " + faceTableName +
                         " WHERE subject_name IS NULL AND created_at IS NOT NULL AND subject_id BETWEEN 0 AND " +
                         std::to_string(kMaxSubjectId) + " GROUP BY subject_id";
    // 0 hours means no age limit; 24 keeps subjects whose newest instance is at most a day old.
    if (hours != 0) {
        chosen += " HAVING MAX(created_at) >= NOW() - INTERVAL '" + std::to_string(hours) + " hours'";
    }
    chosen += " ORDER BY latest_created_at DESC";
    // 0 means no limit on the number of subjects.
    if (limit != 0) {
        chosen += " LIMIT " + std::to_string(limit);
    }
    // The outer query repeats the subject_name and created_at filters, so only the rows that
    // counted toward choosing a subject come back.
    std::string text = "SELECT f.subject_id";
    for (const auto &c : aggregated) {
        text += ", f." + c;
    }
    text += " FROM " + faceTableName + " f JOIN (" + chosen +
            ") s USING (subject_id) WHERE f.subject_name IS NULL AND f.created_at IS NOT NULL";
    pqxx::result r;
    if (!Transaction(text, true, r)) {
        return false;
    }
    std::vector<Col> kinds;
    for (const auto &c : aggregated) {
        kinds.push_back(ColumnKind(c));
    }
    // Per subject and column, whether some row holds a value.
    std::map<uint32_t, std::vector<bool>> present;
    std::vector<Col> unreadable;
    for (const auto &row : r) {
        const uint32_t subjectId = row[0].as<uint32_t>();
        auto rec = std::make_shared<ObjectIDs>();
        rec->subject_id = static_cast<int32_t>(subjectId);
        // The BETWEEN bound in the inner query keeps each subject id within uint32 range for the
        // as<uint32_t>() above.
        auto &seen = present.try_emplace(subjectId, aggregated.size(), false).first->second;
        unreadable.clear();
        for (std::size_t i = 0; i < aggregated.size(); ++i) {
            const pqxx::field f = row[static_cast<pqxx::row::size_type>(i + 1)];
            if (f.is_null()) {
                continue;
            }
            seen[i] = true;
            if (!ReadField(kinds[i], f, *rec)) {
                unreadable.push_back(kinds[i]);
            }
        }
        if (!unreadable.empty()) {
            WarnUnreadable(*rec, unreadable);
        }
        // std::map orders groups by subject id, not by how recently they were seen.
        out[subjectId].push_back(std::move(rec));
    }
    // A column with no value in any row of some subject fails the whole select, clearing `out`.
    for (const auto &[subjectId, seen] : present) {
        for (std::size_t i = 0; i < aggregated.size(); ++i) {
            if (!seen[i]) {
                VX_LOG_WARN("No data found for {}", aggregated[i]);
                out.clear();
                return false;
            }
        }
    }
    std::size_t instances = 0;
    for (const auto &entry : out) {
        instances += entry.second.size();
    }
    VX_LOG_INFO("[FacePsqlManager] {} groups selected, {} instances selected", out.size(), instances);
    return true;
}

bool FacePsqlManager::GroupSelectBySize(const std::vector<std::string> &columns, uint32_t minimum, uint32_t maximum,
                                        std::map<uint32_t, std::vector<ObjectIDsPtr>> &out) {
    const std::vector<std::string> aggregated = AggregatedColumns(columns);
    // Each column becomes an array named with an added "s" ("embed" into "embeds"), which
    // GroupSelect looks up by that name.
    std::string text = "SELECT subject_id,";
    for (std::size_t i = 0; i < aggregated.size(); ++i) {
        text += "ARRAY_AGG(" + aggregated[i] + ") as " + aggregated[i] + "s";
        if (i + 1 < aggregated.size()) {
            text += ",";
        }
    }
    // Group sizes are inclusive: minimum 3 and maximum 50 keep subjects with 3 to 50 rows.
    text += " FROM " + faceTableName +
            " WHERE subject_name IS NULL AND subject_id BETWEEN 0 AND " + std::to_string(kMaxSubjectId) +
            " GROUP BY subject_id HAVING COUNT(*) >= " +
            std::to_string(minimum) + " AND COUNT(*) <= " + std::to_string(maximum) + " ORDER BY subject_id";
    return GroupSelect(text, aggregated, out);
}

bool FacePsqlManager::GroupSelect(const std::string &statement, const std::vector<std::string> &aggregated,
                                  std::map<uint32_t, std::vector<ObjectIDsPtr>> &out) {
    out.clear();
    // Checked before sending, because with no columns the statement built by GroupSelectBySize
    // would be incomplete.
    if (aggregated.empty()) {
        VX_LOG_ERROR("Grouped select needs at least one column besides subject_id");
        return false;
    }
    pqxx::result r;
    if (!Transaction(statement, true, r)) {
        return false;
    }
    std::vector<Col> kinds;
    for (const auto &c : aggregated) {
        kinds.push_back(ColumnKind(c));
    }
    // Reused for each group; cells without a value stand for NULL elements and keep their place.
    std::vector<std::vector<std::optional<std::string>>> lists(aggregated.size());
    for (const auto &row : r) {
        // The BETWEEN bound in the statement keeps the id within range for this conversion.
        const uint32_t subjectId = row["subject_id"].as<uint32_t>();
        std::size_t count = 0;
        for (std::size_t i = 0; i < aggregated.size(); ++i) {
            lists[i].clear();
            const pqxx::field f = row[aggregated[i] + "s"];
            if (!f.is_null()) {
                // A NULL array (no rows) leaves the list empty, which the present check then
                // rejects.
                ParseArrayCells(FieldText(f), lists[i]);
            }
            std::size_t present = 0;
            for (const auto &cell : lists[i]) {
                present += cell.has_value();
            }
            // Returns false with the groups of earlier rows still in `out`.
            if (present == 0) {
                VX_LOG_WARN("No data found for {}", aggregated[i]);
                return false;
            }
            // Every list comes from the same rows of the group, NULLs kept in
            // place, so index k is one instance in every list.
            count = i == 0 ? lists[i].size() : count;
            // Arrays of unequal length cannot be matched instance by instance, so the group read
            // stops with false.
            if (lists[i].size() != count) {
                VX_LOG_ERROR("Grouped column {} has {} values for {} instances", aggregated[i], lists[i].size(), count);
                return false;
            }
        }
        std::vector<ObjectIDsPtr> records;
        records.reserve(count);
        std::vector<Col> unreadable;
        // Instance k takes the k-th cell of each list; a missing cell leaves that field at its
        // default.
        for (std::size_t k = 0; k < count; ++k) {
            auto rec = std::make_shared<ObjectIDs>();
            rec->subject_id = static_cast<int32_t>(subjectId);
            unreadable.clear();
            for (std::size_t i = 0; i < aggregated.size(); ++i) {
                const auto &cell = lists[i][k];
                if (cell && !ReadArrayElement(kinds[i], *cell, *rec)) {
                    unreadable.push_back(kinds[i]);
                }
            }
            if (!unreadable.empty()) {
                WarnUnreadable(*rec, unreadable);
            }
            records.push_back(std::move(rec));
        }
        // One row per subject from GROUP BY, so each group is written once.
        out[subjectId] = std::move(records);
    }
    return true;
}

}  // namespace vexa
}  // namespace qelt
