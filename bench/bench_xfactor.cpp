// Native timings of the factorization's kernels on a 20000 x 896 table with decaying spectrum.
//
//   bench_xfactor                     kernel table: covariance with every kernel set the processor
//                                     runs, S x, the whole constructor at tau 0.5 and 0.95
//   bench_xfactor --cov FILE N D      best-of-2 covariance of a raw float32 (N, D) file, one line
//                                     "covariance_ms <ms>" (used by bench_xfactor.py)
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <vector>

#include "common/clock.hpp"
#include "ostrel_nano/xfactor.hpp"
#include "xfactor/kernels.hpp"

using namespace ostrel_nano;
using xfactor_detail::Isa;

namespace {

// The smallest of the repeat timings is kept, so a run slowed by other load does not count. With
// repeat 0 the starting value 1e300 comes back unchanged.
template <typename F>
double best_ms(F&& fn, int repeat) {
    double best = 1e300;
    for (int i = 0; i < repeat; ++i) {
        const int64_t t0 = ostrel_common::now_ns();
        fn();
        best = std::min(best, ostrel_common::ms_since(t0));
    }
    return best;
}

std::vector<float> table(int64_t n, int64_t d) {
    std::mt19937 gen(1);
    std::normal_distribution<float> normal;
    std::vector<float> e(n * d);
    for (int64_t r = 0; r < n; ++r)
        for (int64_t c = 0; c < d; ++c) e[r * d + c] = normal(gen) / static_cast<float>(c + 1);
    return e;
}

int covariance_of_file(const char* path, int64_t n, int32_t d) {
    std::vector<float> e(n * d);
    std::ifstream in(path, std::ios::binary);
    // A file shorter than n * d * 4 bytes fails here and ends with exit code 1; bytes beyond that
    // are ignored.
    if (!in.read(reinterpret_cast<char*>(e.data()), e.size() * sizeof(float))) {
        std::fprintf(stderr, "cannot read %s\n", path);
        return 1;
    }
    const Isa isa = xfactor_detail::best_isa();
    const double ms = best_ms([&] { xfactor_detail::covariance(e.data(), n, d, isa); }, 2);
    std::printf("covariance_ms %.3f\n", ms);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Any other argument list falls through to the kernel table.
    if (argc == 5 && std::strcmp(argv[1], "--cov") == 0)
        return covariance_of_file(argv[2], std::atoll(argv[3]), std::atoi(argv[4]));

    const int64_t n = 20000;
    const int32_t d = 896;
    const std::vector<float> e = table(n, d);
    const Isa best = xfactor_detail::best_isa();
    std::printf("table %lld x %d\n", static_cast<long long>(n), d);

    struct Set {
        Isa isa;
        const char* name;
    };
    // The scalar set must stay first: its time fills plain_ms, which the ratio printed for each
    // later set divides.
    const Set sets[] = {{Isa::Scalar, "plain C++"}, {Isa::Avx2, "AVX2"}, {Isa::Avx512, "AVX-512"}};
    double plain_ms = 0.0;
    for (const Set& s : sets) {
        if (!xfactor_detail::isa_supported(s.isa)) continue;
        const double ms = best_ms([&] { xfactor_detail::covariance(e.data(), n, d, s.isa); }, 2);
        if (s.isa == Isa::Scalar) plain_ms = ms;
        std::printf("  covariance, %-18s %9.1f ms   plain/this = %.2f%s\n", s.name, ms,
                    plain_ms / ms, s.isa == best ? "   (used)" : "");
    }

    // 2000 rows are enough here, because the cost of S x depends on d alone: S holds 896 x 896
    // floats however many rows went into it.
    const std::vector<float> S = xfactor_detail::covariance(e.data(), 2000, d, Isa::Scalar);
    // Each entry is 1 / sqrt(d), which gives x unit length.
    std::vector<float> x(d, 1.0f / std::sqrt(static_cast<float>(d))), y(d);
    for (const Isa isa : {Isa::Scalar, Isa::Avx2}) {
        if (!xfactor_detail::isa_supported(isa)) continue;
        const char* name = isa == Isa::Avx2 ? "AVX2" : "plain";
        // One timing covers 100 products, so cols / 100 is milliseconds per product and cols * 10
        // is microseconds.
        const double cols = best_ms(
            [&] {
                for (int i = 0; i < 100; ++i)
                    xfactor_detail::matvec_t(S.data(), d, x.data(), y.data(), isa);
            },
            5);
        const double rows = best_ms(
            [&] {
                for (int i = 0; i < 100; ++i)
                    xfactor_detail::matvec_rows(S.data(), d, x.data(), y.data(), isa);
            },
            5);
        // The rate belongs to the transposed form: 4 * d * d is the 3,211,264 bytes of S, and cols
        // * 1e-5 is seconds per product. At cols = 20 ms, that is 200 us and about 16.1 GB/s.
        std::printf("  S x (%5s)  transposed form %7.1f us   row form %7.1f us   (%.1f GB/s)\n",
                    name, cols * 10, rows * 10, 4.0 * d * d / (cols * 1e-5) / 1e9);
    }
    for (const double tau : {0.5, 0.95}) {
        int32_t rank = 0;
        // The temporary XFactor is built and destroyed inside the timed call; only its rank is
        // carried out, through the captured variable.
        const double ms = best_ms([&] { rank = XFactor(e.data(), n, d, tau).rank(); }, 1);
        std::printf("  XFactor tau %.2f        %9.1f ms   rank %d\n", tau, ms, rank);
    }
    return 0;
}
