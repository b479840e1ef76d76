// Automatic regrouping: proposes which recent unnamed instances should carry
// which subject id. Small subjects give instances to similar large ones, the
// rest of the small ones are re-clustered, similar large subjects are merged.
// Nothing is written: the proposal is the reply.
#include "qelt/common/logging.h"
#include "qelt/common/service_utils.h"
#include "qelt/vexa/face_op.h"

#include "face_numbers.h"

#include <Eigen/Dense>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <numeric>
#include <set>
#include <system_error>

namespace qelt {
namespace vexa {

using optiva::EnrollDBManagerSDK;

namespace {

// Milliseconds from start to now on the system clock. The result is negative if the clock was set
// back in between.
int64_t MsSince(std::chrono::system_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now() - start).count();
}

// One plus the dot product over a's length, the same measure PairCounter uses; b must be at least
// as long as a. Example: (1, 0) and (0.6, 0.8) give 1.6.
float Similarity(const std::vector<float> &a, const std::vector<float> &b) {
    float s = 1.0f;
    for (std::size_t k = 0; k < a.size(); ++k) {
        s += a[k] * b[k];
    }
    return s;
}

// A directory of its own for the temporary manager, removed with it: the
// manager writes and deletes the files of every database it registers.
class ScratchDirectory {
public:
    // mkdtemp replaces the XXXXXX in place and creates the directory. If temp_directory_path
    // fails, /tmp is used; if mkdtemp fails, path stays empty, which AutoReGroup treats as a
    // failure.
    ScratchDirectory() {
        std::error_code ec;
        std::string pattern = (std::filesystem::temp_directory_path(ec) / "vexa-regroup-XXXXXX").string();
        if (ec) {
            pattern = "/tmp/vexa-regroup-XXXXXX";
        }
        if (::mkdtemp(pattern.data()) != nullptr) {
            path = pattern;
        }
    }
    // Removes the whole tree; errors are ignored, since a destructor cannot report them.
    ~ScratchDirectory() {
        if (!path.empty()) {
            std::error_code ec;
            std::filesystem::remove_all(path, ec);
        }
    }
    // Copying is disabled so that only one object ever removes the directory.
    ScratchDirectory(const ScratchDirectory &) = delete;
    ScratchDirectory &operator=(const ScratchDirectory &) = delete;

    std::string path;
};

// Pair counts of the large-group pass: for one subject, how many pairs
// (its instance, an instance of each subject before it) lie above each
// similarity level. One matrix product per subject instead of one pair
// at a time per candidate group.
class PairCounter {
public:
    // Loads every record of db and stacks the embeddings of the subjects in order, one subject
    // block after another, into a single row-major matrix.
    PairCounter(EnrollDBManagerSDK &manager, const std::string &db, const std::vector<uint32_t> &order,
                const std::vector<float> &levels)
        : levels(levels) {
        std::vector<std::shared_ptr<optiva::ObjectIDs>> records;
        manager.GetAllObjectIDs(db, records);
        std::unordered_map<uint32_t, std::vector<const std::vector<float> *>> bySubject;
        std::size_t dim = 0;
        for (const auto &r : records) {
            // The first non-empty embedding fixes the width; empty embeddings and those of another
            // width are left out.
            if (r->embed.empty() || (dim != 0 && r->embed.size() != dim)) {
                continue;
            }
            dim = r->embed.size();
            // The stored pointers refer into records, which lives only until the constructor ends;
            // the rows are copied into matrix before that.
            bySubject[static_cast<uint32_t>(r->subject_id)].push_back(&r->embed);
        }
        std::size_t rows = 0;
        // A subject in order with no usable embedding gets no slot, so Holds is false for it.
        // Example: order {5, 9} with 3 and 2 embeddings gives offsets {0, 3}, sizes {3, 2} and 5
        // rows.
        for (const uint32_t id : order) {
            const auto it = bySubject.find(id);
            if (it == bySubject.end()) {
                continue;
            }
            index.emplace(id, offsets.size());
            offsets.push_back(rows);
            sizes.push_back(it->second.size());
            rows += it->second.size();
        }
        matrix.resize(static_cast<Eigen::Index>(rows), static_cast<Eigen::Index>(dim));
        std::size_t row = 0;
        for (const uint32_t id : order) {
            const auto it = bySubject.find(id);
            if (it == bySubject.end()) {
                continue;
            }
            for (const auto *e : it->second) {
                matrix.row(static_cast<Eigen::Index>(row++)) =
                    Eigen::Map<const Eigen::RowVectorXf>(e->data(), static_cast<Eigen::Index>(dim));
            }
        }
    }

