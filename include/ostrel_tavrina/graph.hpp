// Proximity graph over the vectors of a TavrinaL2 index (HNSW-style): an approximate search that
// visits a few thousand vectors instead of all of them.
//
// Every vector is a node on levels 0 .. level(node), its level drawn from a seeded hash of its
// insertion number with P(level >= l) = M^-l. On level 0 a node keeps at most 2M neighbours, on
// higher levels at most M, chosen by the HNSW heuristic (a candidate is kept only when it is
// nearer to the node than to every neighbour already kept). A search descends greedily from the
// entry point (the node of the highest level) to level 0, then runs a beam search that keeps the
// ef nearest nodes found so far and expands the nearest unexpanded one until none of them can
// improve the beam.
//
// Traversal distances: for uint8 rows and a query whose components are integers in 0 .. 255
// (and dim * 255^2 < 2^24) the squared distances are computed exactly in integers on the rows
// themselves; they equal the index's float32 exact scores, so every vector the search reaches
// counts as exactly scored. Otherwise the graph reads compact per-dimension uint8 codes (for
// float32 rows: code = round((x - lo[d]) / step[d]); for uint8 rows with a fractional query: the
// rows, with the query kept in floats) and the beam's ef nodes are rescored with the index's
// exact scores; only those count as exactly scored. The answer's certificate therefore says
// exactly how many vectors the search did not check: count - exactly scored (0 only when every
// vector was scored exactly, which makes the answer the exact one).
//
// Build and adds insert nodes in batches: the nodes of one batch search the graph as it was
// before the batch (in parallel, one thread per node), then their links and the reverse links of
// the nodes they chose are written in one deterministic step (grouped by node, in node order).
// The graph is the same at any thread count and on any instruction set (the code distances of
// the AVX2 and scalar kernels are the same bits).
//
// Removals repair the graph: a kept node that lost neighbours takes as candidates its kept
// neighbours and the kept neighbours of the removed ones, and keeps the best by the heuristic;
// removed vectors are never reached nor returned. Positions follow the index's
// (TavrinaL2::keep_rows renumbers the kept vectors).
//
// Only the squared L2 metric is supported. The graph refers to the index it was made from, read
// at every call (rows move when the index grows); a search on a graph whose count differs from
// the index's throws.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "ostrel_tavrina/query.hpp"
#include "ostrel_tavrina/tavrina.hpp"

namespace ostrel_tavrina {

struct GraphConfig {
    int32_t M = 16;                 // neighbours per node on levels above 0 (2M on level 0)
    int32_t ef_construction = 200;  // beam width of the searches that insert a node
    int32_t seed = 42;              // seed of the levels
    int32_t threads = 0;            // threads of build and adds; 0 or less: the OpenMP default
};

class ProximityGraph {
  public:
    ProximityGraph();
    ~ProximityGraph();
    ProximityGraph(const ProximityGraph&) = delete;
    ProximityGraph& operator=(const ProximityGraph&) = delete;

    // Builds the graph over every vector of a built index that holds its rows. Throws
    // std::invalid_argument for an unbuilt index, one without rows or vectors, a metric other
    // than L2, M outside [2, 256], ef_construction < 1 or dim above 32768. A pending interrupt
    // (ostrel_common::check_interrupt) is taken between batches; the graph is then unchanged.
    void build(const TavrinaL2& ix, const GraphConfig& gc);

    // The k nearest vectors of query q (dim floats) found with beam width max(ef, k): their
    // ids (index positions) best first in r.ids, their exact scores in *scores (when not null;
    // equal scores by id); r.exact_evaluated / exact_count: vectors exactly scored; r.uncertified:
    // count - that; r.scanned: count; r.kth_score: the k-th score. Throws std::invalid_argument
    // for k < 1 or ef < 1, std::logic_error when the graph does not match the index.
    SearchResult search(const TavrinaL2& ix, const float* q, int32_t k, int32_t ef,
                        std::vector<float>* scores) const;

    // Updates, after the same update of the index (see PartitionedLayer): add_vectors inserts
    // vectors [first, ix.count) appended by TavrinaL2::append_rows; keep_vectors, after
    // TavrinaL2::keep_rows(keep, n, ...), drops the other nodes and repairs their neighbours'
    // links. Both throw std::invalid_argument when the graph does not match the index.
    void add_vectors(const TavrinaL2& ix, int32_t first);
    void keep_vectors(const TavrinaL2& ix, const int32_t* keep, int32_t n);

    // Graph file ("OTAVGRF1": dim, count, M, entry point, levels, links, the code ranges of
    // float rows). save returns false when unbuilt or unwritable. load returns "" when loaded,
    // else why the file was refused (short or long, sizes that disagree with the index, a
    // neighbour out of range or on a level its node does not reach, ...); a refused file
    // leaves the graph unbuilt. Nothing read from the file is used before it is checked.
    bool save(const std::string& path) const;
    std::string load(const std::string& path, const TavrinaL2& ix);

    bool built() const;
    int32_t count() const;
    int32_t M() const;
    int32_t ef_construction() const;
    int32_t max_level() const;
    // Neighbours of node i on level 0, for inspection and tests.
    std::vector<int32_t> neighbours(int32_t i) const;
    double build_seconds() const;  // the last build (or add)
    int64_t nbytes() const;        // the graph's own arrays

    struct Impl;

  private:
    std::unique_ptr<Impl> impl_;
};

// Searches nq queries through the graph, answers laid out as search_queries' (padding, scores,
// one certificate per query: exact_count = vectors exactly scored, uncertified = the rest,
// excluded_count 0). threads: 0 or less for the calling thread with a single query, the OpenMP
// default team for a batch. Checks the queries (check_queries); throws std::invalid_argument for
// k < 1 or ef < 1. A pending interrupt is taken between blocks of queries.
QueryAnswers search_graph_queries(const TavrinaL2& ix, const ProximityGraph& graph,
                                  const float* queries, int64_t nq, int32_t k, int32_t ef,
                                  int32_t threads);

}  // namespace ostrel_tavrina
