#include "index/select.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "index/internal.hpp"
#include "index/parallel.hpp"

namespace ostrel_tavrina::detail {
namespace {

// Below this many candidates nth_element beats the fixed cost of the histograms.
constexpr int64_t kRadixMin = 16384;
// Histogram buckets of the large-input selection: the top 16 order bits.
constexpr uint32_t kBuckets = 1u << 16;

// The first bucket at which the running count reaches `rank` (1-based); *below gets the count
// of all earlier buckets. Blocks of 256 buckets are skipped by their sums.
uint32_t bucket_of_rank(const std::vector<uint32_t>& hist, int64_t rank, int64_t* below) {
    const uint32_t size = static_cast<uint32_t>(hist.size());
    int64_t cum = 0;
    uint32_t b = 0;
    for (; b + 256 <= size; b += 256) {
        int64_t block = 0;
        for (uint32_t j = 0; j < 256; ++j) block += hist[b + j];
        if (cum + block >= rank) break;
        cum += block;
    }
    for (; b < size; ++b) {
        if (cum + hist[b] >= rank) {
            *below = cum;
            return b;
        }
        cum += hist[b];
    }
    *below = cum;
    return size - 1;
}

}  // namespace

void select_smallest_nth(const float* keys, int64_t n, int64_t keep, std::vector<int32_t>& out) {
    out.clear();
    if (keep <= 0 || n <= 0) return;
    if (keep >= n) {
        out.resize(static_cast<size_t>(n));
        for (int64_t i = 0; i < n; ++i) out[i] = static_cast<int32_t>(i);
        return;
    }
    // (order bits, position) packed so that integer order is the candidate order.
    std::vector<uint64_t> packed(static_cast<size_t>(n));
    for (int64_t i = 0; i < n; ++i)
        packed[i] = (static_cast<uint64_t>(order_bits(keys[i])) << 32) | static_cast<uint32_t>(i);
    std::nth_element(packed.begin(), packed.begin() + keep, packed.end());
    out.resize(static_cast<size_t>(keep));
    for (int64_t i = 0; i < keep; ++i) out[i] = static_cast<int32_t>(packed[i] & 0xffffffffu);
    std::sort(out.begin(), out.end());
}

void select_smallest(const float* keys, int64_t n, int64_t keep, std::vector<int32_t>& out) {
    if (keep <= 0 || keep >= n || n < kRadixMin) {
        select_smallest_nth(keys, n, keep, out);
        return;
    }
    // A histogram of the top 16 of the keys' order bits (1/128 of a binade per bucket): every
    // key below the bucket holding the keep-th smallest is kept, and that bucket's keys, few,
    // go through nth_element on (order bits, position). Threads take contiguous blocks and
    // keep their own histograms, so their kept positions come out in block order.
    const int slots = max_threads();
    std::vector<std::vector<uint32_t>> local(static_cast<size_t>(slots));
    int team = 1;
#pragma omp parallel if (n >= kParallelBounds)
    {
        const int t = thread_num();
        if (t == 0) team = num_threads();
        std::vector<uint32_t> h(kBuckets, 0);
        const Block blk = my_block(n);
        for (int64_t i = blk.begin; i < blk.end; ++i) ++h[order_bits(keys[i]) >> 16];
        local[t].swap(h);
    }
    std::vector<uint32_t> hist(kBuckets, 0);
    for (int t = 0; t < team; ++t)
        for (uint32_t b = 0; b < kBuckets; ++b) hist[b] += local[t][b];
    int64_t below = 0;
    const uint32_t cut = bucket_of_rank(hist, keep, &below);

    // Thread t writes its kept positions from base t = (kept before it) + t: one spare slot per
    // thread absorbs the store that the branch-free loop makes after its last kept position.
    std::vector<int64_t> first(static_cast<size_t>(team) + 1, 0);
    for (int t = 0; t < team; ++t) {
        int64_t c = 0;
        for (uint32_t b = 0; b < cut; ++b) c += local[t][b];
        first[t + 1] = first[t] + c;
    }
    out.resize(static_cast<size_t>(below + team));
    std::vector<std::vector<uint64_t>> edges(static_cast<size_t>(team));
#pragma omp parallel if (n >= kParallelBounds)
    {
        for (int t = thread_num(); t < team; t += num_threads()) {
            const Block blk = static_block(n, team, t);
            int32_t* dst = out.data() + first[t] + t;
            std::vector<uint64_t>& edge = edges[t];
            edge.reserve(local[t][cut]);
            int64_t kept = 0;
            for (int64_t i = blk.begin; i < blk.end; ++i) {
                const uint32_t u = order_bits(keys[i]);
                const uint32_t b = u >> 16;
                dst[kept] = static_cast<int32_t>(i);
                kept += b < cut;
                if (b == cut)
                    edge.push_back((static_cast<uint64_t>(u) << 32) | static_cast<uint32_t>(i));
            }
        }
    }
    for (int t = 1; t < team; ++t)
        std::memmove(out.data() + first[t], out.data() + first[t] + t,
                     static_cast<size_t>(first[t + 1] - first[t]) * sizeof(int32_t));
    out.resize(static_cast<size_t>(below));

    std::vector<uint64_t> edge;
    edge.reserve(hist[cut]);
    for (const auto& e : edges) edge.insert(edge.end(), e.begin(), e.end());
    const int64_t need = keep - below;
    std::nth_element(edge.begin(), edge.begin() + need, edge.end());
    std::vector<int32_t> taken(static_cast<size_t>(need));
    for (int64_t j = 0; j < need; ++j) taken[j] = static_cast<int32_t>(edge[j] & 0xffffffffu);
    std::sort(taken.begin(), taken.end());
    out.insert(out.end(), taken.begin(), taken.end());
    std::inplace_merge(out.begin(), out.begin() + below, out.end());
}

}  // namespace ostrel_tavrina::detail
