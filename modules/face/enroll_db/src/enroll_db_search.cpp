// Similarity search over one enrolment database: nearest neighbours through
// the index or the buffer, subject and instance searches, subject centres and
// threshold clustering.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <sstream>
#include <stdexcept>

#include "enroll_index.h"
#include "qelt/common/logging.h"
#include "qelt/optiva/access_token.h"
#include "qelt/optiva/enroll_db.h"

namespace qelt {
namespace optiva {

namespace {

// NaN sorts below every number, so that comparisons stay a strict weak ordering.
float OrderKey(float value) { return std::isnan(value) ? -std::numeric_limits<float>::infinity() : value; }

// One candidate in the buffer search: score is offset plus the dot product, and id is the buffer
// row, which is reported as the instance id.
struct Neighbour {
    float score;
    uint32_t id;
};

// Best first: higher score, then lower instance id.
bool BetterNeighbour(const Neighbour &a, const Neighbour &b) {
    // Ties on score fall to the lower id, so the order is total and two searches over the same
    // buffer give the same list.
    const float ka = OrderKey(a.score);
    const float kb = OrderKey(b.score);
    if (ka != kb) {
        return ka > kb;
    }
    return a.id < b.id;
}

}  // namespace

// Used in debug logs. When subject_names_secret is set, names go through MaskAccessToken instead
// of being logged as they are.
std::string EnrollDB::LoggedName(const std::string &subjectName) const {
    return subject_names_secret ? MaskAccessToken(subjectName) : subjectName;
}

// A plain sequential sum of products over n floats with no length check. Callers pass
// kEmbeddingSize or a size they derived, and an n of 0 gives 0.
float ComputeDotProduct(const float *a, const float *b, std::size_t n) {
    float sum = 0.0f;
    for (std::size_t i = 0; i < n; ++i) {
        sum += a[i] * b[i];
    }
    return sum;
}

// ------------------------------------------------------ RetrievedSubjectInfo

RetrievedSubjectInfo::RetrievedSubjectInfo(uint32_t subjectId, std::string subjectName, uint32_t enrolledInstances,
                                           uint32_t topK)
    : subject_id(subjectId),
      subject_name(std::move(subjectName)),
      num_enrolled_instances(enrolledInstances == 0 ? 1 : enrolledInstances),
      top_k(topK) {}

// similarities is a min-heap under std::greater, so its front is the smallest kept value. Once
// more than top_k values are held, the smallest is subtracted from sum_of_similarities and
// dropped. Example with top_k 2: adding 1.5, 1.7 and 1.6 keeps 1.6 and 1.7 with a sum of 3.3, and
// top_similarity is the front, 1.6.
void RetrievedSubjectInfo::AddSimilarity(float similarity) {
    sum_of_similarities += similarity;
    similarities.push_back(similarity);
    std::push_heap(similarities.begin(), similarities.end(), std::greater<float>());
    while (similarities.size() > top_k) {
        sum_of_similarities -= similarities.front();
        std::pop_heap(similarities.begin(), similarities.end(), std::greater<float>());
        similarities.pop_back();
    }
    // Counts every added similarity, dropped ones included, so coverage is retrieved neighbours
    // over enrolled instances: 3 of 4 gives 0.75. The constructor's floor of 1 keeps the divisor
    // above zero.
    ++num_retrieved_instances;
    coverage = static_cast<float>(num_retrieved_instances) / static_cast<float>(num_enrolled_instances);
    top_similarity = similarities.empty() ? 0.0f : similarities.front();
}

bool RetrievedSubjectInfo::RanksAbove(const RetrievedSubjectInfo &other) const {
    const RetrievedSubjectInfo &a = *this;
    const RetrievedSubjectInfo &b = other;
    if (a.top_similarity != b.top_similarity) {
        return !(b.top_similarity > a.top_similarity);
    }
    if (a.coverage == b.coverage) {
        return true;
    }
    if (a.num_enrolled_instances == 1 || b.num_enrolled_instances == 1) {
        return true;
    }
    if ((a.coverage > b.coverage && b.num_enrolled_instances >= 2u * a.num_enrolled_instances) ||
        (b.coverage > a.coverage && a.num_enrolled_instances >= 2u * b.num_enrolled_instances)) {
        return true;
    }
    if ((a.coverage > b.coverage && b.top_similarity >= 1.1f * a.top_similarity) ||
        (b.coverage > a.coverage && a.top_similarity >= 1.1f * b.top_similarity)) {
        return true;
    }
    return a.coverage >= b.coverage;
}

// Compares top similarity, then coverage, then the lower subject id first, with NaN mapped to the
// lowest key. This makes it a strict weak ordering, as std::partial_sort in SubjectsFromNeighbours
// requires.
bool RetrievedSubjectInfo::OutranksStrictly(const RetrievedSubjectInfo &other) const {
    const float ta = OrderKey(top_similarity);
    const float tb = OrderKey(other.top_similarity);
    if (ta != tb) {
        return ta > tb;
    }
    const float ca = OrderKey(coverage);
    const float cb = OrderKey(other.coverage);
    if (ca != cb) {
        return ca > cb;
    }
    return subject_id < other.subject_id;
}

// Writes a multi-line record ending with a 32-dash rule; ToString wraps it for debug logging.
std::ostream &operator<<(std::ostream &os, const RetrievedSubjectInfo &info) {
    os << "subject_id: " << info.subject_id << ", subject_name: " << info.subject_name << ", \n"
       << "num_retrieved_instances: " << info.num_retrieved_instances << ", \n"
       << "num_enrolled_instances: " << info.num_enrolled_instances << ", \n"
       << "coverage: " << info.coverage << ", \n"
       << "top_similarity: " << info.top_similarity << ", \n"
       << "sum_of_similarities: " << info.sum_of_similarities << "\n"
       << std::string(32, '-') << "\n";
    return os;
}

std::string ToString(const RetrievedSubjectInfo &info) {
    std::ostringstream os;
    os << info;
    return os.str();
}

// ------------------------------------------------------------- similarities

float EnrollDB::GetSimilarity(uint32_t a, uint32_t b, float offset) const {
    // Throws std::out_of_range when either id has no embedding, instead of returning a sentinel.
    // offset is added once to the dot product.
    const float *x = EmbeddingData(a);
    const float *y = EmbeddingData(b);
    if (x == nullptr || y == nullptr) {
        throw std::out_of_range("instance id beyond the instance count");
    }
    return offset + ComputeDotProduct(x, y, kEmbeddingSize);
}

// The mean over every instance pair of the two subjects, summed in double. Each pair carries
// offset, so the mean includes it once: two pairs at 1.8 and 1.6 give 1.7. Passing the same
// subject twice pairs each instance with itself too. Exceptions from GetSimilarity pass through.
float EnrollDB::GetSubjectSimilarity(uint32_t s, uint32_t t, float offset) const {
    const auto first = GetSubjectInstanceIds(s);
    const auto second = GetSubjectInstanceIds(t);
    double sum = 0.0;
    for (uint32_t i : first) {
        for (uint32_t j : second) {
            sum += GetSimilarity(i, j, offset);
        }
    }
    // 0/0 (not a number) when either subject has no instance.
    return static_cast<float>(sum / (static_cast<double>(first.size()) * static_cast<double>(second.size())));
}

// ------------------------------------------------------- nearest neighbours

void EnrollDB::SearchIndexInto(const float *query, uint32_t n, std::vector<float> &similarities,
                               std::vector<uint32_t> &instanceIds, float offset) const {
    // The outputs are cleared first, so a database that is not consolidated, or an n of 0, gives
    // empty results. The index may return fewer than n pairs.
    similarities.clear();
    instanceIds.clear();
    const uint32_t count = GetInstanceCount();
    // Asking for more than every item explores no further, and keeps the
    // library's candidate budget (n times the trees) inside an int.
    n = std::min(n, count);
    if (!is_consolidated || n == 0) {
        return;
    }
    std::vector<int> ids;
    ids.reserve(n);
    // ids and similarities come back in the index's order, and the offset is added afterwards so
    // scores match SearchBufferInto's.
    index->Nearest(query, n, ids, similarities);
    instanceIds.reserve(ids.size());
    for (std::size_t i = 0; i < ids.size(); ++i) {
        instanceIds.push_back(static_cast<uint32_t>(ids[i]));
        similarities[i] += offset;
    }
}

void EnrollDB::SearchBufferInto(const float *query, uint32_t n, std::vector<float> &similarities,
                                std::vector<uint32_t> &instanceIds, float offset) const {
    similarities.clear();
    instanceIds.clear();
    // Integer division counts whole rows only, and row i is reported as instance i.
    const uint32_t rows = static_cast<uint32_t>(embedding_buffer.size() / kEmbeddingSize);
    n = std::min(n, rows);
    if (n == 0) {
        return;
    }
    // Bounded selection: the front of the heap is the worst pair kept.
    std::vector<Neighbour> kept;
    kept.reserve(n + 1);
    const float *row = embedding_buffer.data();
    for (uint32_t i = 0; i < rows; ++i, row += kEmbeddingSize) {
        const Neighbour candidate{offset + ComputeDotProduct(row, query, kEmbeddingSize), i};
        // Until n candidates are kept, every one goes in; after that a candidate replaces the
        // worst only if it ranks better. Example with n 2 and scores 1.2, 1.9, 1.5: 1.2 and 1.9
        // are kept, then 1.5 beats 1.2 and replaces it, giving 1.9 then 1.5.
        if (kept.size() < n) {
            kept.push_back(candidate);
            std::push_heap(kept.begin(), kept.end(), BetterNeighbour);
        } else if (BetterNeighbour(candidate, kept.front())) {
            // pop_heap moves the worst to the back, where it is overwritten and pushed back in, so
            // the heap never grows past n.
            std::pop_heap(kept.begin(), kept.end(), BetterNeighbour);
            kept.back() = candidate;
            std::push_heap(kept.begin(), kept.end(), BetterNeighbour);
        }
    }
    // Sorting under BetterNeighbour puts the best pair first.
    std::sort_heap(kept.begin(), kept.end(), BetterNeighbour);
    similarities.reserve(kept.size());
    instanceIds.reserve(kept.size());
    for (const auto &neighbour : kept) {
        similarities.push_back(neighbour.score);
        instanceIds.push_back(neighbour.id);
    }
}

bool EnrollDB::SearchIndex(const std::vector<float> &query, uint32_t n, std::vector<float> &similarities,
                           std::vector<uint32_t> &instanceIds, float offset) const {
    if (!CheckEmbeddingSize(query.size(), "SearchIndex")) {
        return false;
    }
    SearchIndexInto(query.data(), n, similarities, instanceIds, offset);
    return true;
}

bool EnrollDB::SearchBuffer(const std::vector<float> &query, uint32_t n, std::vector<float> &similarities,
                            std::vector<uint32_t> &instanceIds, float offset) const {
    if (!CheckEmbeddingSize(query.size(), "SearchBuffer")) {
        return false;
    }
    SearchBufferInto(query.data(), n, similarities, instanceIds, offset);
    return true;
}

// Uses the index once the database is consolidated and the linear buffer scan otherwise, always
// with offset 1.0, so scores from both paths are 1 plus the dot product.
bool EnrollDB::SearchNeighbours(const std::vector<float> &query, uint32_t n, std::vector<float> &similarities,
                                std::vector<uint32_t> &instanceIds) const {
    if (!CheckEmbeddingSize(query.size(), "SearchNeighbours")) {
        return false;
    }
    if (is_consolidated) {
        SearchIndexInto(query.data(), n, similarities, instanceIds, 1.0f);
    } else {
        SearchBufferInto(query.data(), n, similarities, instanceIds, 1.0f);
    }
    return true;
}

// ------------------------------------------------- subject and instance search

bool EnrollDB::SearchSubjects(const std::shared_ptr<ObjectIDs> &query, uint32_t k,
                              std::vector<RetrievedSubjectInfo> &out, float threshold) const {
    if (!query) {
        VX_LOG_ERROR("SearchSubjects: no query");
        return false;
    }
    std::vector<float> similarities;
    std::vector<uint32_t> instanceIds;
    // k is both the number of subjects returned and each subject's top_k. The cast to 32 bits
    // holds because SubjectNeighbours never exceeds the instance count.
    const uint64_t wanted = SubjectNeighbours(k);
    if (!SearchNeighbours(query->embed, static_cast<uint32_t>(wanted), similarities, instanceIds)) {
        return false;
    }
    SubjectsFromNeighbours(wanted, similarities, instanceIds, k, out, threshold);
    return true;
}

// which lists positions in queries, and out and ok are indexed by those same positions, so they
// must already cover them. A query the batch cannot take, because the database is not consolidated
// or the query is missing or the wrong size, goes through SearchSubjects on its own. The rest
// share one NearestMany call.
void EnrollDB::SearchSubjectsMany(const std::vector<std::shared_ptr<ObjectIDs>> &queries,
                                  const std::vector<std::size_t> &which, uint32_t k,
                                  std::vector<std::vector<RetrievedSubjectInfo>> &out, std::vector<char> &ok,
                                  float threshold) const {
    std::vector<std::size_t> together;
    std::vector<const float *> embeddings;
    for (const std::size_t q : which) {
        const auto &query = queries[q];
        if (!is_consolidated || !query || query->embed.size() != kEmbeddingSize) {
            ok[q] = SearchSubjects(query, k, out[q], threshold);  // its own refusals and logs
            continue;
        }
        together.push_back(q);
        embeddings.push_back(query->embed.data());
    }
    if (together.empty()) {
        return;
    }
    const uint64_t wanted = SubjectNeighbours(k);
    // As SearchIndexInto: no more neighbours than items.
    const uint32_t n = std::min(static_cast<uint32_t>(wanted), GetInstanceCount());
    std::vector<std::vector<int>> ids;
    std::vector<std::vector<float>> similarities(together.size());
    // With n of 0 there is no index call and ids stays empty, so the loop below must not index it.
    // Each such query then returns early from SubjectsFromNeighbours with its out entry untouched,
    // yet is marked ok.
    if (n > 0) {
        index->NearestMany(embeddings.data(), embeddings.size(), n, ids, similarities);
    }
    std::vector<uint32_t> instanceIds;
    for (std::size_t j = 0; j < together.size(); ++j) {
        instanceIds.clear();
        if (n > 0) {
            for (std::size_t i = 0; i < ids[j].size(); ++i) {
                instanceIds.push_back(static_cast<uint32_t>(ids[j][i]));
                similarities[j][i] += 1.0f;
            }
        }
        SubjectsFromNeighbours(wanted, similarities[j], instanceIds, k, out[together[j]], threshold);
        ok[together[j]] = 1;
    }
}

// Forty neighbours per wanted subject, capped by the instance count, computed in 64 bits so k
// times 40 cannot wrap. For example, k 5 on 120 instances gives min(200, 120) = 120.
uint64_t EnrollDB::SubjectNeighbours(uint32_t k) const {
    return std::min<uint64_t>(static_cast<uint64_t>(k) * 40u, GetInstanceCount());
}

void EnrollDB::SubjectsFromNeighbours(uint64_t wanted, const std::vector<float> &similarities,
                                      const std::vector<uint32_t> &instanceIds, uint32_t k,
                                      std::vector<RetrievedSubjectInfo> &out, float threshold) const {
    // Returning here leaves out with its previous value. Past this point out is always replaced,
    // possibly by an empty list when every neighbour is filtered out.
    const std::size_t retrieved = std::min<std::size_t>(wanted, instanceIds.size());
    if (retrieved == 0) {
        VX_LOG_DEBUG("Early return due to nothing retreieved");
        return;
    }
    VX_LOG_DEBUG("Retrieve {} instances", retrieved);

    std::map<uint32_t, RetrievedSubjectInfo> records;
    for (std::size_t i = 0; i < retrieved; ++i) {
        const uint32_t instanceId = instanceIds[i];
        const float similarity = similarities[i];
        // The negated comparison also drops NaN similarities. An instance must be enrolled and not
        // ignored to count.
        if (!(similarity > threshold) || !IsInstanceEnrolled(instanceId) || !IsInstanceNotIgnored(instanceId)) {
            continue;
        }
        const uint32_t subjectId = GetSubjectIdOfInstance(instanceId);
        auto it = records.find(subjectId);
        // A subject's first hit creates its record with the subject's enrolled instance count and
        // k as top_k. A subject missing from subject_id_to_name gets an empty name.
        if (it == records.end()) {
            const auto name = meta.subject_id_to_name.find(subjectId);
            it = records
                     .emplace(subjectId,
                              RetrievedSubjectInfo(subjectId,
                                                   name == meta.subject_id_to_name.end() ? std::string() : name->second,
                                                   GetSubjectInstanceCount(subjectId), k))
                     .first;
        }
        it->second.AddSimilarity(similarity);
        VX_LOG_DEBUG(" {} - subject_id {} <{}> ({}), sim = {}", i, subjectId, LoggedName(it->second.subject_name),
                     instanceId, similarity);
    }
    VX_LOG_DEBUG("Number of retrieved subjects: {}", records.size());

    std::vector<RetrievedSubjectInfo> ranked;
    ranked.reserve(records.size());
    for (auto &entry : records) {
        ranked.push_back(std::move(entry.second));
    }
    const auto outrank = [](const RetrievedSubjectInfo &a, const RetrievedSubjectInfo &b) {
        return a.OutranksStrictly(b);
    };
    // Only the best k subjects under OutranksStrictly are sorted and kept, best first.
    const std::size_t keep = std::min<std::size_t>(k, ranked.size());
    std::partial_sort(ranked.begin(), ranked.begin() + static_cast<std::ptrdiff_t>(keep), ranked.end(), outrank);
    ranked.resize(keep);
    out = std::move(ranked);
    for (std::size_t r = 0; r < out.size(); ++r) {
        const auto &hit = out[r];
        VX_LOG_DEBUG("Rank {} - subject {} (<{}>) - coverage: {} = {} / {}, topSim {}", r + 1, hit.subject_id,
                     LoggedName(hit.subject_name), hit.coverage, hit.num_retrieved_instances,
                     hit.num_enrolled_instances, hit.top_similarity);
    }
}

// out is appended to, not cleared. rank is the position in the neighbour list, so ranks skip
// instances that are not enrolled. Neighbours at or below threshold, of inactive subjects, or
// ignored are still appended with is_valid false.
bool EnrollDB::SearchInstances(const ObjectIDs &query, uint32_t n, std::vector<RetrievedInstanceInfo> &out,
                               float threshold) const {
    std::vector<float> similarities;
    std::vector<uint32_t> instanceIds;
    if (!SearchNeighbours(query.embed, n, similarities, instanceIds)) {
        return false;
    }
    for (std::size_t i = 0; i < instanceIds.size(); ++i) {
        const uint32_t instanceId = instanceIds[i];
        if (!IsInstanceEnrolled(instanceId)) {
            continue;
        }
        RetrievedInstanceInfo hit;
        hit.rank = static_cast<int32_t>(i + 1);
        hit.instance_id = instanceId;
        hit.subject_id = GetSubjectIdOfInstance(instanceId);
        const auto name = meta.subject_id_to_name.find(hit.subject_id);
        if (name != meta.subject_id_to_name.end()) {
            hit.subject_name = name->second;
        }
        hit.similarity = similarities[i];
        hit.is_valid = similarities[i] > threshold && IsSubjectActive(hit.subject_id) && IsInstanceNotIgnored(instanceId);
        out.push_back(std::move(hit));
    }
    return true;
}

// ------------------------------------------------------ centres and clusters

std::vector<float> EnrollDB::GetCenterEmbedding(uint32_t subjectId) const {
    // An unknown subject, or one with no instances, gives the zero vector. A single instance gives
    // its embedding as stored, not renormalised. Several give their mean scaled to unit length.
    std::vector<float> centre(kEmbeddingSize, 0.0f);
    if (!HasSubjectId(subjectId)) {
        VX_LOG_WARN("Get subject id: {} is not enrolled", subjectId);
        return centre;
    }
    const auto instanceIds = GetSubjectInstanceIds(subjectId);
    if (instanceIds.size() == 1) {
        if (!GetEmbedding(instanceIds.front(), centre)) {
            VX_LOG_ERROR("Failed to get embedding for instance {}", instanceIds.front());
            return std::vector<float>(kEmbeddingSize, 0.0f);
        }
        return centre;
    }
    if (instanceIds.empty()) {
        return centre;
    }
    // Instances without embedding data are skipped but still counted in the divisor below.
    for (uint32_t instanceId : instanceIds) {
        const float *data = EmbeddingData(instanceId);
        if (data == nullptr) {
            continue;
        }
        for (uint32_t z = 0; z < kEmbeddingSize; ++z) {
            centre[z] += data[z];
        }
    }
    // Example with two instances (1, 0, ...) and (0, 1, ...): the mean is (0.5, 0.5, ...), the
    // norm about 0.707, and the centre about (0.707, 0.707, ...).
    const float scale = 1.0f / static_cast<float>(instanceIds.size());
    float squares = 0.0f;
    for (float &value : centre) {
        value *= scale;
        squares += value * value;
    }
    float norm = std::sqrt(squares);
    // A norm near zero, as when the embeddings cancel out, is replaced by 1, so the division
    // cannot blow up and the centre stays near zero.
    if (norm < FLT_EPSILON) {
        norm = 1.0f;
    }
    for (float &value : centre) {
        value /= norm;
    }
    return centre;
}

// Greedy, order-dependent grouping. Each instance not yet taken seeds a new cluster, keyed 0, 1, 2
// in seed order, and takes every later untaken instance whose similarity to the seed alone exceeds
// threshold. Example: A, B, C with sim(A,B) above and sim(A,C) not give {0: [A, B], 1: [C]},
// whatever sim(B,C) is. Comparisons grow with the square of the count.
EnrollDB::ClusterMap EnrollDB::ClusterInstances(const std::vector<uint32_t> &instanceIds, float threshold) const {
    ClusterMap clusters;
    std::vector<bool> taken(instanceIds.size(), false);
    uint32_t next = 0;
    for (std::size_t x = 0; x < instanceIds.size(); ++x) {
        if (taken[x]) {
            continue;
        }
        taken[x] = true;
        auto &members = clusters[next++];
        members.push_back(instanceIds[x]);
        for (std::size_t y = x + 1; y < instanceIds.size(); ++y) {
            if (!taken[y] && GetSimilarity(instanceIds[x], instanceIds[y], 1.0f) > threshold) {
                taken[y] = true;
                members.push_back(instanceIds[y]);
            }
        }
    }
    return clusters;
}

EnrollDB::ClusterMap EnrollDB::ClusterUnassignedInstances(float threshold) const {
    return ClusterInstances(GetUnassignedInstanceIds(), threshold);
}

EnrollDB::ClusterMap EnrollDB::ClusterSubjectInstances(uint32_t subjectId, float threshold) const {
    const auto instanceIds = GetSubjectInstanceIds(subjectId);
    // A single instance becomes cluster 0 without any similarity call. No instances give an empty
    // map through ClusterInstances.
    if (instanceIds.size() == 1) {
        return {{0u, instanceIds}};
    }
    return ClusterInstances(instanceIds, threshold);
}

}  // namespace optiva
}  // namespace qelt
