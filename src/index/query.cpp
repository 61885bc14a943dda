// The query side for callers that search many queries: checks, the batch loop, certificates.
#include "ostrel_tavrina/query.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

#include "common/clock.hpp"
#include "common/interrupt.hpp"
#include "common/omp_exception.hpp"
#include "index/internal.hpp"
#include "index/kernels.hpp"
#include "index/parallel.hpp"
#include "index/search_internal.hpp"

#ifdef _OPENMP
#include <omp.h>
#endif

namespace ostrel_tavrina {
namespace {

[[noreturn]] void refuse(const std::string& field, const std::string& rule, const std::string& got) {
    throw std::invalid_argument("Config: " + field + " must be " + rule + ", not " + got);
}

void check_int(const char* field, int64_t v, int64_t lo, int64_t hi) {
    if (v < lo || v > hi)
        refuse(field, "in [" + std::to_string(lo) + ", " + std::to_string(hi) + "]",
               std::to_string(v));
}

void check_fraction(const char* field, double v) {
    if (!(v >= 0.0 && v <= 1.0)) refuse(field, "in [0, 1]", std::to_string(v));
}

// The calling thread's team size for the parallel regions it starts, set for one scope.
class ThreadsScope {
  public:
    explicit ThreadsScope(int threads) {
#ifdef _OPENMP
        saved_ = omp_get_max_threads();
        if (threads > 0) omp_set_num_threads(threads);
#else
        (void)threads;
#endif
    }
    ~ThreadsScope() {
#ifdef _OPENMP
        omp_set_num_threads(saved_);
#endif
    }
    ThreadsScope(const ThreadsScope&) = delete;
    ThreadsScope& operator=(const ThreadsScope&) = delete;

  private:
    int saved_ = 1;
};

Certificate certificate_of(const SearchResult& r, int64_t count, int32_t k, int32_t groups_visited) {
    Certificate c;
    c.k = k;
    c.kth_score = r.kth_score;
    c.exact_count = r.exact_evaluated;
    c.excluded_count = r.excluded_count;
    c.uncertified = r.uncertified;
    c.bound_violations = r.bound_violations;
    c.scanned = r.scanned > 0 ? count : 0;  // a partitioned search reads fewer codes
    c.stage1_count = r.stage1_count;
    c.stage2_count = r.stage2_count;
    c.groups_visited = groups_visited;
    c.latency_ms = r.latency_ms;
    return c;
}

// Queries per block of a batch; a pending interrupt is taken between blocks.
constexpr int64_t kQueryBlock = 64;
// Queries whose certified passes take their steps together (see search_queries). A larger
// group rearranges each step's codes once for more queries; a batch is cut into groups of at
// most kMaxGroup so that every thread gets one when there are enough queries. Searches through
// the partitioned layer take kLayerGroup queries per group.
constexpr int64_t kMinGroup = 64, kMaxGroup = 1024, kLayerGroup = 64;

int64_t group_size(int64_t nq, int threads) {
    return std::clamp<int64_t>((nq + threads - 1) / std::max(threads, 1), kMinGroup, kMaxGroup);
}

// Row i of the answers from a search's result r and its scores s.
void fill_row(QueryAnswers& out, int64_t i, const SearchResult& r, const std::vector<float>& s,
              int64_t count, int32_t groups) {
    const int32_t k = out.k;
    const size_t row = static_cast<size_t>(i) * static_cast<size_t>(k);
    const size_t m = std::min(r.ids.size(), static_cast<size_t>(k));
    for (size_t j = 0; j < m; ++j) {
        out.ids[row + j] = r.ids[j];
        out.scores[row + j] = j < s.size() ? s[j] : std::numeric_limits<float>::quiet_NaN();
    }
    out.certificates[static_cast<size_t>(i)] = certificate_of(r, count, k, groups);
}

// Pending interrupts during a batch's group passes, which may run for a second or more: when
// the batch runs on the calling thread alone, it takes them between steps, after every
// kPollWork vector tests (tens of milliseconds: taking one takes the interpreter's lock), at
// points that depend only on the batch, so that a run is repeatable. On a team of threads the
// checks stay between blocks of queries.
class BatchInterrupt {
  public:
    // Counts `tests` vector tests done; throws what a pending interrupt throws.
    void poll(int64_t tests) {
        if (detail::num_threads() != 1) return;
        done_ += tests;
        if (done_ < next_) return;
        next_ = done_ + kPollWork;
        ostrel_common::check_interrupt();
    }

