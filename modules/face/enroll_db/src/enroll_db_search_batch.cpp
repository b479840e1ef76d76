// Subject searches of many queries at once: the same per-shard search as one
// query at a time, run shard by shard so that each shard is read once for a
// whole block of queries, then the shards' answers taken per query in the
// order a single search takes them.
#include "qelt/common/logging.h"
#include "qelt/optiva/enroll_db.h"
#include "qelt/optiva/enroll_db_managers.h"

#include <algorithm>
#include <memory>

namespace qelt {
namespace optiva {

namespace {

// Queries one task searches in one shard: enough to use the shard's vectors
// many times while they are in cache, few enough to spread a request's
// shards over the pool.
constexpr std::size_t kQueriesPerTask = 32;

}  // namespace

void EnrollDBManagerSDK::SearchBySubjects(const std::string &name, const ObjectList &queries, int topCount,
                                          std::vector<std::vector<RetrievedSubjectInfo>> &hits,
                                          std::vector<bool> &found, float threshold) {
    hits.assign(queries.size(), {});
    found.assign(queries.size(), false);
    for (std::size_t q = 0; q < queries.size(); ++q) {
        found[q] = SearchBySubject(name, queries[q], topCount, hits[q], threshold);
    }
}

void EnrollDBManager::SearchBySubjects(const std::string &name, const ObjectList &queries, int topCount,
                                       std::vector<std::vector<RetrievedSubjectInfo>> &hits,
                                       std::vector<bool> &found, float threshold) {
    const std::size_t n = queries.size();
    hits.assign(n, {});
    found.assign(n, false);
    const auto shards = Shards(name);
    if (shards.empty() || n == 0) {
        return;
    }
    std::vector<char> searchable(n);
    for (std::size_t q = 0; q < n; ++q) {
        searchable[q] = QueryHasEmbedding(queries[q]);
    }
    const uint32_t k = topCount > 0 ? static_cast<uint32_t>(topCount) : 0u;
    const std::size_t blocks = (n + kQueriesPerTask - 1) / kQueriesPerTask;
    // answers[shard * n + q] and ok[shard * n + q]: each task writes its own.
    std::vector<std::vector<RetrievedSubjectInfo>> answers(shards.size() * n);
    std::unique_ptr<bool[]> ok(new bool[shards.size() * n]());
    search_pool->ParallelFor(shards.size() * blocks, [&](std::size_t task) {
        const std::size_t shard = task / blocks;
        const std::size_t begin = (task % blocks) * kQueriesPerTask;
        const std::size_t end = std::min(n, begin + kQueriesPerTask);
        const EnrollDB &db = *shards[shard].second;
        for (std::size_t q = begin; q < end; ++q) {
            if (searchable[q]) {
                ok[shard * n + q] = db.SearchSubjects(queries[q], k, answers[shard * n + q], threshold);
            }
        }
    });
    // As SearchBySubject: the first shard with the best top similarity wins,
    // and a failed shard ends that query's search with what it has so far.
    for (std::size_t q = 0; q < n; ++q) {
        if (!searchable[q]) {
            continue;
        }
        float best = 0.0f;
        bool complete = true;
        for (std::size_t i = 0; i < shards.size(); ++i) {
            if (!ok[i * n + q]) {
                complete = false;
                break;
            }
            auto &answer = answers[i * n + q];
            VX_LOG_DEBUG("Found {} subjects in {}", answer.size(), shards[i].first);
            if (!answer.empty() && answer.front().top_similarity > best) {
                best = answer.front().top_similarity;
                hits[q] = std::move(answer);
            }
        }
        if (!complete) {
            continue;
        }
        for (const auto &hit : hits[q]) {
            VX_LOG_DEBUG("retrieval = {}", ToString(hit));
        }
        found[q] = true;
    }
}

}  // namespace optiva
}  // namespace qelt
