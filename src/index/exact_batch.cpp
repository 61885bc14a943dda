// Exhaustive exact search and batched staged search.
#include <algorithm>
#include <utility>
#include <vector>

#include "common/clock.hpp"
#include "common/omp_exception.hpp"
#include "index/search_internal.hpp"
#include "ostrel_tavrina/tavrina.hpp"

namespace ostrel_tavrina {

// Passes an empty vector that the overload below leaves unnamed and ignores, so both forms score
// every row exactly and rank the full list, with no bound to exclude anything.
SearchResult TavrinaL2::search_exact(const float* q) const { return search_exact(q, {}); }

SearchResult TavrinaL2::search_exact(const float* q, const std::vector<float>&) const {
    SearchResult r;
    if (!built) return r;
    const int64_t t0 = ostrel_common::now_ns();
    const int64_t n = count;
    r.scanned = n;
    // Without rows there is nothing to score: the result still reports scanned = n but has no ids.
    if (has_rows()) {
        std::vector<float> scores(static_cast<size_t>(n));
        detail::exact_scores_parallel(*this, nullptr, n, q, scores.data());
        std::vector<std::pair<float, int32_t>> list(static_cast<size_t>(n));
        for (int64_t i = 0; i < n; ++i) list[i] = {scores[i], static_cast<int32_t>(i)};
        r.exact_count = static_cast<int32_t>(n);
        detail::rank_exact(cfg.metric == 1, list, cfg.k);
        r.ids.reserve(list.size());
        for (const auto& e : list) r.ids.push_back(e.second);
    }
    r.latency_ms = ostrel_common::ms_since(t0);
    return r;
}

std::vector<int> TavrinaL2::search_batch(const float* queries, int32_t nq, int32_t width) const {
    std::vector<int> out;
    if (!built || nq <= 0 || width <= 0) return out;
    const size_t w = static_cast<size_t>(width);
    out.assign(static_cast<size_t>(nq) * w, 0);
    const int64_t dim = cfg.dim;
    // An exception must not leave an OpenMP region, so each search runs inside errors.run and
    // rethrow() reports a failure once the loop has ended.
    ostrel_common::OmpExceptionCapture errors;
    // Query costs differ (survivor counts, early stopping): one query per task. Each search's
    // own parallel regions run nested, with whatever team the runtime grants them.
#pragma omp parallel for schedule(dynamic, 1)
    for (int32_t i = 0; i < nq; ++i) {
        errors.run([&] {
            const SearchResult r = search(queries + i * dim);
            int* row = out.data() + static_cast<size_t>(i) * w;
            // width only cuts or pads what search returns; it does not ask for more results. With
            // width 5 and 3 ids, the row is those ids followed by -1, -1.
            const size_t m = std::min(r.ids.size(), w);
            std::copy(r.ids.begin(), r.ids.begin() + m, row);
            std::fill(row + m, row + w, -1);
        });
    }
    errors.rethrow();
    return out;
}

}  // namespace ostrel_tavrina