  private:
    static constexpr int64_t kPollWork = int64_t{1} << 26;
    int64_t done_ = 0, next_ = kPollWork;
};

// Every step of the passes' int8 code scans, taken together: the step's whole blocks of sixteen
// vectors are rearranged once (codes widened to int16) and tested for every query by
// group_pass; the last vectors of the index (fewer than sixteen) by each pass's own code pass,
// against the same threshold, so that each pass sees the step exactly as its own scan would.
// Every query tests the step before any rescores: the rows a rescoring reads do not push the
// step's codes out of cache while other queries still test them.
void group_steps(const TavrinaL2& ix, std::vector<detail::CertifiedPass>& passes,
                 BatchInterrupt& interrupt) {
    const int64_t n = ix.count;
    const int32_t m = ix.cfg.m1;
    const size_t nq = passes.size();
    std::vector<int16_t> blocked(static_cast<size_t>(detail::kPassChunk) * m);
    std::vector<const detail::CodePass*> terms(nq);
    std::vector<float> thresholds(nq);
    std::vector<std::vector<int32_t>> ids(nq, std::vector<int32_t>(detail::kPassChunk));
    std::vector<std::vector<float>> ubs(nq, std::vector<float>(detail::kPassChunk));
    std::vector<int32_t*> id_of(nq);
    std::vector<float*> ub_of(nq);
    std::vector<int64_t> counts(nq);
    for (size_t j = 0; j < nq; ++j) {
        terms[j] = &passes[j].pass_terms();
        id_of[j] = ids[j].data();
        ub_of[j] = ubs[j].data();
    }
    detail::PassScratch scratch;
    for (int64_t begin = 0, end; begin < n; begin = end) {
        end = detail::pass_chunk_end(begin, n);
        const int64_t blocks = (end - begin) / 16;  // steps start at multiples of 32
        const int64_t tail = begin + 16 * blocks;
        detail::block_codes(ix.codes1_i8.get(), m, begin, blocks, blocked.data());
        for (size_t j = 0; j < nq; ++j) thresholds[j] = passes[j].threshold();
        detail::group_pass(terms.data(), thresholds.data(), static_cast<int>(nq), blocked.data(),
                           begin, blocks, id_of.data(), ub_of.data(), counts.data());
        for (size_t j = 0; j < nq; ++j) {
            int64_t kept = counts[j];
            std::copy_n(id_of[j], kept, scratch.pass.data());
            std::copy_n(ub_of[j], kept, scratch.pubs.data());
            if (tail < end)
                kept += detail::code_pass(*terms[j], thresholds[j], tail, end,
                                          scratch.pass.data() + kept, scratch.pubs.data() + kept);
            passes[j].take(kept, scratch);
        }
        interrupt.poll((end - begin) * static_cast<int64_t>(nq));
    }
}

}  // namespace

namespace detail {

void interrupt_point() {
#ifdef _OPENMP
    if (omp_in_parallel()) return;
#endif
    ostrel_common::check_interrupt();
}

}  // namespace detail

void check_config(const Config& c) {
    check_int("dim", c.dim, 1, std::numeric_limits<int32_t>::max());
    check_int("basis_sample", c.basis_sample, 1, std::numeric_limits<int32_t>::max());
    check_int("metric", c.metric, 0, 2);
    check_int("float_codes", c.float_codes, 0, 1);
    check_int("learned_basis", c.learned_basis, 0, 1);
    check_int("m1", c.m1, 0, kMaxProjections);
    check_int("m2", c.m2, 0, kMaxProjections);
    check_int("k", c.k, 1, std::numeric_limits<int32_t>::max());
    check_fraction("stage1_keep_frac", c.stage1_keep_frac);
    check_fraction("stage2_keep_frac", c.stage2_keep_frac);
    check_int("stage1_keep_min", c.stage1_keep_min, 0, std::numeric_limits<int32_t>::max());
    check_int("stage2_keep_min", c.stage2_keep_min, 0, std::numeric_limits<int32_t>::max());
    check_int("stage2_keep_max", c.stage2_keep_max, 0, std::numeric_limits<int32_t>::max());
}

void check_queries(const float* queries, int64_t nq, int32_t dim) {
    const int64_t bad = detail::first_unusable_row(queries, nq, dim);
    if (bad >= 0)
        throw std::invalid_argument("query " + std::to_string(bad) +
                                    " holds NaN or inf, or its squared norm overflows float32");
}

QueryAnswers search_queries(const TavrinaL2& ix, const PartitionedLayer* layer,
                            const float* queries, int64_t nq, const QueryOptions& opt) {
    const int32_t k = opt.k;
    if (k < 1) throw std::invalid_argument("search: k must be at least 1");
    if (opt.mode == SearchMode::partitioned && layer == nullptr)
        throw std::invalid_argument("search: the index has no partitioned layer");
    if (opt.lists && nq != 1) throw std::invalid_argument("search: lists need a single query");
    const int32_t dim = ix.cfg.dim;
    check_queries(queries, nq, dim);

    QueryAnswers out;
    out.nq = nq;
    out.k = k;
    const size_t cells = static_cast<size_t>(nq) * static_cast<size_t>(k);
    out.ids.assign(cells, -1);
    const float pad = ix.cfg.metric == 1 ? std::numeric_limits<float>::infinity()
                                         : -std::numeric_limits<float>::infinity();
    out.scores.assign(cells, pad);
    out.certificates.resize(static_cast<size_t>(nq));

    // Query i into row i of the answers.
    const auto one = [&](int64_t i) {
        const float* q = queries + i * dim;
        std::vector<float> s;
        SearchResult r;
        int32_t groups = 0;
        switch (opt.mode) {
            case SearchMode::certified:
                r = ix.search_certified(q, k, opt.lists, &s);
                break;
            case SearchMode::staged:
                r = ix.search_staged(q, k, opt.lists, &s);
                break;
            case SearchMode::partitioned: {
                PartitionedResult pr = layer->search(q, k, opt.budget, &s, opt.lists);
                r = std::move(pr.result);
                groups = pr.groups_visited;
                break;
            }
        }
        fill_row(out, i, r, s, ix.count, groups);
        if (opt.lists) {
            out.lists = std::move(r);
            out.listed = true;
        }
    };

    if (nq == 1) {
        // One query: its own parallel regions, one thread unless asked for more.
        ThreadsScope team(opt.threads > 0 ? opt.threads : 1);
        one(0);
        return out;
    }
    const int threads = opt.threads > 0 ? opt.threads : detail::max_threads();
    // Certified searches of a batch share their code scans: a group of queries takes every
    // step of the pass together, so the step's codes and bounds are read from memory once for
    // the group and stay in cache while each query tests and rescores them. Each query's
    // answer and counts are those of its own search (the same steps, in the same order).
    const bool shared = (opt.mode == SearchMode::certified && ix.built && ix.has_rows()) ||
                        opt.mode == SearchMode::partitioned;
    BatchInterrupt interrupt;
    const auto layer_group = [&](int64_t first, int64_t last) {
        const int64_t t0 = ostrel_common::now_ns();
        std::vector<std::vector<float>> s;
        std::vector<PartitionedResult> rs =
            layer->search_group(queries + first * dim, last - first, k, opt.budget, &s);
        for (int64_t i = first; i < last; ++i) {
            PartitionedResult& pr = rs[static_cast<size_t>(i - first)];
            pr.result.latency_ms = ostrel_common::ms_since(t0) / static_cast<double>(last - first);
            fill_row(out, i, pr.result, s[static_cast<size_t>(i - first)], ix.count,
                     pr.groups_visited);
        }
    };
    const auto group = [&](int64_t first, int64_t last) {
        if (opt.mode == SearchMode::partitioned) return layer_group(first, last);
        const int64_t t0 = ostrel_common::now_ns();
        const int64_t n = ix.count;
        std::vector<detail::CertifiedPass> passes;
        passes.reserve(static_cast<size_t>(last - first));
        for (int64_t i = first; i < last; ++i) passes.emplace_back(ix, queries + i * dim, k, false);
        detail::PassScratch scratch;
        const bool blocked = std::all_of(passes.begin(), passes.end(),
                                         [](const detail::CertifiedPass& p) { return p.groupable(); });
        if (!blocked) {
            for (int64_t begin = 0, end; begin < n; begin = end) {
                end = detail::pass_chunk_end(begin, n);
                for (detail::CertifiedPass& p : passes) p.scan(begin, end, scratch);
            }
        } else {
            group_steps(ix, passes, interrupt);
        }
        for (int64_t i = first; i < last; ++i) {
            std::vector<float> s;
            SearchResult r = passes[static_cast<size_t>(i - first)].finish(false, &s);
            r.latency_ms = ostrel_common::ms_since(t0) / static_cast<double>(last - first);
            fill_row(out, i, r, s, ix.count, 0);
        }
    };
    if (!shared) {
        detail::run_in_blocks(nq, kQueryBlock, threads, 1, one);
        return out;
    }
    // Blocks of one group per thread.
    const int64_t gsize =
        opt.mode == SearchMode::partitioned ? kLayerGroup : group_size(nq, threads);
    detail::run_in_blocks((nq + gsize - 1) / gsize, threads, threads, 1, [&](int64_t g) {
        group(g * gsize, std::min(nq, (g + 1) * gsize));
    });
    return out;
}

}  // namespace ostrel_tavrina
