// Vector index benchmark: SIFT-like clustered uint8 vectors (128 dims, 1,000 Gaussian clusters,
// clipped to 0..255) under L2, and clustered float vectors through build_float32 under cosine
// (the stream engine's configuration), at n = 100,000 and 1,000,000 with 1,000 queries each.
// Prints build time, queries per second with 1 and 2 threads, recall@10 against search_exact
// (the exhaustive reference) computed in the same run, the certified fraction and memory per
// vector; search_batch against single searches; recall@10 and nDCG@10 through a ground-truth
// file written from search_exact and read back with read_bigann_groundtruth; then the stage-1
// scan rate against the bytes it reads and the measured memory-copy bandwidth.
//
// Usage: bench_index [max_n]   (default 1000000)
#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "index/kernels.hpp"
#include "index/search_internal.hpp"
#include "index/select.hpp"
#include "ostrel_tavrina/evaluation.hpp"
#include "ostrel_tavrina/tavrina.hpp"

using ostrel_tavrina::Config;
using ostrel_tavrina::SearchResult;
using ostrel_tavrina::TavrinaL2;
namespace detail = ostrel_tavrina::detail;

namespace {

constexpr int32_t kDim = 128;
constexpr int32_t kQueries = 1000;
constexpr int32_t kK = 10;

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Points of a mixture of `clusters` isotropic Gaussians, generated in parallel with one
// generator per chunk (deterministic for a given seed and size).
template <typename T, typename Make>
std::vector<T> mixture(int64_t n, uint32_t seed, Make make) {
    std::vector<T> out(static_cast<size_t>(n) * kDim);
    const int64_t chunk = 4096;
#pragma omp parallel for schedule(dynamic, 1)
    for (int64_t c = 0; c < (n + chunk - 1) / chunk; ++c) {
        std::mt19937 gen(seed * 7919u + static_cast<uint32_t>(c));
        for (int64_t i = c * chunk; i < std::min(n, (c + 1) * chunk); ++i)
            make(gen, out.data() + i * kDim);
    }
    return out;
}

struct Data {
    std::vector<uint8_t> u8;  // L2 set
    std::vector<float> u8_q;  // its queries (byte values as floats)
    std::vector<float> f32;   // cosine set
    std::vector<float> f32_q;
};

Data make_data(int64_t n) {
    std::mt19937 gen(2024);
    std::vector<float> centres(1000 * kDim), fcentres(1000 * kDim);
    std::uniform_real_distribution<float> u(0.0f, 255.0f), fu(-0.7f, 0.7f);
    for (float& c : centres) c = u(gen);
    for (float& c : fcentres) c = fu(gen);
    const auto u8_point = [&](std::mt19937& g, auto* row) {
        std::normal_distribution<float> noise(0.0f, 18.0f);
        const int c = static_cast<int>(g() % 1000);
        for (int j = 0; j < kDim; ++j) {
            const float v = std::round(centres[c * kDim + j] + noise(g));
            row[j] = static_cast<std::remove_pointer_t<decltype(row)>>(std::clamp(v, 0.0f, 255.0f));
        }
    };
    const auto f32_point = [&](std::mt19937& g, float* row) {
        std::normal_distribution<float> noise(0.0f, 0.12f);
        const int c = static_cast<int>(g() % 1000);
        for (int j = 0; j < kDim; ++j)
            row[j] = std::clamp(fcentres[c * kDim + j] + noise(g), -1.0f, 1.0f);
    };
    Data d;
    d.u8 = mixture<uint8_t>(n, 1, u8_point);
    d.u8_q = mixture<float>(kQueries, 2, u8_point);
    d.f32 = mixture<float>(n, 3, f32_point);
    d.f32_q = mixture<float>(kQueries, 4, f32_point);
    return d;
}

// The exhaustive reference: search_exact for every query (each call scores all n vectors on
// the OpenMP team). Returns the ids and their exact scores; *qps gets the rate.
std::vector<std::vector<int>> exact_truth(const TavrinaL2& ix, const std::vector<float>& queries,
                                          std::vector<std::vector<float>>* scores, double* qps) {
    std::vector<std::vector<int>> truth(kQueries);
    scores->assign(kQueries, {});
    const auto t0 = std::chrono::steady_clock::now();
    for (int32_t qi = 0; qi < kQueries; ++qi)
        truth[qi] = ix.search_exact(queries.data() + qi * kDim).ids;
    *qps = kQueries / seconds_since(t0);
    for (int32_t qi = 0; qi < kQueries; ++qi)
        for (int id : truth[qi])
            (*scores)[qi].push_back(ix.exact_score(id, queries.data() + qi * kDim));
    return truth;
}

// A ground-truth file of the layout read_bigann_groundtruth reads: nq, K, then per query its K
// ids and K distances.
void write_groundtruth(const std::string& path, const std::vector<std::vector<int>>& ids,
                       const std::vector<std::vector<float>>& dist) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    const int32_t header[2] = {static_cast<int32_t>(ids.size()), kK};
    out.write(reinterpret_cast<const char*>(header), sizeof header);
    for (size_t i = 0; i < ids.size(); ++i) {
        std::vector<int32_t> row(kK, -1);
        std::vector<float> d(kK, 0.0f);
        std::copy(ids[i].begin(), ids[i].end(), row.begin());
        std::copy(dist[i].begin(), dist[i].end(), d.begin());
        out.write(reinterpret_cast<const char*>(row.data()), kK * 4);
        out.write(reinterpret_cast<const char*>(d.data()), kK * 4);
    }
}

