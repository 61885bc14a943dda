// Proximity graph, build side: levels, insertion in batches, the neighbour heuristic, adds and
// the repair after removals.
#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "common/clock.hpp"
#include "common/omp_exception.hpp"
#include "index/graph_impl.hpp"
#include "index/parallel.hpp"

namespace ostrel_tavrina {

using detail::Scored;

namespace {

constexpr int32_t kMaxLevel = 30;
constexpr int32_t kMaxDim = 32768;  // integer distances of bytes stay below 2^31
// Largest batch of insertions; a batch is also at most 1/40 of the graph it searches.
constexpr int64_t kMaxBatch = 1024;

uint64_t splitmix64(uint64_t x) {
    x += 0x9e3779b97f4a7c15ULL;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
}

// The level of the node with insertion number serial: P(level >= l) = M^-l.
uint8_t draw_level(int32_t seed, int64_t serial, int32_t M) {
    const uint64_t h = splitmix64(splitmix64(static_cast<uint64_t>(static_cast<uint32_t>(seed))) ^
                                  static_cast<uint64_t>(serial));
    const double u = (static_cast<double>(h >> 11) + 1.0) * 0x1.0p-53;  // (0, 1]
    const double l = std::floor(-std::log(u) / std::log(static_cast<double>(M)));
    return static_cast<uint8_t>(std::min<double>(l, kMaxLevel));
}

// Distances from node i to the nodes ids, sorted by (distance, node).
std::vector<Scored> scored_from(const ProximityGraph::Impl& g, const TavrinaL2& ix, int32_t i,
                                const std::vector<int32_t>& ids) {
    const detail::GraphPoint p = detail::node_point(g, ix, i);
    std::vector<Scored> out;
    out.reserve(ids.size());
    for (int32_t j : ids) out.emplace_back(p.to(j), j);
    std::sort(out.begin(), out.end());
    return out;
}

void write_list(int32_t* lst, const std::vector<int32_t>& ids) {
    lst[0] = static_cast<int32_t>(ids.size());
    std::copy(ids.begin(), ids.end(), lst + 1);
}

int team_of(int32_t threads) { return threads > 0 ? threads : detail::max_threads(); }

// Node i's links on its levels, from searches of the graph as it was before its batch [b, e)
// and from the other nodes of the batch (nodes of one batch do not see each other's links, so
// their distances are measured directly).
void link_new(ProximityGraph::Impl& g, const TavrinaL2& ix, int32_t i, int32_t b, int32_t e) {
    const detail::GraphPoint p = detail::node_point(g, ix, i);
    std::vector<Scored> mates;
    mates.reserve(static_cast<size_t>(e - b));
    for (int32_t j = b; j < e; ++j)
        if (j != i) mates.emplace_back(p.to(j), j);
    std::sort(mates.begin(), mates.end());
    const int32_t own = g.level[static_cast<size_t>(i)];
    std::vector<Scored> eps;
    if (g.entry >= 0) {
        Scored at{p.to(g.entry), g.entry};
        for (int32_t l = g.max_level; l > own; --l) detail::greedy_step(g, p, l, at, nullptr);
        eps.push_back(at);
    }
    for (int32_t l = own; l >= 0; --l) {
        std::vector<Scored> found;
        if (l <= g.max_level && !eps.empty()) {
            detail::Visited& seen = detail::thread_visited(g.count);
            found = detail::beam(g, p, l, eps, g.ef_construction, seen, nullptr);
            eps = found;
        }
        int32_t taken = 0;
        for (const Scored& m : mates) {
            if (taken >= g.ef_construction) break;
            if (g.level[static_cast<size_t>(m.second)] < l) continue;
            found.push_back(m);
            ++taken;
        }
        std::sort(found.begin(), found.end());
        write_list(g.list(i, l), detail::select_neighbours(g, ix, found, g.M));
    }
}

// The reverse links of the nodes [b, e) on level l, written into the lists of the nodes they
// chose: appended in node order while there is room, else the heuristic picks among all.
void link_back(ProximityGraph::Impl& g, const TavrinaL2& ix, int32_t b, int32_t e, int32_t l,
               int team) {
    std::vector<std::pair<int32_t, int32_t>> pairs;  // (chosen node, new node)
    for (int32_t i = b; i < e; ++i) {
        if (g.level[static_cast<size_t>(i)] < l) continue;
        const int32_t* lst = g.list(i, l);
        for (int32_t j = 1; j <= lst[0]; ++j) pairs.emplace_back(lst[j], i);
    }
    std::sort(pairs.begin(), pairs.end());
    std::vector<size_t> starts;
    for (size_t a = 0; a < pairs.size(); ++a)
        if (a == 0 || pairs[a].first != pairs[a - 1].first) starts.push_back(a);
    starts.push_back(pairs.size());
    const int64_t groups = static_cast<int64_t>(starts.size()) - 1;
    const int32_t cap = g.capacity(l);
    ostrel_common::OmpExceptionCapture errors;
#pragma omp parallel for schedule(dynamic, 16) num_threads(team) if (groups >= 512)
    for (int64_t s = 0; s < groups; ++s)
        errors.run([&] {
            const int32_t j = pairs[starts[static_cast<size_t>(s)]].first;
            int32_t* lst = g.list(j, l);
            std::vector<int32_t> ids(lst + 1, lst + 1 + lst[0]);
            const size_t had = ids.size();
            for (size_t a = starts[static_cast<size_t>(s)]; a < starts[static_cast<size_t>(s) + 1]; ++a)
                if (std::find(ids.begin(), ids.begin() + static_cast<std::ptrdiff_t>(had),
                              pairs[a].second) == ids.begin() + static_cast<std::ptrdiff_t>(had))
                    ids.push_back(pairs[a].second);  // a batch-mate may have listed it already
            if (static_cast<int32_t>(ids.size()) <= cap) {
                write_list(lst, ids);
            } else {
                write_list(lst, detail::select_neighbours(g, ix, scored_from(g, ix, j, ids), cap));
            }
        });
    errors.rethrow();
}

// Inserts nodes [first, n) (levels drawn, storage grown) in batches: each batch searches the
// graph as it was before it, so the result does not depend on the team. With interruptible, a
// pending interrupt is taken between batches (the graph is then half made: for builds only).
void insert(ProximityGraph::Impl& g, const TavrinaL2& ix, int32_t first, int32_t n, int team,
            bool interruptible) {
    int32_t b = first;
    while (b < n) {
        const int32_t size = static_cast<int32_t>(
            std::min<int64_t>(n - b, std::clamp<int64_t>(b / 40, 1, kMaxBatch)));
        const int32_t e = b + size;
        g.count = b;  // the graph the batch searches
        ostrel_common::OmpExceptionCapture errors;
#pragma omp parallel for schedule(dynamic, 1) num_threads(team) if (size >= 64)
        for (int32_t i = b; i < e; ++i) errors.run([&] { link_new(g, ix, i, b, e); });
        errors.rethrow();
        g.count = e;
        int32_t top = 0;
        for (int32_t i = b; i < e; ++i) top = std::max<int32_t>(top, g.level[static_cast<size_t>(i)]);
        for (int32_t l = top; l >= 0; --l) link_back(g, ix, b, e, l, team);
        for (int32_t i = b; i < e; ++i)
            if (g.level[static_cast<size_t>(i)] > g.max_level) {
                g.max_level = g.level[static_cast<size_t>(i)];
                g.entry = i;
            }
        b = e;
        if (interruptible) detail::interrupt_point();
    }
    g.count = n;
}

// Levels and storage for the vectors [g.count, n) of the index, then their insertion.
void append_nodes(ProximityGraph::Impl& g, const TavrinaL2& ix, int32_t n, int team,
                  bool interruptible) {
    const int32_t first = g.count;
    g.level.resize(static_cast<size_t>(n));
    for (int32_t i = first; i < n; ++i)
        g.level[static_cast<size_t>(i)] = draw_level(g.seed, g.inserted + (i - first), g.M);
    g.inserted += n - first;
    g.grow(n);
    if (!g.int_rows) g.encode(ix.float_rows(), first, n);
    insert(g, ix, first, n, team, interruptible);
}

}  // namespace

namespace detail {

std::vector<int32_t> select_neighbours(const ProximityGraph::Impl& g, const TavrinaL2& ix,
                                       const std::vector<Scored>& sorted, int32_t m) {
    std::vector<int32_t> kept;
    if (static_cast<int32_t>(sorted.size()) <= m) {
        for (const Scored& s : sorted) kept.push_back(s.second);
        return kept;
    }
    for (const Scored& s : sorted) {
        if (static_cast<int32_t>(kept.size()) >= m) break;
        const GraphPoint p = node_point(g, ix, s.second);
        bool good = true;
        for (int32_t k : kept)
            if (p.to(k) < s.first) {
                good = false;
                break;
            }
        if (good) kept.push_back(s.second);
    }
    return kept;
}

}  // namespace detail

void ProximityGraph::build(const TavrinaL2& ix, const GraphConfig& gc) {
    if (!ix.built || !ix.has_rows())
        throw std::invalid_argument("ProximityGraph: the index must be built and hold its rows");
    if (ix.cfg.metric != 1)
        throw std::invalid_argument("ProximityGraph: only the squared L2 metric is supported");
    if (gc.M < 2 || gc.M > 256)
        throw std::invalid_argument("ProximityGraph: M must be in [2, 256], not " + std::to_string(gc.M));
    if (gc.ef_construction < 1)
        throw std::invalid_argument("ProximityGraph: ef_construction must be at least 1, not " +
                                    std::to_string(gc.ef_construction));
    if (ix.cfg.dim > kMaxDim)
        throw std::invalid_argument("ProximityGraph: dim must be at most " + std::to_string(kMaxDim));
    if (ix.float_rows() == nullptr && ix.vectors_f32)
        throw std::invalid_argument("ProximityGraph: an index of build_float32 is not supported");
    const int64_t t0 = ostrel_common::now_ns();
    auto next = std::make_unique<Impl>();
    Impl& g = *next;
    g.dim = ix.cfg.dim;
    g.M = gc.M;
    g.M0 = 2 * gc.M;
    g.ef_construction = gc.ef_construction;
    g.seed = gc.seed;
    g.int_rows = ix.float_rows() == nullptr;
    g.unit.assign(static_cast<size_t>(g.dim), 1.0f);
    if (!g.int_rows) {
        // Per-dimension ranges of the rows: codes of 256 steps across each.
        const float* rows = ix.float_rows();
        const size_t d = static_cast<size_t>(g.dim);
        g.lo.assign(d, std::numeric_limits<float>::infinity());
        std::vector<float> hi(d, -std::numeric_limits<float>::infinity());
        for (size_t i = 0; i < static_cast<size_t>(ix.count); ++i)
            for (size_t j = 0; j < d; ++j) {
                g.lo[j] = std::min(g.lo[j], rows[i * d + j]);
                hi[j] = std::max(hi[j], rows[i * d + j]);
            }
        g.step.resize(d);
        g.weight.resize(d);
        for (size_t j = 0; j < d; ++j) {
            const float s = (hi[j] - g.lo[j]) / 255.0f;
            g.step[j] = s > 0.0f && std::isfinite(s) ? s : 1.0f;
            g.weight[j] = g.step[j] * g.step[j];
        }
    }
    append_nodes(g, ix, ix.count, team_of(gc.threads), true);  // a new graph: may be dropped
    g.seconds = ostrel_common::ms_since(t0) / 1e3;
    impl_ = std::move(next);
}

void ProximityGraph::add_vectors(const TavrinaL2& ix, int32_t first) {
    Impl& g = *impl_;
    if (!built() || g.count != first || ix.count < first || ix.cfg.dim != g.dim ||
        g.int_rows != (ix.float_rows() == nullptr))
        throw std::invalid_argument("ProximityGraph: the graph does not match the index");
    const int64_t t0 = ostrel_common::now_ns();
    append_nodes(g, ix, ix.count, team_of(0), false);  // must finish: the index has the rows
    g.seconds = ostrel_common::ms_since(t0) / 1e3;
}

void ProximityGraph::keep_vectors(const TavrinaL2& ix, const int32_t* keep, int32_t n) {
    const Impl& old = *impl_;
    if (!built() || n != ix.count || n > old.count || ix.cfg.dim != old.dim)
        throw std::invalid_argument("ProximityGraph: the graph does not match the index");
    std::vector<int32_t> at(static_cast<size_t>(old.count), -1);  // new position of each node
    for (int32_t i = 0; i < n; ++i) {
        if (keep[i] < 0 || keep[i] >= old.count || (i > 0 && keep[i] <= keep[i - 1]))
            throw std::invalid_argument("ProximityGraph: kept nodes out of order or range");
        at[static_cast<size_t>(keep[i])] = i;
    }
    auto next = std::make_unique<Impl>(old.settings());
    Impl& g = *next;
    g.level.resize(static_cast<size_t>(n));
    const size_t d = static_cast<size_t>(g.dim);
    if (!g.int_rows) g.codes.resize(static_cast<size_t>(n) * d);
    for (int32_t i = 0; i < n; ++i) {
        g.level[static_cast<size_t>(i)] = old.level[static_cast<size_t>(keep[i])];
        if (!g.int_rows)
            std::copy_n(&old.codes[static_cast<size_t>(keep[i]) * d], d, &g.codes[static_cast<size_t>(i) * d]);
    }
    g.grow(n);
    g.count = n;
    // A node that lost neighbours takes the kept ones and those of the removed neighbours as
    // candidates, and keeps the best by the heuristic; the others only take their new numbers.
    ostrel_common::OmpExceptionCapture errors;
#pragma omp parallel for schedule(dynamic, 64) num_threads(team_of(0)) if (n > 1024)
    for (int32_t i = 0; i < n; ++i)
        errors.run([&] {
            const int32_t o = keep[i];
            for (int32_t l = 0; l <= old.level[static_cast<size_t>(o)]; ++l) {
                const int32_t* lst = old.list(o, l);
                std::vector<int32_t> ids;
                bool lost = false;
                for (int32_t j = 1; j <= lst[0]; ++j) {
                    const int32_t v = lst[j];
                    if (at[static_cast<size_t>(v)] >= 0) {
                        ids.push_back(at[static_cast<size_t>(v)]);
                        continue;
                    }
                    lost = true;
                    const int32_t* two = old.list(v, l);
                    for (int32_t t = 1; t <= two[0]; ++t) {
                        const int32_t w = at[static_cast<size_t>(two[t])];
                        if (w >= 0 && w != i) ids.push_back(w);
                    }
                }
                if (lost) {
                    std::sort(ids.begin(), ids.end());
                    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
                    ids = detail::select_neighbours(g, ix, scored_from(g, ix, i, ids), g.capacity(l));
                }
                write_list(g.list(i, l), ids);
            }
        });
    errors.rethrow();
    // The entry point, or the first node of the highest level when it was removed.
    if (old.entry >= 0 && at[static_cast<size_t>(old.entry)] >= 0) {
        g.entry = at[static_cast<size_t>(old.entry)];
        g.max_level = old.max_level;
    } else {
        for (int32_t i = 0; i < n; ++i)
            if (g.level[static_cast<size_t>(i)] > g.max_level) {
                g.max_level = g.level[static_cast<size_t>(i)];
                g.entry = i;
            }
    }
    impl_ = std::move(next);
}

}  // namespace ostrel_tavrina
