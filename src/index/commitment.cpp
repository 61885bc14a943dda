// Search with commitment: the staged search plus a reproducible sample of the vectors the
// stage-1 bound excludes against the threshold.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "common/clock.hpp"
#include "index/kernels.hpp"
#include "index/parallel.hpp"
#include "index/search_internal.hpp"
#include "ostrel_tavrina/tavrina.hpp"

namespace ostrel_tavrina {
namespace {

// Boost's hash_combine step in 32-bit arithmetic.
uint32_t hash_combine(uint32_t h, uint32_t v) {
    return h ^ (v + 0x9e3779b9u + (h << 6) + (h >> 2));
}

}  // namespace

CommitmentResult TavrinaL2::search_with_commitment(const float* q, int64_t threshold_rank,
                                                   int64_t max_samples) const {
    CommitmentResult c;
    if (!built) return c;
    const int64_t t0 = ostrel_common::now_ns();
    const SearchResult r = search(q);
    c.ids = r.ids;
    c.scanned = r.scanned;
    c.bound_violations = r.bound_violations;
    c.latency_ms = r.latency_ms;

    const int64_t rank = threshold_rank > 0 ? std::min<int64_t>(cfg.k, threshold_rank) : cfg.k;
    const int64_t s = std::max<int64_t>(max_samples, 0);
    // Without the result at that rank, or without vectors to score it, there is no threshold.
    if (rank < 1 || static_cast<int64_t>(r.ids.size()) < rank || !has_rows()) return c;
    c.threshold = exact_score(r.ids[rank - 1], q);
    const float threshold = c.threshold;

    const detail::PreparedQuery pq = detail::prepare_query(*this, q, nullptr);
    detail::StageTerms t1;
    detail::stage_terms(*this, pq, 1, t1);
    uint32_t h = static_cast<uint32_t>(cfg.seed);
    for (int32_t i = 0; i < std::min(cfg.dim, 16); ++i) {
        uint32_t bits;
        std::memcpy(&bits, &pq.v[i], sizeof bits);
        h = hash_combine(h, bits);
    }
    std::mt19937 gen(h);

    // Stage-1 bounds of every vector (the same values ub_raw gives), computed once for both
    // passes; under L2 the key is the lower bound norms^2 + qn2 - 2 ub.
    const int64_t n = count;
    const bool l2 = cfg.metric == 1;
    std::unique_ptr<float[]> keys(new float[static_cast<size_t>(n)]);
    std::unique_ptr<float[]> ubs(new float[static_cast<size_t>(n)]);
    detail::scan_stage_all(*this, t1, 1, keys.get(), ubs.get());
    // The exclusion test and its margin. The passes run in ascending id order on this thread:
    // the sample depends on the order of the generator's draws.
    const auto excluded = [&](int64_t i, float* margin) {
        if (l2) {
            *margin = keys[i] - threshold;
            return threshold < keys[i];
        }
        *margin = threshold - ubs[i];
        return ubs[i] < threshold;
    };

    c.samples.reserve(static_cast<size_t>(std::min<int64_t>(s, 4096)));
    const float tolerance = (std::fabs(threshold) + 1.0f) * 0.01f;
    for (int64_t i = 0; i < n; ++i) {
        float margin;
        if (!excluded(i, &margin)) continue;
        ++c.excluded_count;
        const int64_t held = static_cast<int64_t>(c.samples.size());
        if (held < s && (margin < tolerance || held <= 3)) c.samples.push_back({i, ubs[i], true});
    }

    if (static_cast<int64_t>(c.samples.size()) < std::min(c.excluded_count, s)) {
        // Reservoir sampling over all excluded vectors; it never holds more than they number.
        std::vector<AuditSample> reservoir;
        reservoir.reserve(static_cast<size_t>(std::min(s, c.excluded_count)));
        int64_t seen = 0;
        for (int64_t i = 0; i < n; ++i) {
            float margin;
            if (!excluded(i, &margin)) continue;
            ++seen;
            if (static_cast<int64_t>(reservoir.size()) < s) {
                reservoir.push_back({i, ubs[i], true});
            } else {
                const uint64_t x = gen();
                if (x % static_cast<uint64_t>(seen) < static_cast<uint64_t>(s)) {
                    AuditSample& slot = reservoir[x % static_cast<uint64_t>(s)];
                    slot.doc_id = i;
                    slot.upper_bound = ubs[i];
                }
            }
        }
        for (const AuditSample& e : reservoir) {
            if (static_cast<int64_t>(c.samples.size()) >= s) break;
            c.samples.push_back(e);
        }
    }
    c.latency_ms = ostrel_common::ms_since(t0);
    return c;
}

}  // namespace ostrel_tavrina
