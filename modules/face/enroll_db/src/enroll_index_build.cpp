// Built with -ffp-contract=off, like the row kernels: every product, sum and
// quotient here must round as the library's own code rounds it.
#include <algorithm>
#include <cmath>

#include "dot_rows.h"
#include "enroll_index.h"

namespace qelt {
namespace optiva {

namespace {

using Node = BatchedDotProduct::BuildNode;

// A two-means step's move of one centre towards an item, made while the
// next step sums: the library moves the centre, then takes the next item's
// distances; here each stretch of components is moved just before the sums
// reach it, so the divisions overlap the sums' chain of adds.
struct Move {
    float *centre = nullptr;  // null: the step moved neither
    const float *item = nullptr;
    float norm = 0.0f;
    int weight = 0;  // the centre's count before the move
};

void MoveStretch(const Move &move, int begin, int end) {
    float *__restrict centre = move.centre;
    const float *__restrict item = move.item;
    for (int z = begin; z < end; ++z) {
        centre[z] = (centre[z] * move.weight + item[z] / move.norm) / (move.weight + 1);
    }
}

// Applies `move`, then gives x·p, x·q and x·x, each summed in component
// order as the library's dot does; the three sums run side by side.
void MoveAndSum(const Move &move, const float *x, const float *p, const float *q, int f, float sums[3]) {
    constexpr int kStretch = 32;
    float xp = 0.0f;
    float xq = 0.0f;
    float xx = 0.0f;
    for (int begin = 0; begin < f; begin += kStretch) {
        const int end = std::min(f, begin + kStretch);
        if (move.centre != nullptr) {
            MoveStretch(move, begin, end);
        }
        for (int z = begin; z < end; ++z) {
            xp += x[z] * p[z];
            xq += x[z] * q[z];
            xx += x[z] * x[z];
        }
    }
    sums[0] = xp;
    sums[1] = xq;
    sums[2] = xx;
}

// The library's two_means for this metric (normalised centres), draw for
// draw and step for step, each step's move made in the next step's pass.
void TwoMeans(const std::vector<Node *> &nodes, int f, Annoy::Kiss64Random &random, Node *p, Node *q) {
    constexpr int kIterationSteps = 200;
    const std::size_t count = nodes.size();
    const std::size_t i = random.index(count);
    std::size_t j = random.index(count - 1);
    j += (j >= i);

    Annoy::DotProduct::copy_node<float, Node>(p, nodes[i], f);
    Annoy::DotProduct::copy_node<float, Node>(q, nodes[j], f);
    Annoy::DotProduct::normalize<float, Node>(p, f);
    Annoy::DotProduct::normalize<float, Node>(q, f);

    int ic = 1;
    int jc = 1;
    Move move;
    for (int l = 0; l < kIterationSteps; ++l) {
        const float *x = nodes[random.index(count)]->v;
        float sums[3];
        MoveAndSum(move, x, p->v, q->v, f, sums);
        move = Move{};
        const float di = ic * -sums[0];
        const float dj = jc * -sums[1];
        const float norm = std::sqrt(sums[2]);
        if (!(norm > 0.0f)) {
            continue;
        }
        if (di < dj) {
            move = Move{p->v, x, norm, ic++};
        } else if (dj < di) {
            move = Move{q->v, x, norm, jc++};
        }
    }
    if (move.centre != nullptr) {
        MoveStretch(move, 0, f);
    }
}

// What create_split left for the side() calls that follow it: the library's
// _make_tree asks about every node it gave create_split, in the same order,
// so their margins are taken a chunk at a time through the row kernels.
struct PendingSides {
    static constexpr std::size_t kChunk = 256;

    const Node *split = nullptr;  // null once every item was asked about
    const std::vector<Node *> *items = nullptr;
    std::size_t next = 0;  // the item side() should be asked about next
    std::size_t chunkBegin = 0;
    std::size_t chunkEnd = 0;
    float margins[kChunk];  // of items [chunkBegin, chunkEnd)

    void Start(const Node *n, const std::vector<Node *> &nodes) {
        split = n;
        items = &nodes;
        next = chunkBegin = chunkEnd = 0;
    }

    bool Expects(const Node *n, const float *y) const {
        return n == split && next < items->size() && (*items)[next]->v == y;
    }

    float Take(int f) {
        if (next == chunkEnd) {
            Fill(f);
        }
        const float margin = margins[next - chunkBegin];
        if (++next == items->size()) {
            split = nullptr;  // the items belong to the caller's frame
        }
        return margin;
    }

    void Fill(int f) {
        chunkBegin = next;
        chunkEnd = std::min(next + kChunk, items->size());
        const float *rows[kChunk];
        for (std::size_t c = chunkBegin; c < chunkEnd; ++c) {
            rows[c - chunkBegin] = (*items)[c]->v;
        }
        DotRows(split->v, rows, chunkEnd - chunkBegin, static_cast<std::size_t>(f), margins);
        // The library's margin: dot(n->v, y) + (n->dot_factor * n->dot_factor).
        const float offset = split->dot_factor * split->dot_factor;
        for (std::size_t c = 0; c < chunkEnd - chunkBegin; ++c) {
            margins[c] = margins[c] + offset;
        }
    }
};

thread_local PendingSides pending;

}  // namespace

void BatchedDotProduct::CreateSplit(const std::vector<BuildNode *> &nodes, int f, std::size_t s,
                                    Annoy::Kiss64Random &random, BuildNode *n) {
    auto *p = static_cast<BuildNode *>(alloca(s));
    auto *q = static_cast<BuildNode *>(alloca(s));
    Annoy::DotProduct::zero_value(p);
    Annoy::DotProduct::zero_value(q);
    TwoMeans(nodes, f, random, p, q);
    for (int z = 0; z < f; ++z) {
        n->v[z] = p->v[z] - q->v[z];
    }
    n->dot_factor = p->dot_factor - q->dot_factor;
    Annoy::DotProduct::normalize<float, BuildNode>(n, f);
    pending.Start(n, nodes);
}

bool BatchedDotProduct::Side(const BuildNode *n, const float *y, int f, Annoy::Kiss64Random &random) {
    const float margin = pending.Expects(n, y) ? pending.Take(f) : Annoy::DotProduct::margin(n, y, f);
    if (margin != 0) {
        return margin > 0;
    }
    return static_cast<bool>(random.flip());
}

}  // namespace optiva
}  // namespace qelt
