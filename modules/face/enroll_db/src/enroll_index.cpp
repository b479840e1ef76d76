#include "enroll_index.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <queue>
#include <utility>

#include "qelt/optiva/atomic_file.h"
#include "dot_rows.h"
#include "qelt/common/logging.h"

namespace qelt {
namespace optiva {

void AnnoyLibraryMessage(const char *format, ...) {
    char text[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    std::string message(text);
    while (!message.empty() && message.back() == '\n') {
        message.pop_back();
    }
    VX_LOG_DEBUG("Annoy: {}", message);
}

namespace {

std::string Errno(const std::string &what) { return what + ": " + std::strerror(errno); }

// Reads exactly `size` bytes; a file that ends early was changed meanwhile.
bool ReadExactly(int fd, char *data, std::size_t size, std::string &reason) {
    while (size > 0) {
        const ssize_t got = ::read(fd, data, size);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            reason = Errno("read failed");
            return false;
        }
        if (got == 0) {
            reason = "the file became shorter while it was read";
            return false;
        }
        data += got;
        size -= static_cast<std::size_t>(got);
    }
    return true;
}

}  // namespace

bool EnrollIndex::LoadChecked(const std::string &path, std::string &reason) {
    Clear();
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        reason = Errno("Unable to open");
        return false;
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        reason = Errno("Unable to get size");
        ::close(fd);
        return false;
    }
    const auto size = static_cast<std::size_t>(info.st_size);
    if (!S_ISREG(info.st_mode) || size == 0 || size % _s != 0 || size / _s > static_cast<std::size_t>(INT_MAX)) {
        reason = "Index size is not a non-zero multiple of " + std::to_string(_s) + " bytes";
        ::close(fd);
        return false;
    }
    void *nodes = std::malloc(size);
    if (nodes == nullptr) {
        reason = "cannot allocate " + std::to_string(size) + " bytes for the index";
        ::close(fd);
        return false;
    }
    const bool read = ReadExactly(fd, static_cast<char *>(nodes), size, reason);
    ::close(fd);
    if (!read) {
        std::free(nodes);
        return false;
    }
    AdoptNodes(nodes, static_cast<int>(size / _s));
    if (!CheckStructure(reason)) {
        Clear();
        return false;
    }
    return true;
}

void EnrollIndex::AdoptNodes(void *nodes, int count) {
    // unload() frees heap nodes when no descriptor is held, as here.
    _nodes = nodes;
    _n_nodes = count;
    _nodes_size = count;
    // The roots are the trailing nodes with the most descendants; the last
    // tree's root precedes that copy of all roots and is not counted twice.
    _roots.clear();
    int top = -1;
    for (int i = count - 1; i >= 0; --i) {
        const int descendants = _get(i)->n_descendants;
        if (top != -1 && descendants != top) {
            break;
        }
        _roots.push_back(i);
        top = descendants;
    }
    if (_roots.size() > 1 && _get(_roots.front())->children[0] == _get(_roots.back())->children[0]) {
        _roots.pop_back();
    }
    _n_items = top;
    _loaded = true;
    _built = true;
}

int EnrollIndex::Child(int node, int position) const {
    // A leaf lists up to _K items from `children` on, through the fields
    // after it; indexing the two-element array that far is undefined, and
    // optimised builds then skip the later checks.
    const char *at = static_cast<const char *>(_nodes) + _s * static_cast<std::size_t>(node) +
                     offsetof(Node, children) + sizeof(int) * static_cast<std::size_t>(position);
    int child = 0;
    std::memcpy(&child, at, sizeof(child));
    return child;
}

bool EnrollIndex::CheckStructure(std::string &reason) const {
    const int nodes = _n_nodes;
    const int items = _n_items;
    if (items < 0 || items > nodes || _roots.empty()) {
        reason = "inconsistent item count";
        return false;
    }
    for (int i = 0; i < items; ++i) {
        if (_get(i)->n_descendants != 1) {
            reason = "item " + std::to_string(i) + " is not a stored vector";
            return false;
        }
    }
    // Tree nodes follow the items. The build writes every node after its
    // children, so children always have smaller indices: this rules out
    // loops as well as references beyond the file.
    for (int i = items; i < nodes; ++i) {
        const int count = _get(i)->n_descendants;
        if (count < 0) {
            reason = "node " + std::to_string(i) + " has a negative size";
            return false;
        }
        if (count <= _K) {
            for (int c = 0; c < count; ++c) {
                if (const int child = Child(i, c); child < 0 || child >= items) {
                    reason = "leaf " + std::to_string(i) + " refers to a missing item";
                    return false;
                }
            }
        } else {
            for (int c = 0; c < 2; ++c) {
                if (const int child = Child(i, c); child < 0 || child >= i) {
                    reason = "node " + std::to_string(i) + " refers outside the tree";
                    return false;
                }
            }
        }
    }
    return true;
}

void EnrollIndex::Reserve(int items) {
    const int nodes = items + items / 5 + 64;
    if (_nodes == nullptr && !_on_disk) {
        // A large block comes zeroed from the system; the library's growth
        // would zero it once more by hand.
        _nodes = std::calloc(static_cast<std::size_t>(nodes), _s);
        if (_nodes != nullptr) {
            _nodes_size = nodes;
            return;
        }
    }
    _allocate_size(nodes);
}

void EnrollIndex::ShrinkToFit() {
    if (!_built || _loaded || _on_disk || _nodes == nullptr || _n_nodes <= 0 || _n_nodes >= _nodes_size) {
        return;
    }
    void *fitted = std::realloc(_nodes, _s * static_cast<std::size_t>(_n_nodes));
    if (fitted != nullptr) {
        _nodes = fitted;
        _nodes_size = _n_nodes;
    }
}

bool EnrollIndex::WriteNodes(int fd, std::string &reason) const {
    if (!_built) {
        reason = "the index has not been built";
        return false;
    }
    return WriteAll(fd, static_cast<const char *>(_nodes), _s * static_cast<std::size_t>(_n_nodes), reason);
}

bool EnrollIndex::PlanesUpFront(std::size_t budget) const {
    return static_cast<std::size_t>(_n_nodes) - static_cast<std::size_t>(_n_items) <= budget;
}

void EnrollIndex::SplitPlanes(std::vector<int> &planes, std::vector<const float *> &rows) const {
    for (int i = _n_items; i < _n_nodes; ++i) {
        const Node *node = _get(i);
        if (node->n_descendants > _K) {
            planes.push_back(i);
            rows.push_back(node->v);
        }
    }
}

void EnrollIndex::MarginsFromDots(const std::vector<int> &planes, const float *dots, float *margins) const {
    for (std::size_t p = 0; p < planes.size(); ++p) {
        const Node *node = _get(planes[p]);
        margins[static_cast<std::size_t>(planes[p] - _n_items)] = dots[p] + (node->dot_factor * node->dot_factor);
    }
}

std::vector<uint64_t> EnrollIndex::Walk(const float *query, const float *margins, std::size_t budget) const {
    const auto items = static_cast<std::size_t>(_n_items);
    // One bit per item; the items are then visited in ascending order, the
    // order the library's sort of the candidate list gives.
    std::vector<uint64_t> seen((items + 63) / 64, 0);
    const auto mark = [&seen, items](int item) {
        if (item >= 0 && static_cast<std::size_t>(item) < items) {
            seen[static_cast<std::size_t>(item) >> 6] |= uint64_t{1} << (item & 63);
        }
    };
    // The walk of the library's _get_all_nns; `found` counts candidates with
    // their repeats, as its list does.
    std::priority_queue<std::pair<float, int>> queue;
    for (int root : _roots) {
        queue.push(std::make_pair(Annoy::DotProduct::pq_initial_value<float>(), root));
    }
    std::size_t found = 0;
    while (found < budget && !queue.empty()) {
        const float d = queue.top().first;
        const int i = queue.top().second;
        queue.pop();
        const Node *node = _get(i);
        if (node->n_descendants == 1 && i < _n_items) {
            mark(i);
            ++found;
        } else if (node->n_descendants <= _K) {
            // A leaf lists its items from `children` on, past the two the
            // struct declares.
            const char *listed = reinterpret_cast<const char *>(node) + offsetof(Node, children);
            for (int c = 0; c < node->n_descendants; ++c) {
                int item;
                std::memcpy(&item, listed + sizeof(int) * static_cast<std::size_t>(c), sizeof(int));
                mark(item);
            }
            found += static_cast<std::size_t>(node->n_descendants);
        } else {
            const float margin = margins == nullptr ? Annoy::DotProduct::margin(node, query, _f)
                                                    : margins[static_cast<std::size_t>(i - _n_items)];
            queue.push(std::make_pair(Annoy::DotProduct::pq_distance(d, margin, 1), node->children[1]));
            queue.push(std::make_pair(Annoy::DotProduct::pq_distance(d, margin, 0), node->children[0]));
        }
    }
    return seen;
}

void EnrollIndex::Rank(std::vector<std::pair<float, int>> &ranked, bool anyNaN, std::size_t n, std::vector<int> &ids,
                       std::vector<float> &distances) {
    const std::size_t keep = std::min(n, ranked.size());
    const auto kept = ranked.begin() + static_cast<std::ptrdiff_t>(keep);
    // Without NaNs the pairs are totally ordered, so any selection gives the
    // library's first `keep`; with one, only its own algorithm does.
    if (keep < ranked.size() && !anyNaN) {
        std::nth_element(ranked.begin(), kept, ranked.end());
        std::sort(ranked.begin(), kept);
    } else {
        std::partial_sort(ranked.begin(), kept, ranked.end());
    }
    for (std::size_t r = 0; r < keep; ++r) {
        distances.push_back(Annoy::DotProduct::normalized_distance(ranked[r].first));
        ids.push_back(ranked[r].second);
    }
}

void EnrollIndex::Nearest(const float *query, std::size_t n, std::vector<int> &ids,
                          std::vector<float> &distances) const {
    if (_roots.empty() || _n_items <= 0) {
        return;
    }
    const std::size_t budget = n * _roots.size();

    // When the trees are small against the search budget (a shard), the
    // margins of all split planes are taken up front, several rows at a
    // time; each is the bits the library's margin gives.
    std::vector<float> margins;
    if (PlanesUpFront(budget)) {
        std::vector<int> planes;
        std::vector<const float *> rows;
        SplitPlanes(planes, rows);
        std::vector<float> dots(rows.size());
        DotRows(query, rows.data(), rows.size(), static_cast<std::size_t>(_f), dots.data());
        margins.resize(static_cast<std::size_t>(_n_nodes - _n_items));
        MarginsFromDots(planes, dots.data(), margins.data());
    }
    const std::vector<uint64_t> seen = Walk(query, margins.empty() ? nullptr : margins.data(), budget);

    std::vector<int> candidates;
    std::vector<const float *> rows;
    for (std::size_t w = 0; w < seen.size(); ++w) {
        for (uint64_t bits = seen[w]; bits != 0; bits &= bits - 1) {
            const int item = static_cast<int>(w * 64 + static_cast<std::size_t>(__builtin_ctzll(bits)));
            candidates.push_back(item);
            rows.push_back(_get(item)->v);
        }
    }
    std::vector<float> dots(candidates.size());

    // The library's distance is the negated dot product, ranked ascending
    // with the item id breaking ties, and negated back on the way out. Like
    // the library, only nodes that are stored vectors count; their sizes are
    // read a chunk at a time just after the chunk's rows, while those lines
    // are still in cache (read before, each would be a miss of its own).
    constexpr std::size_t kChunk = 256;
    std::vector<std::pair<float, int>> ranked;
    ranked.reserve(candidates.size());
    bool anyNaN = false;
    for (std::size_t begin = 0; begin < candidates.size(); begin += kChunk) {
        const std::size_t count = std::min(kChunk, candidates.size() - begin);
        DotRows(query, rows.data() + begin, count, static_cast<std::size_t>(_f), dots.data() + begin);
        for (std::size_t c = begin; c < begin + count; ++c) {
            if (_get(candidates[c])->n_descendants == 1) {
                ranked.emplace_back(-dots[c], candidates[c]);
                anyNaN = anyNaN || std::isnan(dots[c]);
            }
        }
    }
    Rank(ranked, anyNaN, n, ids, distances);
}

void EnrollIndex::NearestMany(const float *const *queries, std::size_t queryCount, std::size_t n,
                              std::vector<std::vector<int>> &ids, std::vector<std::vector<float>> &distances) const {
    ids.assign(queryCount, {});
    distances.assign(queryCount, {});
    if (_roots.empty() || _n_items <= 0 || queryCount == 0) {
        return;
    }
    const std::size_t budget = n * _roots.size();
    if (queryCount == 1 || !DotRowsManyShares() || !PlanesUpFront(budget)) {
        for (std::size_t q = 0; q < queryCount; ++q) {
            Nearest(queries[q], n, ids[q], distances[q]);
        }
        return;
    }
    const auto f = static_cast<std::size_t>(_f);
    const auto items = static_cast<std::size_t>(_n_items);

    // Every query's margins of every split plane, the planes read once.
    std::vector<int> planes;
    std::vector<const float *> planeRows;
    SplitPlanes(planes, planeRows);
    std::vector<float> planeDots(queryCount * planes.size());
    DotRowsMany(queries, queryCount, planeRows.data(), planeRows.size(), f, planeDots.data());
    const std::size_t nodes = static_cast<std::size_t>(_n_nodes) - items;
    std::vector<float> margins(nodes);
    std::vector<std::vector<uint64_t>> seen(queryCount);
    for (std::size_t q = 0; q < queryCount; ++q) {
        MarginsFromDots(planes, planeDots.data() + q * planes.size(), margins.data());
        seen[q] = Walk(queries[q], margins.data(), budget);
    }

    // The candidates of all queries, each row read once for all of them;
    // a query takes the products of its own candidates only.
    std::vector<uint64_t> any(seen.front().size(), 0);
    for (const auto &bits : seen) {
        for (std::size_t w = 0; w < any.size(); ++w) {
            any[w] |= bits[w];
        }
    }
    std::vector<int> candidates;
    std::vector<const float *> rows;
    std::vector<uint32_t> position(items);
    for (std::size_t w = 0; w < any.size(); ++w) {
        for (uint64_t bits = any[w]; bits != 0; bits &= bits - 1) {
            const int item = static_cast<int>(w * 64 + static_cast<std::size_t>(__builtin_ctzll(bits)));
            position[static_cast<std::size_t>(item)] = static_cast<uint32_t>(candidates.size());
            candidates.push_back(item);
            rows.push_back(_get(item)->v);
        }
    }
    std::vector<float> dots(queryCount * candidates.size());
    DotRowsMany(queries, queryCount, rows.data(), rows.size(), f, dots.data());
    std::vector<char> stored(candidates.size());
    for (std::size_t c = 0; c < candidates.size(); ++c) {
        stored[c] = _get(candidates[c])->n_descendants == 1;
    }

    std::vector<std::pair<float, int>> ranked;
    for (std::size_t q = 0; q < queryCount; ++q) {
        const float *own = dots.data() + q * candidates.size();
        ranked.clear();
        bool anyNaN = false;
        for (std::size_t w = 0; w < seen[q].size(); ++w) {
            for (uint64_t bits = seen[q][w]; bits != 0; bits &= bits - 1) {
                const std::size_t c = position[w * 64 + static_cast<std::size_t>(__builtin_ctzll(bits))];
                if (stored[c]) {
                    ranked.emplace_back(-own[c], candidates[c]);
                    anyNaN = anyNaN || std::isnan(own[c]);
                }
            }
        }
        Rank(ranked, anyNaN, n, ids[q], distances[q]);
    }
}

}  // namespace optiva
}  // namespace qelt