    // Index and Size use at, so an id without a slot throws std::out_of_range; check Holds first.
    bool Holds(uint32_t id) const { return index.count(id) != 0; }
    std::size_t Index(uint32_t id) const { return index.at(id); }
    std::size_t Size(uint32_t id) const { return sizes[index.at(id)]; }

    // Per subject before `id` (by index), the count above each level.
    const std::vector<uint64_t> &CountsBefore(uint32_t id) {
        // The result has i times levels entries. Entry t * levels + l counts the pairs (instance
        // of id, instance of the t-th subject) whose similarity exceeds levels[l]. The returned
        // vector is a member and is overwritten by the next call.
        const std::size_t i = index.at(id);
        const std::size_t count = levels.size();
        counts.assign(i * count, 0);
        // The first subject in order has no subject before it, so the result is empty.
        if (i == 0) {
            return counts;
        }
        const auto begin = static_cast<Eigen::Index>(offsets[i]);
        // The rows above id's block are exactly the earlier subjects, so offsets[i] is both where
        // id starts and how many earlier rows there are.
        const auto earlier = static_cast<Eigen::Index>(offsets[i]);
        // dots has one row per instance of id and one column per earlier instance.
        const Eigen::MatrixXf dots = matrix.middleRows(begin, static_cast<Eigen::Index>(sizes[i])) *
                                     matrix.topRows(earlier).transpose();
        for (std::size_t t = 0; t < i; ++t) {
            for (Eigen::Index c = static_cast<Eigen::Index>(offsets[t]);
                 c < static_cast<Eigen::Index>(offsets[t] + sizes[t]); ++c) {
                for (Eigen::Index r = 0; r < dots.rows(); ++r) {
                    // This is the same measure as Similarity: one plus the dot product.
                    const float similarity = 1.0f + dots(r, c);
                    for (std::size_t l = 0; l < count; ++l) {
                        // The comparison adds 0 or 1, and only a value strictly above the level
                        // counts.
                        counts[t * count + l] += similarity > levels[l];
                    }
                }
            }
        }
        return counts;
    }

private:
    // Held by reference, so the vector given to the constructor must outlive the counter.
    const std::vector<float> &levels;
    Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor> matrix;
    std::unordered_map<uint32_t, std::size_t> index;
    std::vector<std::size_t> offsets;
    std::vector<std::size_t> sizes;
    std::vector<uint64_t> counts;
};

}  // namespace

// Runs select, dump, then the chosen passes. Each pass writes into updateMap, which is only
// returned in the reply and never stored.
int FaceOp::AutoReGroup(const net::HttpRequest &request, net::HttpResponse &response) {
    const auto start = std::chrono::system_clock::now();
    if (!psqlManager) {
        VX_LOG_ERROR("No psql connected");
        return ResponseStatus(&response, 404, "Cannot connecto psql");
    }
    response.setJson(nlohmann::json::object());

    // The members give the defaults. A query parameter that is present overrides them; an empty
    // one is skipped.
    uint32_t limit = regroupLimit;
    uint32_t hours = regroupHours;
    for (auto [key, field] : {std::pair<const char *, uint32_t *>{"limit", &limit}, {"hours", &hours}}) {
        const std::string text = request.getParam(key);
        uint64_t value = 0;
        if (text.empty()) {
            continue;
        }
        // Values above UINT32_MAX, or with anything other than digits, are refused with 400
        // instead of being clamped.
        if (!ParseDecimal(text, UINT32_MAX, value)) {
            VX_LOG_WARN("Invalid {}: {}", key, text);
            const std::string message =
                std::string(key) + ": '" + text + "' is not an unsigned 32-bit decimal number";
            return ResponseStatus(&response, 400, message.c_str());
        }
        *field = static_cast<uint32_t>(value);
    }
    // The window starts that many hours ago; before 4714 BC the face store
    // holds no time.
    constexpr int64_t kEarliestStoreTime = -210866803200;  // seconds since 1970
    const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    // The product is formed in int64, so even hours = 4294967295 (about 1.5e13 seconds) cannot
    // overflow; such a value exceeds now minus kEarliestStoreTime and is rejected.
    if (static_cast<int64_t>(hours) * 3600 > now - kEarliestStoreTime) {
        const std::string message =
            "hours: " + std::to_string(hours) + " reaches before the earliest time the face store holds";
        VX_LOG_WARN("{}", message);
        return ResponseStatus(&response, 400, message.c_str());
    }
    std::string task = request.getParam("task");
    if (task.empty()) {
        task = "all";
    }
    // An unknown task is logged and run as "all" instead of being refused.
    if (task != "all" && task != "large" && task != "small") {
        VX_LOG_ERROR("Invalid task: {}. Set to default task: all", task);
        task = "all";
    }
    // "small" runs only the two small passes, "large" only the large one, and "all" runs both.
    const bool smallPasses = task != "large";
    const bool largePass = task != "small";
    response.set("task", task);
    response.set("limit", limit);
    response.set("hours", hours);
    VX_LOG_INFO("AutoReGroup in, time = {}, limit = {}, hours = {}, task = {}", GetCurrentTimeStamp(), limit, hours,
                task);

    GroupMap smallMap;
    GroupMap largeMap;
    std::string selectError;
    // A false return with an empty error means neither map got a group, which answers 200 with a
    // message. A non-empty error is a store failure and answers 500.
    if (!SelectFromPsql(smallMap, largeMap, limit, hours, &selectError)) {
        if (!selectError.empty()) {
            return ResponseStatus(&response, 500, selectError.c_str());
        }
        VX_LOG_ERROR("Failed to select from psql");
        return ResponseStatus(&response, 200, "No instances to be processed");
    }

    // scratch is declared before dbSingle, so on every return dbSingle is destroyed before the
    // directory it writes into is removed.
    ScratchDirectory scratch;
    std::unique_ptr<EnrollDBManagerSDK> dbSingle;
    // DumpToSingleDB returns true without creating dbSingle when the unknown database is empty;
    // the passes that need dbSingle then log and do nothing.
    if (scratch.path.empty() || !DumpToSingleDB(params::kUnknownDBName, largeMap, scratch.path, dbSingle)) {
        VX_LOG_ERROR("Failed to dump to single db");
        return ResponseStatus(&response, 500, "Failed to dump to single db");
    }

    UpdateMap updateMap;
    // Small-to-large runs first and removes the instances it moves from smallMap, so
    // MergeSmallGroups clusters only what is left.
    if (smallPasses) {
        auto passStart = std::chrono::system_clock::now();
        MergeSmallToLargeGroups(dbSingle, smallMap, largeMap, updateMap);
        VX_LOG_INFO("MergeSmallToLargeGroups out, elapsed time = {} ms", MsSince(passStart));
        passStart = std::chrono::system_clock::now();
        MergeSmallGroups(smallMap, updateMap);
        VX_LOG_INFO("MergeSmallGroups out, elapsed time = {} ms", MsSince(passStart));
    }
    // The large pass runs last because it forwards any updateMap entries of a merged-away subject
    // to its group's target.
    if (largePass) {
        const auto passStart = std::chrono::system_clock::now();
        MergeLargeGroups(dbSingle, largeMap, updateMap);
        VX_LOG_INFO("MergeLargeGroups out, elapsed time = {} ms", MsSince(passStart));
    }

    // Keys are target subject ids as strings and values are the uids proposed for them. With no
    // moves the reply has no result field.
    if (!updateMap.empty()) {
        nlohmann::json result = nlohmann::json::object();
        for (const auto &[id, uids] : updateMap) {
            result[std::to_string(id)] = uids;
        }
        response.set("result", std::move(result));
    }
    LogUpdateMap(updateMap);

    const auto end = std::chrono::system_clock::now();
    response.set(params::pElapsedTimeMs,
                 std::chrono::duration_cast<std::chrono::milliseconds>(end - start).count());
    // Only a run that gets this far updates lastRegroupTime. That value decides in SelectFromPsql
    // whether the next run reads the store again or reuses the cache.
    lastRegroupTime = end;
    if (dbSingle) {
        // The database is released before the manager is destroyed.
        dbSingle->ReleaseDB(params::kUnknownDBName);
        dbSingle.reset();
    }
    VX_LOG_INFO("AutoReGroup out, elapsed time = {} ms", MsSince(start));
    return ResponseStatus(&response, 200);
}

// Fills the two maps from the recent unnamed groups of the store. The store is read only if the
// last regroup is older than regroupSelectIntervalMs; otherwise nearestGroupsCache is reused.
bool FaceOp::SelectFromPsql(GroupMap &smallMap, GroupMap &largeMap, uint32_t limit, uint32_t hours,
                            std::string *error) {
    const auto start = std::chrono::system_clock::now();
    smallMap.clear();
    largeMap.clear();
    // Zero from the caller means the configured default.
    if (limit == 0) {
        limit = regroupLimit;
    }
    if (hours == 0) {
        hours = regroupHours;
    }
    // Within the interval the cache is reused as it stands, even when it is empty.
    if (MsSince(lastRegroupTime) > static_cast<int64_t>(regroupSelectIntervalMs)) {
        // The cache is cleared before the select, so a failed select leaves it empty rather than
        // stale.
        nearestGroupsCache.clear();
        std::map<uint32_t, ObjectList> selected;
        if (!psqlManager->GroupSelectNearest({"uid", "embed", "is_verified"}, limit, hours, selected)) {
            VX_LOG_ERROR("Failed to select the recent unnamed subjects from psql");
            if (error) {
                *error = "Failed to select the recent unnamed subjects from psql";
            }
            return false;
        }
        for (auto &[id, instances] : selected) {
            nearestGroupsCache.emplace(id, std::move(instances));
        }
    } else {
        VX_LOG_INFO("Skip select from psql due to recent query");
    }

    // The passes rewrite subject ids: they work on copies, so the cache keeps
    // what the face store holds.
    const auto copyOf = [](const ObjectList &instances) {
        ObjectList copies;
        copies.reserve(instances.size());
        for (const auto &face : instances) {
            copies.push_back(std::make_shared<optiva::ObjectIDs>(*face));
        }
        return copies;
    };
    for (const auto &[id, instances] : nearestGroupsCache) {
        // A group of more than smallGroupMaxSize instances counts as large only with more than two
        // verified instances; a larger group without them goes into neither map. Example: with
        // smallGroupMaxSize 5, eight instances of which two are verified are dropped.
        if (instances.size() > smallGroupMaxSize) {
            const auto verified = std::count_if(instances.begin(), instances.end(),
                                                [](const ObjectIDsPtr &face) { return face->is_verified; });
            if (verified > 2) {
                largeMap.emplace(id, copyOf(instances));
            }
        } else {
            smallMap.emplace(id, copyOf(instances));
        }
    }
    if (smallMap.empty()) {
        VX_LOG_DEBUG("No instances with size in range [{}, {}]", smallGroupMinSize, smallGroupMaxSize);
    }
    if (largeMap.empty()) {
        VX_LOG_DEBUG("No instances with size in largeMap");
    }
    VX_LOG_INFO("SelectFromPsql out, elapsed time = {} ms", MsSince(start));
    // Returns false when neither map got a group; error is set only on a store failure.
    return !smallMap.empty() || !largeMap.empty();
}

// Builds a scratch manager that holds only the large subjects, so searches and coverage in the
// passes can only hit large subjects.
bool FaceOp::DumpToSingleDB(const std::string &dbName, const GroupMap &largeMap, const std::string &scratchDir,
                            std::unique_ptr<EnrollDBManagerSDK> &dbSingle) {
    const auto start = std::chrono::system_clock::now();
    ObjectList all;
    // Records are read from the live enrollDBManager's dbName database; largeMap only decides
    // which of them are kept.
    enrollDBManager->GetAllObjectIDs(dbName, all);
    if (all.empty()) {
        VX_LOG_WARN("PSQL is empty, selected no instances");
        return true;
    }
    dbSingle = optiva::CreateFaceDatabaseManager("single");
    // The manager is rooted in the scratch directory. On failure it is reset, so callers see no
    // manager.
    if (!dbSingle->SetRootDir(scratchDir)) {
        VX_LOG_ERROR("Failed to initialize db");
        dbSingle.reset();
        return false;
    }
    ObjectList kept;
    for (const auto &face : all) {
        const auto it = largeMap.find(static_cast<uint32_t>(face->subject_id));
        // The size check repeats the rule SelectFromPsql already applies to largeMap.
        if (it != largeMap.end() && it->second.size() > smallGroupMaxSize) {
            kept.push_back(face);
        }
    }
    dbSingle->CreateDB(dbName);
    dbSingle->InsertObjectIDs(dbName, kept);
    VX_LOG_INFO("InsertObjectIDs out, {} instances, elapsed time = {} ms", kept.size(), MsSince(start));
    return true;
}

// Moves single instances out of small groups into the large subject they resemble. Each move must
// pass a chain of checks: the top hit, coverage at two levels, and similarity to the subject's
// centre.
bool FaceOp::MergeSmallToLargeGroups(const std::unique_ptr<EnrollDBManagerSDK> &dbSingle, GroupMap &smallMap,
                                     const GroupMap &largeMap, UpdateMap &updateMap) {
    if (smallMap.empty()) {
        VX_LOG_WARN("[MergeSmallToLargeGroups] No small groups to merge");
        return true;
    }
    if (largeMap.empty()) {
        VX_LOG_WARN("[MergeSmallToLargeGroups] No large groups to merge");
        return true;
    }
    if (!dbSingle) {
        VX_LOG_ERROR("[MergeSmallToLargeGroups] No dbSingle");
        return false;
    }
    const std::string &db = params::kUnknownDBName;
    nlohmann::json moves = nlohmann::json::object();
    std::vector<uint32_t> emptied;
    for (auto &[small, instances] : smallMap) {
        // i advances only when the instance stays; after an erase, the next instance has moved
        // into slot i.
        for (std::size_t i = 0; i < instances.size();) {
            const ObjectIDsPtr x = instances[i];
            HitList hits;
            dbSingle->SearchBySubject(db, x, 1, hits, simThresSmallGroup);
            if (hits.empty()) {
                ++i;
                continue;
            }
            const auto &h = hits.front();
            // A hit is dropped only when the similarity is below the threshold and coverage is
            // also at most 0.25. Either a high similarity or coverage above 0.25 lets it on to the
            // checks below.
            if (h.top_similarity < simThresSmallGroup && h.coverage <= 0.25f) {
                VX_LOG_DEBUG("[MergeSmallToLargeGroups] Low similarity ({}) or low coverage ({}), skip instance {}",
                             h.top_similarity, h.coverage, x->uid);
                ++i;
                continue;
            }
            const uint32_t target = h.subject_id;
            // A hit on the instance's own subject is not a move.
            if (target == small) {
                ++i;
                continue;
            }
            if (largeMap.count(target) == 0) {
                VX_LOG_WARN("[MergeSmallToLargeGroups] Cannot find top subject {} in largeMap, skip", target);
                ++i;
                continue;
            }
            std::vector<float> coverage;
            dbSingle->GetCoverage(db, x->embed, {static_cast<int>(target)}, coverageSimThresholds, coverage);
            // Both of the first two coverage values must reach the small-group minimums; fewer
            // than two values means no move.
            if (coverage.size() < 2 || coverage[0] < smallCoverageThresholds[0] ||
                coverage[1] < smallCoverageThresholds[1]) {
                ++i;
                continue;
            }
            std::vector<std::vector<float>> centres;
            std::vector<float> spreads;
            dbSingle->GetCenterEmbeddings(db, {static_cast<int>(target)}, centres, spreads);
            if (centres.empty() || centres.front().size() != x->embed.size()) {
                VX_LOG_WARN(
                    "[MergeSmallToLargeGroups] Cannot get center embeddings or variances for subject {}, skip",
                    target);
                ++i;
                continue;
            }
            // Final check: the similarity to the target's centre embedding must reach
            // simThresSmallGroup.
            if (Similarity(centres.front(), x->embed) < simThresSmallGroup) {
                ++i;
                continue;
            }
            // The instance's subject_id is left unchanged; the move is recorded only in updateMap.
            updateMap[target].push_back(x->uid);
            moves[std::to_string(target)].push_back(
                {{"subject_id", x->subject_id}, {"uid", x->uid}, {"sim", h.top_similarity}});
            instances.erase(instances.begin() + static_cast<std::ptrdiff_t>(i));
        }
        if (instances.empty()) {
            emptied.push_back(small);
        }
    }
    if (!moves.empty()) {
        VX_LOG_DEBUG("[MergeSmallToLargeGroups] Move {}", moves.dump());
    }
    // Emptied groups are erased after the loop, since erasing from smallMap inside the range-for
    // would invalidate its iterator.
    for (const uint32_t id : emptied) {
        smallMap.erase(id);
    }
    return true;
}

// Orders groups by size, largest first; the stable sort keeps cluster order for equal sizes.
// similarities is rebuilt as one value per member in the new order, so afterwards it is indexed by
// position, not by instance. Example: groups {[0], [1, 2]} with {0.9, 0.8, 0.7} become {[1, 2],
// [0]} with {0.8, 0.7, 0.9}.
void FaceOp::SortGroups(std::vector<std::vector<uint32_t>> &groups, std::vector<float> &similarities) {
    std::vector<std::size_t> order(groups.size());
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return groups[a].size() > groups[b].size(); });
    std::vector<std::vector<uint32_t>> sorted;
    std::vector<float> sims;
    sorted.reserve(groups.size());
    for (const std::size_t g : order) {
        for (const uint32_t member : groups[g]) {
            // A member index past the end of similarities gets 0.
            sims.push_back(member < similarities.size() ? similarities[member] : 0.0f);
        }
        sorted.push_back(std::move(groups[g]));
    }
    groups = std::move(sorted);
    similarities = std::move(sims);
}

