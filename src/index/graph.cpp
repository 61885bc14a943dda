// Proximity graph, search side: the traversal (greedy descent, then a beam search on level 0),
// the exact scores of the answer, and the loop over many queries.
#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "common/clock.hpp"
#include "common/interrupt.hpp"
#include "common/omp_exception.hpp"
#include "index/graph_impl.hpp"
#include "index/kernels.hpp"
#include "index/parallel.hpp"

namespace ostrel_tavrina {

// ------------------------------------------------------------------ storage

void ProximityGraph::Impl::grow(int32_t n) {
    // The old length of upper_at marks the nodes that already have storage, so a later call gives
    // upper blocks only to new nodes and earlier offsets stay valid. level must already hold n
    // entries.
    const int32_t old = static_cast<int32_t>(upper_at.size());
    links0.resize(static_cast<size_t>(n) * static_cast<size_t>(M0 + 1), 0);
    upper_at.resize(static_cast<size_t>(n), -1);
    for (int32_t i = old; i < n; ++i) {
        if (level[static_cast<size_t>(i)] == 0) continue;
        // An offset is kept, not a pointer, because upper may reallocate as it grows. A node of
        // level 2 with M = 16 takes 2 * 17 = 34 entries, each list being a count and up to M ids.
        upper_at[static_cast<size_t>(i)] = static_cast<int64_t>(upper.size());
        upper.resize(upper.size() + static_cast<size_t>(level[static_cast<size_t>(i)]) *
                                        static_cast<size_t>(M + 1),
                     0);
    }
}

void ProximityGraph::Impl::encode(const float* rows, int32_t first, int32_t n) {
    const size_t d = static_cast<size_t>(dim);
    codes.resize(static_cast<size_t>(n) * d);
    for (size_t i = static_cast<size_t>(first); i < static_cast<size_t>(n); ++i)
        for (size_t j = 0; j < d; ++j) {
            // With lo = 10 and step = 0.5, the value 13.2 gives 6.4 and is coded 6. The clamp
            // matters for rows added later, which can lie outside the range measured by build; the
            // argument order of max also turns a NaN into 0.
            const float c = std::nearbyint((rows[i * d + j] - lo[j]) / step[j]);
            codes[i * d + j] = static_cast<uint8_t>(std::min(255.0f, std::max(0.0f, c)));
        }
}

void ProximityGraph::Impl::check_index(const TavrinaL2& ix) const {
    if (count != ix.count || dim != ix.cfg.dim || !ix.has_rows() ||
        int_rows != (ix.float_rows() == nullptr))
        throw std::logic_error("ProximityGraph: the graph does not match the index (rebuild it)");
}

namespace detail {

void GraphPoint::prefetch(int32_t id) const {
    const char* row = reinterpret_cast<const char*>(base) + static_cast<size_t>(id) * dim;
    const int32_t lines = std::min(dim, 256);
    for (int32_t off = 0; off < lines; off += 64) __builtin_prefetch(row + off, 0, 3);
}

// Makes a stored node act as the query, so that building compares codes with codes. The point only
// borrows the row and must not be used after the codes are reallocated.
GraphPoint node_point(const ProximityGraph::Impl& g, const TavrinaL2& ix, int32_t i) {
    GraphPoint p;
    p.g = &g;
    p.base = g.node_codes(ix);
    p.w = g.code_weights();
    p.dim = g.dim;
    p.exact_int = g.int_rows;
    const uint8_t* row = p.base + static_cast<size_t>(i) * static_cast<size_t>(g.dim);
    if (g.int_rows) {
        p.q8 = row;
    } else {
        p.qc = row;
    }
    return p;
}

void Visited::reset(int32_t n) {
    if (marks_.size() < static_cast<size_t>(n)) marks_.resize(static_cast<size_t>(n), 0);
    // A new generation makes earlier marks stale without clearing the array. When the counter
    // wraps to 0, the value new entries start with, old marks could match again, so the array is
    // cleared and counting restarts at 1.
    if (++gen_ == 0) {
        std::fill(marks_.begin(), marks_.end(), 0);
        gen_ = 1;
    }
}

// There is one set per thread, and each call resets it: a second call on the same thread discards
// the marks behind a reference still in use.
Visited& thread_visited(int32_t n) {
    thread_local Visited v;
    v.reset(n);
    return v;
}

// Moves at to closer nodes of level l until a pass over one list improves nothing. at must arrive
// with its node's distance to p. Each move strictly lowers the (distance, id) pair, so ties cannot
// make the walk cycle. seen also receives neighbours that did not improve, possibly repeated.
void greedy_step(const ProximityGraph::Impl& g, const GraphPoint& p, int32_t l, Scored& at,
                 std::vector<Scored>* seen) {
    for (bool moved = true; moved;) {
        moved = false;
        const int32_t* lst = g.list(at.second, l);
        for (int32_t j = 1; j <= lst[0]; ++j) p.prefetch(lst[j]);
        for (int32_t j = 1; j <= lst[0]; ++j) {
            const Scored s{p.to(lst[j]), lst[j]};
            if (seen) seen->push_back(s);
            if (s < at) {
                at = s;
                moved = true;
            }
        }
    }
}

// Best-first search of level l from eps, returning at most ef nodes sorted by (distance, id). seen
// must be freshly reset; marked, when given, receives the number of distinct nodes reached, entry
// points included.
std::vector<Scored> beam(const ProximityGraph::Impl& g, const GraphPoint& p, int32_t l,
                         const std::vector<Scored>& eps, int32_t ef, Visited& seen,
                         int64_t* marked) {
    // The beam (a max-heap, worst on top) and the nodes still to expand (a min-heap), in
    // buffers kept by the thread between searches.
    thread_local std::vector<Scored> top, next;
    thread_local std::vector<int32_t> fresh;
    top.clear();
    next.clear();
    fresh.resize(static_cast<size_t>(g.capacity(l)));
    const auto later = [](const Scored& a, const Scored& b) { return b < a; };
    const auto offer = [&](const Scored& s) {
        next.push_back(s);
        std::push_heap(next.begin(), next.end(), later);
        top.push_back(s);
        std::push_heap(top.begin(), top.end());
        // The node dropped here may still wait in next, but the stop test below ends the search
        // before expanding it.
        if (static_cast<int32_t>(top.size()) > ef) {
            std::pop_heap(top.begin(), top.end());
            top.pop_back();
        }
    };
    int64_t m = 0;
    for (const Scored& e : eps) {
        if (seen.test_and_set(e.second)) continue;
        ++m;
        offer(e);
    }
    while (!next.empty()) {
        const Scored c = next.front();
        // next yields its nearest node first, so when that one is worse than the worst of a full
        // beam, the rest are too. With ef = 3, beam distances 1, 4, 6 and a nearest pending node
        // at 7, the search ends.
        if (static_cast<int32_t>(top.size()) >= ef && top.front() < c) break;
        std::pop_heap(next.begin(), next.end(), later);
        next.pop_back();
        const int32_t* lst = g.list(c.second, l);
        const int32_t len = lst[0];
        // Marks, codes and distances are handled in separate loops so that the memory each one
        // needs is requested ahead for the whole list, not awaited one neighbour at a time.
        for (int32_t j = 1; j <= len; ++j) seen.prefetch(lst[j]);
        int32_t nf = 0;
        for (int32_t j = 1; j <= len; ++j) {
            const int32_t id = lst[j];
            if (seen.test_and_set(id)) continue;
            p.prefetch(id);
            fresh[static_cast<size_t>(nf++)] = id;
        }
        m += nf;
        for (int32_t j = 0; j < nf; ++j) {
            const int32_t id = fresh[static_cast<size_t>(j)];
            const Scored s{p.to(id), id};
            // A refused node stays marked and is not scored again; the worst of a full beam only
            // improves, so it could not enter later.
            if (static_cast<int32_t>(top.size()) < ef || s < top.front()) offer(s);
        }
        if (!next.empty()) __builtin_prefetch(g.list(next.front().second, l), 0, 3);
    }
    if (marked) *marked = m;
    std::sort(top.begin(), top.end());
    return top;
}

}  // namespace detail

// ------------------------------------------------------------------ search

namespace {

using detail::Scored;

// Largest dim whose squared distances between bytes stay below 2^24, where the index's float32
// sums of integer terms are exact: there an integer distance is the exact score.
constexpr int32_t kExactIntDim = 258;

bool integral_bytes(const float* q, int32_t dim, uint8_t* out) {
    for (int32_t i = 0; i < dim; ++i) {
        // The negated range test also rejects a NaN. After a false return, out may be partly
        // filled and must not be used.
        if (!(q[i] >= 0.0f && q[i] <= 255.0f) || q[i] != std::floor(q[i])) return false;
        out[i] = static_cast<uint8_t>(q[i]);
    }
    return true;
}

}  // namespace

ProximityGraph::ProximityGraph() : impl_(std::make_unique<Impl>()) {}
ProximityGraph::~ProximityGraph() = default;

// Descends greedily to level 1, runs the beam on level 0, then rescores its nodes from the index's
// rows unless the traversal distances were already exact. scores, when given, is cleared first and
// ends parallel to the ids. An empty graph beside a filled index throws in check_index.
SearchResult ProximityGraph::search(const TavrinaL2& ix, const float* q, int32_t k, int32_t ef,
                                    std::vector<float>* scores) const {
    if (k < 1) throw std::invalid_argument("graph search: k must be at least 1");
    if (ef < 1) throw std::invalid_argument("graph search: ef must be at least 1");
    const int64_t t0 = ostrel_common::now_ns();
    const Impl& g = *impl_;
    SearchResult r;
    if (scores) scores->clear();
    if (g.count == 0 && ix.count == 0) return r;
    g.check_index(ix);
    const int32_t dim = g.dim;
    // An ef below k is raised, so that the beam has room for k answers.
    const int32_t width = std::max(ef, k);

    // The query as the traversal sees it.
    thread_local std::vector<uint8_t> q8;
    thread_local std::vector<float> qf;
    q8.resize(static_cast<size_t>(dim));
    detail::GraphPoint p;
    p.g = &g;
    p.base = g.node_codes(ix);
    p.w = g.code_weights();
    p.dim = dim;
    // The limit on dim follows from the largest byte distance: 258 * 255^2 = 16776450 is below
    // 2^24 = 16777216, while 259 dimensions could reach 16841475.
    p.exact_int = g.int_rows && dim <= kExactIntDim && integral_bytes(q, dim, q8.data());
    if (p.exact_int) {
        p.q8 = q8.data();
    } else if (g.int_rows) {
        p.qf = q;  // the rows are their own codes
    } else {
        qf.resize(static_cast<size_t>(dim));
        // Puts the query on the scale of the codes without rounding or clamping: with lo = 10 and
        // step = 0.5, 12.25 becomes 4.5. A query outside the coded range thus keeps its true
        // offset.
        for (int32_t i = 0; i < dim; ++i)
            qf[static_cast<size_t>(i)] = (q[i] - g.lo[static_cast<size_t>(i)]) / g.step[static_cast<size_t>(i)];
        p.qf = qf.data();
    }

    // Every node scored on the way down enters the level-0 beam as an entry point, so that the
    // answer is the best of all the nodes scored.
    std::vector<Scored> eps{{p.to(g.entry), g.entry}};
    Scored at = eps[0];
    for (int32_t l = g.max_level; l > 0; --l) detail::greedy_step(g, p, l, at, &eps);
    detail::Visited& seen = detail::thread_visited(g.count);
    int64_t marked = 0;
    std::vector<Scored> found = detail::beam(g, p, 0, eps, width, seen, &marked);

    int64_t scored = 0;
    if (p.exact_int) {
        scored = marked;  // every node reached was scored exactly
    } else {
        // Code distances are approximate: the beam is rescored exactly, and only it counts.
        std::vector<int32_t> ids(found.size());
        for (size_t i = 0; i < found.size(); ++i) ids[i] = found[i].second;
        std::vector<float> exact(found.size());
        detail::ExactRows rows;
        rows.u8 = ix.vectors;
        rows.f32 = ix.float_rows();
        rows.dim = dim;
        rows.l2 = true;
        detail::exact_scores(rows, ids.data(), 0, static_cast<int64_t>(ids.size()), q,
                             exact.data());
        // The whole beam is rescored and sorted again before the cut to k, so a node the codes
        // ranked too low can still reach the answer.
        for (size_t i = 0; i < found.size(); ++i) found[i].first = exact[i];
        std::sort(found.begin(), found.end());
        scored = static_cast<int64_t>(found.size());
    }
    const size_t m = std::min(found.size(), static_cast<size_t>(k));
    r.ids.resize(m);
    for (size_t i = 0; i < m; ++i) r.ids[i] = found[i].second;
    if (scores) {
        scores->resize(m);
        for (size_t i = 0; i < m; ++i) (*scores)[i] = found[i].first;
    }
    r.exact_count = static_cast<int32_t>(std::min<int64_t>(scored, std::numeric_limits<int32_t>::max()));
    r.exact_evaluated = scored;
    // Nodes without an exact score: of 1000 nodes with 64 rescored, 936 remain uncertified.
    r.uncertified = static_cast<int64_t>(g.count) - scored;
    r.scanned = g.count;
    // Holds the k-th distance only when k nodes were found; a shorter answer reports 0.0.
    r.kth_score = m == static_cast<size_t>(k) ? found[m - 1].first : 0.0;
    r.latency_ms = ostrel_common::ms_since(t0);
    return r;
}

bool ProximityGraph::built() const { return impl_->dim > 0; }
int32_t ProximityGraph::count() const { return impl_->count; }
int32_t ProximityGraph::M() const { return impl_->M; }
int32_t ProximityGraph::ef_construction() const { return impl_->ef_construction; }
int32_t ProximityGraph::max_level() const { return impl_->max_level; }
double ProximityGraph::build_seconds() const { return impl_->seconds; }

// Lists level 0 only; a node number out of range gives an empty vector.
std::vector<int32_t> ProximityGraph::neighbours(int32_t i) const {
    const Impl& g = *impl_;
    if (i < 0 || i >= g.count) return {};
    const int32_t* lst = g.list(i, 0);
    return std::vector<int32_t>(lst + 1, lst + 1 + lst[0]);
}

int64_t ProximityGraph::nbytes() const {
    const Impl& g = *impl_;
    return static_cast<int64_t>(g.level.size() + 4 * g.links0.size() + 8 * g.upper_at.size() +
                                4 * g.upper.size() + g.codes.size() +
                                4 * (g.lo.size() + g.step.size() + g.weight.size() + g.unit.size()));
}

// ------------------------------------------------------------------ many queries

QueryAnswers search_graph_queries(const TavrinaL2& ix, const ProximityGraph& graph,
                                  const float* queries, int64_t nq, int32_t k, int32_t ef,
                                  int32_t threads) {
    if (k < 1) throw std::invalid_argument("search: k must be at least 1");
    if (ef < 1) throw std::invalid_argument("search: ef must be at least 1");
    const int32_t dim = ix.cfg.dim;
    check_queries(queries, nq, dim);
    QueryAnswers out;
    out.nq = nq;
    out.k = k;
    const size_t cells = static_cast<size_t>(nq) * static_cast<size_t>(k);
    // Queries with fewer than k answers keep -1 and infinity in their remaining cells.
    out.ids.assign(cells, -1);
    out.scores.assign(cells, std::numeric_limits<float>::infinity());
    out.certificates.resize(static_cast<size_t>(nq));
    // Each call writes only row i and certificate i of arrays sized beforehand, so queries can run
    // on several threads without a lock.
    const auto one = [&](int64_t i) {
        std::vector<float> s;
        const SearchResult r = graph.search(ix, queries + i * dim, k, ef, &s);
        const size_t row = static_cast<size_t>(i) * static_cast<size_t>(k);
        for (size_t j = 0; j < r.ids.size(); ++j) {
            out.ids[row + j] = r.ids[j];
            out.scores[row + j] = s[j];
        }
        Certificate& c = out.certificates[static_cast<size_t>(i)];
        c.k = k;
        c.kth_score = r.kth_score;
        c.exact_count = r.exact_evaluated;
        c.uncertified = r.uncertified;
        c.scanned = r.scanned;
        c.latency_ms = r.latency_ms;
    };
    // threads = 0 also takes this path for a single query; with more queries it means
    // max_threads().
    if (nq == 1 && threads <= 1) {
        one(0);  // a single query on the calling thread
        return out;
    }
    const int team = threads > 0 ? threads : detail::max_threads();
    constexpr int64_t kBlock = 256;  // queries between two chances to take an interrupt
    detail::run_in_blocks(nq, kBlock, team, 4, one);
    return out;
}

}  // namespace ostrel_tavrina
