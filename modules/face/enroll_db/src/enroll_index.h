// The Annoy index of an enrolment database (dot-product metric, 512
// dimensions), with the few extra operations the store needs: structural
// checks of a loaded file, a checked writer and direct access to items.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "qelt/optiva/enroll_db.h"

namespace qelt {
namespace optiva {
// Receives the library's own printf-style messages (it would print them to
// standard error); failures also come back through the error strings.
void AnnoyLibraryMessage(const char *format, ...) __attribute__((format(printf, 1, 2)));
}  // namespace optiva
}  // namespace qelt

#define __ERROR_PRINTER_OVERRIDE__(...) ::qelt::optiva::AnnoyLibraryMessage(__VA_ARGS__)
#include <annoylib.h>
#include <kissrandom.h>

namespace qelt {
namespace optiva {

// The library's dot-product metric with the tree build's dot products taken
// several at a time: the margins of a split's items through the row kernels,
// and the three sums of each two-means step side by side. Every value is the
// bits the library's own arithmetic gives and the random draws come in its
// order, so the trees, and the file, are the ones its own build makes.
struct BatchedDotProduct : Annoy::DotProduct {
    using BuildNode = Annoy::DotProduct::Node<int, float>;

    template <typename S, typename T, typename Random>
    static void create_split(const std::vector<Node<S, T> *> &nodes, int f, std::size_t s, Random &random,
                             Node<S, T> *n) {
        CreateSplit(nodes, f, s, random, n);
    }
    template <typename S, typename T, typename Random>
    static bool side(const Node<S, T> *n, const T *y, int f, Random &random) {
        return Side(n, y, f, random);
    }

    // The library's create_split; also readies the margins of `nodes`
    // against the new split for the side() calls that follow it.
    static void CreateSplit(const std::vector<BuildNode *> &nodes, int f, std::size_t s, Annoy::Kiss64Random &random,
                            BuildNode *n);
    // The library's side(), with the margin taken from the batch when `y` is
    // the item it expects next.
    static bool Side(const BuildNode *n, const float *y, int f, Annoy::Kiss64Random &random);
};

using EnrollAnnoyIndex = Annoy::AnnoyIndex<int, float, BatchedDotProduct, Annoy::Kiss64Random,
                                           Annoy::AnnoyIndexSingleThreadedBuildPolicy>;

class EnrollIndex : public EnrollAnnoyIndex {
public:
    EnrollIndex() : EnrollAnnoyIndex(static_cast<int>(kEmbeddingSize)) {}

    // Size of one node in the file: 2064 bytes for this metric and dimension.
    std::size_t NodeSize() const { return _s; }
    bool IsBuilt() const { return _built; }
    bool IsLoaded() const { return _loaded; }

    // Drops everything, trees and items; the next build starts afresh.
    void Clear() {
        unload();
        _built = false;
    }

    // Allocates the nodes of `items` items and their trees at once (the
    // library would grow them by 30% at a time, copying every node), zeroed
    // as the library's growth leaves them.
    void Reserve(int items);

    // Gives back the room reserved or grown beyond the nodes of a built
    // index (the library zero-fills it, so it is resident).
    void ShrinkToFit();

    // Item i's vector in place; i must be below get_n_items().
    const float *ItemData(int i) const { return _get(i)->v; }

    // Reads a file into memory of the index's own and checks that every node
    // reference stays inside it, so that a damaged file of the right size
    // cannot send a search out of bounds or into a loop. The file is not
    // mapped: truncating or rewriting it later cannot reach a loaded index.
    // On failure the index is left empty.
    bool LoadChecked(const std::string &path, std::string &reason);

    // Writes the nodes exactly as the library's save does, checking every
    // write; the index must be built.
    bool WriteNodes(int fd, std::string &reason) const;

    // The library's get_nns_by_vector with the default search effort (n
    // times the trees), giving the same neighbours and distances bit for
    // bit: the same walk of the trees, but the candidates are de-duplicated
    // by a bitmap over the items and their dot products taken several rows
    // at a time. Safe for concurrent callers; every buffer is the call's own.
    void Nearest(const float *query, std::size_t n, std::vector<int> &ids, std::vector<float> &distances) const;

    // Nearest for each of `queryCount` queries, each answer bit for bit the
    // one Nearest gives: the split planes, and the candidates of all the
    // queries, are read once for all of them.
    void NearestMany(const float *const *queries, std::size_t queryCount, std::size_t n,
                     std::vector<std::vector<int>> &ids, std::vector<std::vector<float>> &distances) const;

private:
    // Whether a search of `budget` candidates takes the margins of all split
    // planes up front (the trees are small against it, as in a shard).
    bool PlanesUpFront(std::size_t budget) const;
    // The nodes that split (more descendants than a leaf lists), in order.
    void SplitPlanes(std::vector<int> &planes, std::vector<const float *> &rows) const;
    // margins[node - items] of each plane from its dot product with a query.
    void MarginsFromDots(const std::vector<int> &planes, const float *dots, float *margins) const;
    // The library's walk of the trees: one bit per candidate item. Margins
    // come from `margins` when given, else are taken on the way.
    std::vector<uint64_t> Walk(const float *query, const float *margins, std::size_t budget) const;
    // The first `n` of the (negated product, item) pairs in candidate order,
    // as the library's sort gives them.
    static void Rank(std::vector<std::pair<float, int>> &ranked, bool anyNaN, std::size_t n, std::vector<int> &ids,
                     std::vector<float> &distances);

    // Takes over `nodes` (malloc'd, `count` nodes) as a loaded index, finding
    // the roots the way the library's own load does.
    void AdoptNodes(void *nodes, int count);
    // Entry `position` of node `node`'s child list, read from the bytes.
    int Child(int node, int position) const;
    bool CheckStructure(std::string &reason) const;
};

}  // namespace optiva
}  // namespace qelt