// Lists each subject id once, most instances first, with ties in order of first appearance.
// Example: ids 7, 3, 7, 3, 9 give 7, 3, 9.
void FaceOp::SortSubjectIdsByFreq(const ObjectList &instances, std::vector<uint32_t> &subjectIds) {
    subjectIds.clear();
    std::unordered_map<uint32_t, std::size_t> counts;
    for (const auto &face : instances) {
        const uint32_t id = static_cast<uint32_t>(face->subject_id);
        // The post-increment means the test sees the count before this instance, so an id is
        // listed only on first sight.
        if (counts[id]++ == 0) {
            subjectIds.push_back(id);
        }
    }
    for (const uint32_t id : subjectIds) {
        VX_LOG_DEBUG("[SortSubjectIdsByFreq] Subject id {} has {} instances", id, counts[id]);
    }
    std::stable_sort(subjectIds.begin(), subjectIds.end(),
                     [&](uint32_t a, uint32_t b) { return counts[a] > counts[b]; });
}

// Re-clusters every instance still in a small group and gives each cluster one subject id taken
// from its own members.
bool FaceOp::MergeSmallGroups(GroupMap &smallMap, UpdateMap &updateMap) {
    if (smallMap.empty()) {
        VX_LOG_WARN("[MergeSmallGroups] No small groups to merge");
        return true;
    }
    VX_LOG_DEBUG("[MergeSmallGroups] in, time = {}", GetCurrentTimeStamp());
    ObjectList all;
    for (const auto &entry : smallMap) {
        all.insert(all.end(), entry.second.begin(), entry.second.end());
    }
    std::vector<std::vector<uint32_t>> groups;
    std::vector<float> similarities;
    // groups hold indexes into all, and similarities is indexed the same way, one value per
    // instance.
    ClusterAnonymousKNN(all, groups, &similarities, simThresSmallGroup);
    // Kept before SortGroups turns similarities into per-position values, so the lookup below can
    // still go by instance.
    const std::vector<float> perInstance = similarities;
    SortGroups(groups, similarities);

    // The largest clusters choose first, and used keeps one id from going to two clusters.
    std::set<uint32_t> used;
    nlohmann::json moves = nlohmann::json::object();
    for (const auto &group : groups) {
        ObjectList members;
        for (const uint32_t index : group) {
            members.push_back(all[index]);
        }
        std::vector<uint32_t> ids;
        SortSubjectIdsByFreq(members, ids);
        uint32_t target = 2147483647;
        bool free = false;
        // The most frequent id not yet taken wins. If every id of the cluster is taken, the
        // cluster keeps its ids.
        for (const uint32_t id : ids) {
            if (used.count(id) == 0) {
                target = id;
                free = true;
                break;
            }
        }
        VX_LOG_DEBUG("[MergeSmallGroups] Target subject id: {}, all subject ids: {}", target, joinStr(ids, ", "));
        if (!free) {
            VX_LOG_WARN("[MergeSmallGroups] No proper subject id found at {}, keep unchanged.", joinStr(ids, ", "));
            continue;
        }
        used.insert(target);
        nlohmann::json former = nlohmann::json::object();
        for (std::size_t m = 0; m < members.size(); ++m) {
            auto &face = *members[m];
            const uint32_t id = static_cast<uint32_t>(face.subject_id);
            if (id == target) {
                continue;
            }
            auto &entry = former[std::to_string(id)];
            if (entry.is_null()) {
                entry = {{"uids", nlohmann::json::array()},
                         {"sim", group[m] < perInstance.size() ? perInstance[group[m]] : 0.0f}};
            }
            entry["uids"].push_back(face.uid);
            updateMap[target].push_back(face.uid);
            // members point at smallMap's copies, so this rewrites the copy and never
            // nearestGroupsCache.
            face.subject_id = static_cast<int32_t>(target);
        }
        if (!former.empty()) {
            moves[std::to_string(target)] = std::move(former);
        }
    }
    if (!moves.empty()) {
        VX_LOG_INFO("[MergeSmallGroups] Move {}", moves.dump());
    }
    VX_LOG_DEBUG("[MergeSmallGroups] out, time = {}", GetCurrentTimeStamp());
    return true;
}

