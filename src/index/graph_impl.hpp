// Proximity graph, internals shared by its build, search and file code: the storage, the two
// traversal distances and their kernels, the beam search.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "ostrel_tavrina/graph.hpp"

namespace ostrel_tavrina {

namespace detail {

// Squared distance of two uint8 rows in integers (exact). The AVX2 version widens to int16 and
// sums with madd; both give the same integer.
int32_t l2_u8_int(const uint8_t* a, const uint8_t* b, int32_t dim);
int32_t l2_u8_int_scalar(const uint8_t* a, const uint8_t* b, int32_t dim);
int32_t l2_u8_int_avx2(const uint8_t* a, const uint8_t* b, int32_t dim);

// Weighted squared distance of codes c (uint8) to a point p in code units:
//     sum over d of w[d] * (p[d] - c[d])^2,
// with p given as floats (pf) or as codes (pc, when pf is null). Eight lane sums over blocks of
// eight components (lane l takes components 8b + l), folded as
// ((v0 + v1) + (v2 + v3)) + ((v4 + v5) + (v6 + v7)), then the tail one by one: the scalar and
// AVX2 versions are the same bits.
float l2_codes(const float* pf, const uint8_t* pc, const uint8_t* c, const float* w, int32_t dim);
float l2_codes_scalar(const float* pf, const uint8_t* pc, const uint8_t* c, const float* w,
                      int32_t dim);
float l2_codes_avx2(const float* pf, const uint8_t* pc, const uint8_t* c, const float* w,
                    int32_t dim);

}  // namespace detail

struct ProximityGraph::Impl {
    int32_t dim = 0;
    int32_t count = 0;  // nodes (= the index's count when in step)
    int32_t M = 16;
    int32_t M0 = 32;  // level-0 capacity, 2M
    int32_t ef_construction = 200;
    int32_t seed = 42;
    int64_t inserted = 0;  // insertion numbers handed out so far (they draw the levels)
    int32_t entry = -1;
    int32_t max_level = -1;
    bool int_rows = true;  // uint8 rows: exact integer distances; else float rows with codes
    double seconds = 0.0;

    std::vector<uint8_t> level;  // per node
    // Level 0: node i's list at links0[i * (M0 + 1)]: its length, then up to M0 neighbours.
    std::vector<int32_t> links0;
    // Levels 1 .. level(i) of node i, when level(i) > 0: from upper[upper_at[i]], one list of
    // M + 1 entries (length, neighbours) per level, level 1 first.
    std::vector<int64_t> upper_at;
    std::vector<int32_t> upper;

    // Float rows: per-dimension code ranges, the codes (count x dim) and the weights step^2.
    std::vector<float> lo, step, weight;
    std::vector<uint8_t> codes;
    // Weights of 1 for the code distance of uint8 rows to a fractional query.
    std::vector<float> unit;

    int32_t* list(int32_t i, int32_t l) {
        return l == 0 ? &links0[static_cast<size_t>(i) * (M0 + 1)]
                      : &upper[static_cast<size_t>(upper_at[i]) + static_cast<size_t>(l - 1) * (M + 1)];
    }
    const int32_t* list(int32_t i, int32_t l) const {
        return const_cast<Impl*>(this)->list(i, l);
    }
    int32_t capacity(int32_t l) const { return l == 0 ? M0 : M; }

    // The codes the traversal reads for a node: the uint8 rows, or the float rows' codes.
    const uint8_t* node_codes(const TavrinaL2& ix) const {
        return int_rows ? ix.vectors : codes.data();
    }
    const float* code_weights() const { return int_rows ? unit.data() : weight.data(); }

    // An empty graph of the same settings and code ranges.
    Impl settings() const {
        Impl s;
        s.dim = dim;
        s.M = M;
        s.M0 = M0;
        s.ef_construction = ef_construction;
        s.seed = seed;
        s.inserted = inserted;
        s.int_rows = int_rows;
        s.seconds = seconds;
        s.lo = lo;
        s.step = step;
        s.weight = weight;
        s.unit = unit;
        return s;
    }
    // Space for n nodes (links empty, upper lists from level[]); keeps the first count's.
    void grow(int32_t n);
    // Codes of float rows [first, count) under lo and step.
    void encode(const float* rows, int32_t first, int32_t n);
    // Checks that the graph is in step with the index; throws std::logic_error otherwise.
    void check_index(const TavrinaL2& ix) const;
};

namespace detail {

// What a traversal measures distances to: a query or a stored node. Either exact integers on
// uint8 rows (q8) or the code distance (qf in code units, or a node's codes qc).
struct GraphPoint {
    const ProximityGraph::Impl* g = nullptr;
    const uint8_t* base = nullptr;  // the codes of every node (count x dim)
    const float* w = nullptr;
    int32_t dim = 0;
    bool exact_int = false;
    const uint8_t* q8 = nullptr;  // exact_int: the query as bytes
    const float* qf = nullptr;    // else: the query in code units, or
    const uint8_t* qc = nullptr;  // a node's codes

    float to(int32_t id) const {
        const uint8_t* row = base + static_cast<size_t>(id) * static_cast<size_t>(dim);
        if (exact_int) return static_cast<float>(l2_u8_int(q8, row, dim));
        return l2_codes(qf, qc, row, w, dim);
    }
    void prefetch(int32_t id) const;
};

// The point of stored node i (for the build and repairs).
GraphPoint node_point(const ProximityGraph::Impl& g, const TavrinaL2& ix, int32_t i);

using Scored = std::pair<float, int32_t>;  // (distance, node), ordered by distance then node

// Generation-stamped visited marks, one set per thread, sized to the graph.
class Visited {
  public:
    void reset(int32_t n);
    bool test_and_set(int32_t i) {
        uint16_t& m = marks_[static_cast<size_t>(i)];
        if (m == gen_) return true;
        m = gen_;
        return false;
    }
    bool is_set(int32_t i) const { return marks_[static_cast<size_t>(i)] == gen_; }
    void prefetch(int32_t i) const { __builtin_prefetch(&marks_[static_cast<size_t>(i)], 1, 3); }

  private:
    std::vector<uint16_t> marks_;
    uint16_t gen_ = 0;
};
Visited& thread_visited(int32_t n);

// Greedy descent on level l from at: moves to a nearer neighbour while there is one. The nodes
// it scores are appended to *seen with their distances (when not null).
void greedy_step(const ProximityGraph::Impl& g, const GraphPoint& p, int32_t l, Scored& at,
                 std::vector<Scored>* seen);

// Beam search of width ef on level l from the entry points eps (their distances given): the
// nearest nodes found, sorted by (distance, node), at most ef. seen must be freshly reset; the
// nodes scored are marked in it, and *marked (when not null) receives their number, the entry
// points included.
std::vector<Scored> beam(const ProximityGraph::Impl& g, const GraphPoint& p, int32_t l,
                         const std::vector<Scored>& eps, int32_t ef, Visited& seen,
                         int64_t* marked);

// The HNSW heuristic: from candidates sorted by (distance to the node, id), keep a candidate
// when it is nearer to the node than to every one kept before it, up to m.
std::vector<int32_t> select_neighbours(const ProximityGraph::Impl& g, const TavrinaL2& ix,
                                       const std::vector<Scored>& sorted, int32_t m);

}  // namespace detail
}  // namespace ostrel_tavrina