// Bytes of the arrays the index owns, per vector (bases and steps spread over all vectors).
double index_bytes_per_vector(const TavrinaL2& ix) {
    const double n = ix.count, d = ix.cfg.dim, m1 = ix.cfg.m1, m2 = std::max(ix.cfg.m2, 0);
    const double c = ix.cfg.float_codes ? 4 : 1;
    double bytes = 4 * (m1 + m2) * d + c * n * (m1 + m2) + 4 * (m1 + m2) + 4 * n * (m2 > 0 ? 4 : 3);
    if (ix.vectors_f32) bytes += 4 * n * d;
    if (ix.vectors_u8_owned) bytes += n * d;
    return bytes / n;
}

struct Timing {
    double qps;
    double recall;
    double certified;
    double stage1, stage2, exact;
};

Timing run_queries(const TavrinaL2& ix, const std::vector<float>& queries,
                   const std::vector<std::vector<int>>& truth, int threads) {
    omp_set_num_threads(threads);
    Timing t{};
    const auto t0 = std::chrono::steady_clock::now();
    for (int32_t qi = 0; qi < kQueries; ++qi) {
        const SearchResult r = ix.search(queries.data() + qi * kDim);
        t.recall += ostrel_tavrina::recall_at_k(r.ids, truth[qi], kK);
        t.certified += 1.0 - static_cast<double>(r.uncertified) / ix.count;
        t.stage1 += r.stage1_count;
        t.stage2 += r.stage2_count;
        t.exact += r.exact_count;
    }
    t.qps = kQueries / seconds_since(t0);
    t.recall /= kQueries;
    t.certified /= kQueries;
    t.stage1 /= kQueries;
    t.stage2 /= kQueries;
    t.exact /= kQueries;
    omp_set_num_threads(2);
    return t;
}

// Single-thread memcpy bandwidth over a buffer far larger than the caches: bytes read per second.
double copy_bandwidth() {
    const size_t bytes = size_t(256) << 20;
    std::vector<char> a(bytes, 1), b(bytes, 2);
    double best = 0;
    for (int rep = 0; rep < 5; ++rep) {
        const auto t0 = std::chrono::steady_clock::now();
        std::memcpy(b.data(), a.data(), bytes);
        best = std::max(best, bytes / seconds_since(t0));
        a[rep] = b[rep + 1];
    }
    return best;
}

// The stage-1 scan alone (bounds and keys of every vector) on one thread: vectors per second.
double scan_rate(const TavrinaL2& ix, const std::vector<float>& queries) {
    const int64_t n = ix.count;
    std::vector<float> keys(static_cast<size_t>(n)), ubs(static_cast<size_t>(n));
    double best = 0;
    const int reps = n <= 200000 ? 30 : 8;  // best of several: the machine may be shared
    for (int rep = 0; rep < reps; ++rep) {
        const float* q = queries.data() + rep * kDim;
        const detail::PreparedQuery pq = detail::prepare_query(ix, q, nullptr);
        detail::StageTerms t;
        detail::stage_terms(ix, pq, 1, t);
        const auto t0 = std::chrono::steady_clock::now();
        detail::scan_bounds_range(t.scan, 0, n, keys.data(), ubs.data());
        best = std::max(best, n / seconds_since(t0));
    }
    return best;
}

// Survivor selection of stage 1 (keep n/2): the radix selection against nth_element.
void selection_times(const TavrinaL2& ix, const std::vector<float>& queries, double* radix_ms,
                     double* nth_ms) {
    const int64_t n = ix.count;
    std::vector<float> keys(static_cast<size_t>(n)), ubs(static_cast<size_t>(n));
    const detail::PreparedQuery pq = detail::prepare_query(ix, queries.data(), nullptr);
    detail::StageTerms t;
    detail::stage_terms(ix, pq, 1, t);
    detail::scan_bounds_range(t.scan, 0, n, keys.data(), ubs.data());
    std::vector<int32_t> a, b;
    *radix_ms = *nth_ms = 1e30;
    for (int rep = 0; rep < 10; ++rep) {
        auto t0 = std::chrono::steady_clock::now();
        detail::select_smallest(keys.data(), n, n / 2, a);
        *radix_ms = std::min(*radix_ms, seconds_since(t0) * 1e3);
        t0 = std::chrono::steady_clock::now();
        detail::select_smallest_nth(keys.data(), n, n / 2, b);
        *nth_ms = std::min(*nth_ms, seconds_since(t0) * 1e3);
    }
    if (a != b) std::printf("  !! radix and nth_element selections differ\n");
}

Config base_config() {
    Config cfg;
    cfg.dim = kDim;
    cfg.k = kK;
    cfg.m1 = 32;
    cfg.m2 = 64;
    return cfg;
}

