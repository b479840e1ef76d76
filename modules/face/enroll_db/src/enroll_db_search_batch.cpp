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

std::vector<const ObjectIDs *> QueryIdentities(const EnrollDBManagerSDK::ObjectList &queries) {
    std::vector<const ObjectIDs *> identities;
    identities.reserve(queries.size());
    for (const auto &query : queries) {
        identities.push_back(query.get());
    }
    return identities;
}

}  // namespace

// Which queries a shard can search: those with an embedding of the right size.
std::vector<char> EnrollDBManager::Searchable(const ObjectList &queries) {
    std::vector<char> searchable(queries.size());
    for (std::size_t q = 0; q < queries.size(); ++q) {
        searchable[q] = QueryHasEmbedding(queries[q]);
    }
    return searchable;
}

void EnrollDBManagerSDK::SearchBySubjects(const std::string &name, const ObjectList &queries, int topCount,
                                          std::vector<std::vector<RetrievedSubjectInfo>> &hits,
                                          std::vector<bool> &found, float threshold) {
    hits.assign(queries.size(), {});
    found.assign(queries.size(), false);
    for (std::size_t q = 0; q < queries.size(); ++q) {
        found[q] = SearchBySubject(name, queries[q], topCount, hits[q], threshold);
    }
}

void EnrollDBManagerSDK::SearchParts(const std::string &name, const ObjectList &queries, int topCount, float threshold,
                                     PartAnswers &answers, std::vector<std::vector<RetrievedSubjectInfo>> &hits,
                                     std::vector<bool> &found) {
    answers = PartAnswers{QueryIdentities(queries), topCount, threshold, {}};
    SearchBySubjects(name, queries, topCount, hits, found, threshold);
}

void EnrollDBManagerSDK::SearchBySubjects(const std::string &name, const ObjectList &queries, int topCount,
                                          std::vector<std::vector<RetrievedSubjectInfo>> &hits,
                                          std::vector<bool> &found, float threshold, PartAnswers &earlier) {
    earlier.parts.clear();
    SearchBySubjects(name, queries, topCount, hits, found, threshold);
}

void EnrollDBManager::SearchShards(const std::vector<Shard> &shards, const ObjectList &queries,
                                   const std::vector<char> &searchable, int topCount, float threshold,
                                   std::vector<PartAnswers::Part> &answers) {
    const std::size_t n = queries.size();
    const uint32_t k = topCount > 0 ? static_cast<uint32_t>(topCount) : 0u;
    std::vector<std::size_t> missing;
    for (std::size_t i = 0; i < shards.size(); ++i) {
        if (answers[i].ok.empty()) {
            answers[i].hits.assign(n, {});
            answers[i].ok.assign(n, 0);
            missing.push_back(i);
        }
    }
    const std::size_t blocks = (n + kQueriesPerTask - 1) / kQueriesPerTask;
    search_pool->ParallelFor(missing.size() * blocks, [&](std::size_t task) {
        const std::size_t shard = missing[task / blocks];
        const std::size_t begin = (task % blocks) * kQueriesPerTask;
        const std::size_t end = std::min(n, begin + kQueriesPerTask);
        std::vector<std::size_t> which;
        for (std::size_t q = begin; q < end; ++q) {
            if (searchable[q]) {
                which.push_back(q);
            }
        }
        auto &answer = answers[shard];
        shards[shard].second->SearchSubjectsMany(queries, which, k, answer.hits, answer.ok, threshold);
    });
}

void EnrollDBManager::MergeShards(const std::vector<Shard> &shards, std::vector<PartAnswers::Part> &answers,
                                  const std::vector<char> &searchable, bool keep,
                                  std::vector<std::vector<RetrievedSubjectInfo>> &hits, std::vector<bool> &found) {
    // As SearchBySubject: the first shard with the best top similarity wins,
    // and a failed shard ends that query's search with what it has so far.
    for (std::size_t q = 0; q < searchable.size(); ++q) {
        if (!searchable[q]) {
            continue;
        }
        float best = 0.0f;
        std::vector<RetrievedSubjectInfo> *winner = nullptr;
        bool complete = true;
        for (std::size_t i = 0; i < shards.size(); ++i) {
            if (!answers[i].ok[q]) {
                complete = false;
                break;
            }
            auto &answer = answers[i].hits[q];
            VX_LOG_DEBUG("Found {} subjects in {}", answer.size(), shards[i].first);
            if (!answer.empty() && answer.front().top_similarity > best) {
                best = answer.front().top_similarity;
                winner = &answer;
            }
        }
        if (winner != nullptr) {
            hits[q] = keep ? *winner : std::move(*winner);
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

void EnrollDBManager::SearchParts(const std::string &name, const ObjectList &queries, int topCount, float threshold,
                                  PartAnswers &answers, std::vector<std::vector<RetrievedSubjectInfo>> &hits,
                                  std::vector<bool> &found) {
    answers = PartAnswers{QueryIdentities(queries), topCount, threshold, {}};
    hits.assign(queries.size(), {});
    found.assign(queries.size(), false);
    const auto shards = Shards(name);
    if (shards.empty() || queries.empty()) {
        return;
    }
    const std::vector<char> searchable = Searchable(queries);
    std::vector<PartAnswers::Part> parts(shards.size());
    SearchShards(shards, queries, searchable, topCount, threshold, parts);
    MergeShards(shards, parts, searchable, true, hits, found);
    for (std::size_t i = 0; i < shards.size(); ++i) {
        answers.parts.emplace(shards[i].second->Stamp(), std::move(parts[i]));
    }
}

void EnrollDBManager::SearchBySubjects(const std::string &name, const ObjectList &queries, int topCount,
                                       std::vector<std::vector<RetrievedSubjectInfo>> &hits,
                                       std::vector<bool> &found, float threshold) {
    PartAnswers none;
    SearchBySubjects(name, queries, topCount, hits, found, threshold, none);
}

void EnrollDBManager::SearchBySubjects(const std::string &name, const ObjectList &queries, int topCount,
                                       std::vector<std::vector<RetrievedSubjectInfo>> &hits,
                                       std::vector<bool> &found, float threshold, PartAnswers &earlier) {
    const std::size_t n = queries.size();
    hits.assign(n, {});
    found.assign(n, false);
    const auto shards = Shards(name);
    if (shards.empty() || n == 0) {
        earlier.parts.clear();
        return;
    }
    // Answers kept for other queries or settings answer nothing here. A
    // shard still held is the one searched then (its stamp is never reused).
    const bool sameSearch = earlier.queries == QueryIdentities(queries) && earlier.top_count == topCount &&
                            earlier.threshold == threshold;
    std::vector<PartAnswers::Part> answers(shards.size());
    if (sameSearch) {
        for (std::size_t i = 0; i < shards.size(); ++i) {
            const auto kept = earlier.parts.find(shards[i].second->Stamp());
            if (kept != earlier.parts.end()) {
                answers[i] = std::move(kept->second);
            }
        }
    }
    earlier.parts.clear();
    const std::vector<char> searchable = Searchable(queries);
    SearchShards(shards, queries, searchable, topCount, threshold, answers);
    MergeShards(shards, answers, searchable, false, hits, found);
}

}  // namespace optiva
}  // namespace qelt