// Groups large subjects greedily by pair coverage and proposes moving every member of a group to
// the group's smallest subject id.
bool FaceOp::MergeLargeGroups(const std::unique_ptr<EnrollDBManagerSDK> &dbSingle, const GroupMap &largeMap,
                              UpdateMap &updateMap) {
    if (largeMap.empty()) {
        VX_LOG_WARN("[MergeLargeGroups] No large groups to merge");
        return true;
    }
    if (!dbSingle) {
        VX_LOG_ERROR("[MergeLargeGroups] No dbSingle");
        return false;
    }
    const std::string &db = params::kUnknownDBName;
    const auto start = std::chrono::system_clock::now();
    EnrollDBManagerSDK::SubjectMap enrolled;
    // enrolled supplies num_instance per subject; a subject absent from it always starts its own
    // group.
    dbSingle->GetAllSubjects(db, enrolled, false);

    // Visit the subjects in id order so that a request's grouping does not
    // depend on hash-map order.
    std::vector<uint32_t> ids;
    std::unordered_map<uint32_t, std::vector<uint64_t>> uidsOf;
    for (const auto &[id, instances] : largeMap) {
        ids.push_back(id);
        for (const auto &face : instances) {
            uidsOf[id].push_back(face->uid);
        }
    }
    std::sort(ids.begin(), ids.end());
    VX_LOG_DEBUG("[MergeLargeGroups] Parse subject ids out, elapsed time = {} ms", MsSince(start));

    // Zero for a subject the scratch manager does not know.
    const auto sizeOf = [&](uint32_t id) {
        const auto it = enrolled.find(id);
        return it == enrolled.end() ? 0u : it->second.num_instance;
    };
    const auto groupStart = std::chrono::system_clock::now();
    PairCounter pairs(*dbSingle, db, ids, coverageSimThresholds);
    std::vector<std::vector<uint32_t>> mergeGroups;
    // Each subject, in ascending id order, joins the best existing group that passes the coverage
    // minimums, or else starts a new group. Every group member was visited earlier, so its index
    // is below that of s and CountsBefore covers it.
    for (const uint32_t s : ids) {
        int winner = -1;
        float best = 0;
        if (enrolled.count(s) && pairs.Holds(s)) {
            // Pairs of s with every subject visited before it: all members of
            // the groups so far.
            const auto &above = pairs.CountsBefore(s);
            const std::size_t levels = coverageSimThresholds.size();
            for (std::size_t g = 0; g < mergeGroups.size(); ++g) {
                uint32_t sum = 0;
                std::size_t instances = 0;
                std::vector<uint64_t> counted(levels, 0);
                for (const uint32_t member : mergeGroups[g]) {
                    if (!enrolled.count(member) || !pairs.Holds(member)) {
                        continue;
                    }
                    sum += sizeOf(member);
                    instances += pairs.Size(member);
                    const std::size_t index = pairs.Index(member);
                    for (std::size_t l = 0; l < levels; ++l) {
                        counted[l] += above[index * levels + l];
                    }
                }
                if (instances == 0 || levels < 2) {
                    continue;
                }
                // Coverage at a level is the share of all pairs between s and the group's members
                // that lie above it. Example: 4 instances of s against 10 in the group give 40
                // pairs, and 12 of them above levels[0] give 0.3.
                const double total = static_cast<double>(pairs.Size(s)) * static_cast<double>(instances);
                std::vector<float> coverage(levels);
                for (std::size_t l = 0; l < levels; ++l) {
                    coverage[l] = static_cast<float>(static_cast<double>(counted[l]) / total);
                }
                // The smaller side decides. If s or the group's summed instance count is below
                // smallGroupMaxSize, the small-group minimums apply; otherwise the large ones do.
                const uint32_t m = std::min(sizeOf(s), sum);
                const auto &minimums = m < smallGroupMaxSize ? smallCoverageThresholds : largeCoverageThresholds;
                // Only the first two levels are tested and scored. The strict comparison keeps the
                // earlier group when scores tie.
                if (coverage[0] > minimums[0] && coverage[1] > minimums[1]) {
                    const float score = coverage[0] + coverage[1];
                    if (score > best) {
                        best = score;
                        winner = static_cast<int>(g);
                    }
                }
            }
        }
        if (winner < 0) {
            mergeGroups.push_back({s});
            continue;
        }
        std::string members = "Group (";
        for (const uint32_t member : mergeGroups[static_cast<std::size_t>(winner)]) {
            members += std::to_string(member) + "[" + std::to_string(sizeOf(member)) + "] ";
        }
        members += ")";
        VX_LOG_DEBUG("[MergeLargeGroups] Merge subjects {} ({}) into {}", s, sizeOf(s), members);
        mergeGroups[static_cast<std::size_t>(winner)].push_back(s);
    }

    std::size_t movedSubjects = 0;
    std::size_t movedInstances = 0;
    nlohmann::json moves = nlohmann::json::object();
    // A single-member group proposes nothing.
    for (const auto &group : mergeGroups) {
        if (group.size() < 2) {
            continue;
        }
        // The smallest id in the group is the target.
        const uint32_t target = *std::min_element(group.begin(), group.end());
        if (target == UINT32_MAX) {
            VX_LOG_WARN("[MergeLargeGroups] No min subject id found");
            continue;
        }
        nlohmann::json entry = nlohmann::json::object();
        for (const uint32_t member : group) {
            // The log entry lists every member, the target included.
            entry[std::to_string(member)] = {{"uids", uidsOf[member]}};
            if (member == target) {
                continue;
            }
            ++movedSubjects;
            movedInstances += uidsOf[member].size();
            auto &list = updateMap[target];
            // All uids of a merged-away subject go to the target.
            list.insert(list.end(), uidsOf[member].begin(), uidsOf[member].end());
            // Uids the small passes proposed for a merged-away subject are forwarded to the target
            // as well, so no proposal names a subject that is itself merged away.
            const auto passed = updateMap.find(member);
            if (passed != updateMap.end()) {
                const std::vector<uint64_t> received = std::move(passed->second);
                updateMap.erase(passed);
                auto &targetList = updateMap[target];
                targetList.insert(targetList.end(), received.begin(), received.end());
            }
        }
        moves[std::to_string(target)] = std::move(entry);
    }
    if (!moves.empty()) {
        VX_LOG_DEBUG("[MergeLargeGroups] Move {}", moves.dump());
    }
    VX_LOG_INFO("[MergeLargeGroups] {} subjects, {} instances out, elapsed time = {} ms", movedSubjects,
                movedInstances, MsSince(groupStart));
    return true;
}

// Logs one entry per target id with the number of uids proposed for it.
void FaceOp::LogUpdateMap(const UpdateMap &updateMap) {
    std::string line = "Update SubjectIds: {";
    for (const auto &[id, uids] : updateMap) {
        line += std::to_string(id) + ": " + std::to_string(uids.size()) + ", ";
    }
    line += "}";
    VX_LOG_INFO("{}", line);
}

// Logs each group's id and instance count on a line of its own.
void FaceOp::LogMap(const GroupMap &groups) {
    std::string line = "Map {";
    for (const auto &[id, instances] : groups) {
        line += "\n  " + std::to_string(id) + ": " + std::to_string(instances.size());
    }
    line += "\n}";
    VX_LOG_INFO("{}", line);
}

}  // namespace vexa
}  // namespace qelt