void report(const char* name, const TavrinaL2& ix, double build_s,
            const std::vector<float>& queries) {
    std::vector<std::vector<float>> exact_scores;
    double exact_qps = 0;
    const auto truth = exact_truth(ix, queries, &exact_scores, &exact_qps);
    const Timing one = run_queries(ix, queries, truth, 1);
    const Timing two = run_queries(ix, queries, truth, 2);
    std::printf(
        "  %-22s build %6.2f s | qps 1 thr %8.1f  2 thr %8.1f (x%.2f) | recall@10 %.4f |"
        " certified %.4f | %.0f B/vector (+%d B borrowed)\n",
        name, build_s, one.qps, two.qps, two.qps / one.qps, two.recall, two.certified,
        index_bytes_per_vector(ix), ix.vectors_u8_owned ? 0 : kDim);
    std::printf(
        "  %-22s mean survivors: stage 1 %.0f, stage 2 %.0f, exact scores %.0f;"
        " search_exact (reference, 2 thr) %.1f qps\n",
        "", two.stage1, two.stage2, two.exact, exact_qps);

    // search_batch: the same 1000 queries in one call, one query per task on 2 threads.
    omp_set_num_threads(2);
    const auto t0 = std::chrono::steady_clock::now();
    const std::vector<int> rows = ix.search_batch(queries.data(), kQueries, kK);
    const double batch_qps = kQueries / seconds_since(t0);

    // Ground truth through a file, scored with the evaluation helpers.
    const std::string path =
        (std::filesystem::temp_directory_path() / "ostrel_bench_index_gt.bin").string();
    write_groundtruth(path, truth, exact_scores);
    const auto gt = ostrel_tavrina::read_bigann_groundtruth(path, 0);
    std::filesystem::remove(path);
    double recall = 0, ndcg = 0;
    for (int32_t qi = 0; qi < kQueries && qi < static_cast<int32_t>(gt.size()); ++qi) {
        std::vector<int> got;
        for (int j = 0; j < kK && rows[qi * kK + j] >= 0; ++j) got.push_back(rows[qi * kK + j]);
        recall += ostrel_tavrina::recall_at_k(got, gt[qi], kK);
        ndcg += ostrel_tavrina::ndcg_at_k(got, gt[qi], kK);
    }
    std::printf(
        "  %-22s search_batch 2 thr %8.1f qps = x%.2f of single searches on 2 threads;"
        " from the ground-truth file (%zu queries): recall@10 %.4f, nDCG@10 %.4f\n",
        "", batch_qps, batch_qps / two.qps, gt.size(), recall / kQueries, ndcg / kQueries);
}

}  // namespace

int main(int argc, char** argv) {
    const int64_t max_n = argc > 1 ? std::atoll(argv[1]) : 1000000;
    omp_set_num_threads(2);
    std::printf("vector index: dim %d, k %d, %d queries, m1 32, m2 64, keep 0.5 / 0.2 (max 256)\n",
                kDim, kK, kQueries);
    const double copy_bw = copy_bandwidth();
    std::printf("memcpy bandwidth, 1 thread: %.2f GB/s read (+ the same written)\n", copy_bw / 1e9);

    for (int64_t n : {int64_t(100000), int64_t(1000000)}) {
        if (n > max_n) break;
        std::printf("\nn = %lld\n", static_cast<long long>(n));
        auto t0 = std::chrono::steady_clock::now();
        const Data d = make_data(n);
        std::printf("  data made in %.1f s\n", seconds_since(t0));

        // uint8 vectors, squared L2.
        Config cfg = base_config();
        cfg.metric = 1;
        TavrinaL2 l2(cfg);
        t0 = std::chrono::steady_clock::now();
        l2.build(d.u8.data(), static_cast<int32_t>(n));
        const double l2_build = seconds_since(t0);
        report("uint8 L2, int8 codes", l2, l2_build, d.u8_q);

        // The stage-1 scan against memory bandwidth.
        const double rate = scan_rate(l2, d.u8_q);
        const double read_per_vector = cfg.m1 + 4 + 4;  // codes, resid1, norms
        std::printf(
            "  stage-1 scan, 1 thread: %.1f M vectors/s x %.0f B read = %.2f GB/s"
            " = %.2f of memcpy bandwidth (%.0f B written per vector besides)\n",
            rate / 1e6, read_per_vector, rate * read_per_vector / 1e9,
            rate * read_per_vector / copy_bw, 8.0);
        double radix_ms, nth_ms;
        selection_times(l2, d.u8_q, &radix_ms, &nth_ms);
        std::printf("  stage-1 selection of n/2: radix %.2f ms, nth_element %.2f ms (same set)\n",
                    radix_ms, nth_ms);

        // float vectors through build_float32, cosine (the stream engine's settings).
        Config fc = base_config();
        fc.metric = 0;
        TavrinaL2 cosine(fc);
        t0 = std::chrono::steady_clock::now();
        cosine.build_float32(d.f32.data(), static_cast<int32_t>(n));
        const double cos_build = seconds_since(t0);
        report("float cosine, int8", cosine, cos_build, d.f32_q);
    }
    return 0;
}
