#include "xfactor/kernels.hpp"

#include <immintrin.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <stdexcept>

#include "common/cpu.hpp"
#include "common/interrupt.hpp"
#include "common/parallel.hpp"

namespace ostrel_nano {
namespace xfactor_detail {
namespace {

// ---------------------------------------------------------------- gram
//
// A blocked rank-update like a GEMM's: the rows of X are taken kKC at a time, in order, and
// packed into panels of nr columns (row r of a panel holds the nr values of X's row r in those
// columns, zero past the last column). Each tile of mr x nr elements of C keeps its sums in
// registers over one block of rows and stores them back before the next block, so every element
// still accumulates row by row from the first to the last; blocking changes where a partial sum
// lives, never the order in which it grows.

constexpr int64_t kKC = 128;             // rows of X per block: all panels of a block stay in L2
constexpr int64_t kSpanRows = 16 * kKC;  // rows between two chances to interrupt

int64_t round_up(int64_t v, int64_t m) { return (v + m - 1) / m * m; }

// C[i][j] += sum over r < kc of A[r * MR + i] * B[r * NR + j], i < MR, j < NR: the plain twin
// of the vector tiles below, eight columns at a time so that the compiler's baseline
// vectorisation keeps the sums in registers.
template <int64_t MR, int64_t NR>
void tile_plain(const float* A, const float* B, int64_t kc, float* C, int64_t ldc) {
    constexpr int64_t kPart = 8;
    static_assert(NR % kPart == 0 && NR % MR == 0, "panel width");
    for (int64_t j0 = 0; j0 < NR; j0 += kPart) {
        float acc[MR][kPart];
        for (int64_t i = 0; i < MR; ++i)
            for (int64_t j = 0; j < kPart; ++j) acc[i][j] = C[i * ldc + j0 + j];
        for (int64_t r = 0; r < kc; ++r) {
            const float* a = A + r * MR;
            const float* b = B + r * NR + j0;
            for (int64_t i = 0; i < MR; ++i) {
                const float ai = a[i];
                for (int64_t j = 0; j < kPart; ++j) acc[i][j] = acc[i][j] + ai * b[j];
            }
        }
        for (int64_t i = 0; i < MR; ++i)
            for (int64_t j = 0; j < kPart; ++j) C[i * ldc + j0 + j] = acc[i][j];
    }
}

// Panel width 16, MR tile rows: two AVX2 vectors per tile row.
template <int64_t MR>
__attribute__((target("avx2"))) void tile_avx2(const float* A, const float* B, int64_t kc, float* C,
                                               int64_t ldc) {
    constexpr int64_t NR = 16;
    __m256 c[MR][2];
    for (int64_t i = 0; i < MR; ++i) {
        c[i][0] = _mm256_loadu_ps(C + i * ldc);
        c[i][1] = _mm256_loadu_ps(C + i * ldc + 8);
    }
    for (int64_t r = 0; r < kc; ++r) {
        const float* a = A + r * MR;
        const __m256 b0 = _mm256_loadu_ps(B + r * NR);
        const __m256 b1 = _mm256_loadu_ps(B + r * NR + 8);
        for (int64_t i = 0; i < MR; ++i) {
            const __m256 ai = _mm256_broadcast_ss(a + i);
            c[i][0] = _mm256_add_ps(c[i][0], _mm256_mul_ps(ai, b0));
            c[i][1] = _mm256_add_ps(c[i][1], _mm256_mul_ps(ai, b1));
        }
    }
    for (int64_t i = 0; i < MR; ++i) {
        _mm256_storeu_ps(C + i * ldc, c[i][0]);
        _mm256_storeu_ps(C + i * ldc + 8, c[i][1]);
    }
}

// Panel width 32, eight tile rows: two AVX-512 vectors per tile row, sixteen accumulators.
// Multiplies and adds stay separate instructions (no fused multiply-add), as in the plain twin.
__attribute__((target("avx512f"))) void tile_avx512(const float* A, const float* B, int64_t kc,
                                                    float* C, int64_t ldc) {
    constexpr int64_t NR = 32, MR = 8;
    __m512 c[MR][2];
    for (int64_t i = 0; i < MR; ++i) {
        c[i][0] = _mm512_loadu_ps(C + i * ldc);
        c[i][1] = _mm512_loadu_ps(C + i * ldc + 16);
    }
    for (int64_t r = 0; r < kc; ++r) {
        const float* a = A + r * MR;
        const __m512 b0 = _mm512_loadu_ps(B + r * NR);
        const __m512 b1 = _mm512_loadu_ps(B + r * NR + 16);
        for (int64_t i = 0; i < MR; ++i) {
            const __m512 ai = _mm512_set1_ps(a[i]);
            c[i][0] = _mm512_add_ps(c[i][0], _mm512_mul_ps(ai, b0));
            c[i][1] = _mm512_add_ps(c[i][1], _mm512_mul_ps(ai, b1));
        }
    }
    for (int64_t i = 0; i < MR; ++i) {
        _mm512_storeu_ps(C + i * ldc, c[i][0]);
        _mm512_storeu_ps(C + i * ldc + 16, c[i][1]);
    }
}

using TileFn = void (*)(const float*, const float*, int64_t, float*, int64_t);

struct Tiling {
    int64_t mr;  // tile rows
    int64_t nr;  // panel width, a multiple of mr
    TileFn tile;
};

Tiling tiling_of(Isa isa) {
    switch (isa) {
        case Isa::Avx512:
            return {8, 32, tile_avx512};
        case Isa::Avx2:
            return {4, 16, tile_avx2<4>};
        case Isa::Plain32:
            return {8, 32, tile_plain<8, 32>};
        default:
            return {4, 16, tile_plain<4, 16>};
    }
}

// ---------------------------------------------------------------- matvec_t
//
// Lanes are columns a of T (outputs y[a]); the loop over b runs inside, so each y[a] is one
// register lane accumulating T[0][a] x[0], T[1][a] x[1], ... in order.

constexpr int64_t kChunk = 64;  // columns per block: eight AVX2 accumulators

void cols_scalar(const float* T, int64_t n, const float* x, float* y, int64_t a0, int64_t a1) {
    for (int64_t a = a0; a < a1; ++a) y[a] = 0.0f;
    for (int64_t b = 0; b < n; ++b) {
        const float xb = x[b];
        const float* row = T + b * n;
        for (int64_t a = a0; a < a1; ++a) y[a] = y[a] + row[a] * xb;
    }
}

__attribute__((target("avx2"))) void cols_avx2(const float* T, int64_t n, const float* x, float* y,
                                               int64_t a0, int64_t a1) {
    int64_t a = a0;
    for (; a + kChunk <= a1; a += kChunk) {
        __m256 acc[8];
        for (int k = 0; k < 8; ++k) acc[k] = _mm256_setzero_ps();
        const float* col = T + a;
        for (int64_t b = 0; b < n; ++b, col += n) {
            const __m256 xb = _mm256_broadcast_ss(x + b);
            for (int k = 0; k < 8; ++k)
                acc[k] = _mm256_add_ps(acc[k], _mm256_mul_ps(_mm256_loadu_ps(col + 8 * k), xb));
        }
        for (int k = 0; k < 8; ++k) _mm256_storeu_ps(y + a + 8 * k, acc[k]);
    }
    for (; a + 8 <= a1; a += 8) {
        __m256 acc = _mm256_setzero_ps();
        const float* col = T + a;
        for (int64_t b = 0; b < n; ++b, col += n)
            acc =
                _mm256_add_ps(acc, _mm256_mul_ps(_mm256_loadu_ps(col), _mm256_broadcast_ss(x + b)));
        _mm256_storeu_ps(y + a, acc);
    }
    if (a < a1) cols_scalar(T, n, x, y, a, a1);
}

// ---------------------------------------------------------------- matvec_rows
//
// Lanes are rows a of M: an 8 x 8 tile of M is loaded and transposed in registers, so that
// vector j holds column b + j of eight rows, and the eight columns are added in order.

void rows_scalar(const float* M, int64_t n, const float* x, float* y, int64_t a0, int64_t a1) {
    for (int64_t a = a0; a < a1; ++a) {
        const float* row = M + a * n;
        float s = 0.0f;
        for (int64_t b = 0; b < n; ++b) s = s + row[b] * x[b];
        y[a] = s;
    }
}

__attribute__((target("avx2"))) void rows_avx2(const float* M, int64_t n, const float* x, float* y,
                                               int64_t a0, int64_t a1) {
    int64_t a = a0;
    for (; a + 8 <= a1; a += 8) {
        const float* m = M + a * n;
        __m256 acc = _mm256_setzero_ps();
        int64_t b = 0;
        for (; b + 8 <= n; b += 8) {
            const __m256 r0 = _mm256_loadu_ps(m + b), r1 = _mm256_loadu_ps(m + n + b);
            const __m256 r2 = _mm256_loadu_ps(m + 2 * n + b), r3 = _mm256_loadu_ps(m + 3 * n + b);
            const __m256 r4 = _mm256_loadu_ps(m + 4 * n + b), r5 = _mm256_loadu_ps(m + 5 * n + b);
            const __m256 r6 = _mm256_loadu_ps(m + 6 * n + b), r7 = _mm256_loadu_ps(m + 7 * n + b);
            const __m256 t0 = _mm256_unpacklo_ps(r0, r1), t1 = _mm256_unpackhi_ps(r0, r1);
            const __m256 t2 = _mm256_unpacklo_ps(r2, r3), t3 = _mm256_unpackhi_ps(r2, r3);
            const __m256 t4 = _mm256_unpacklo_ps(r4, r5), t5 = _mm256_unpackhi_ps(r4, r5);
            const __m256 t6 = _mm256_unpacklo_ps(r6, r7), t7 = _mm256_unpackhi_ps(r6, r7);
            const __m256 u0 = _mm256_shuffle_ps(t0, t2, 0x44), u1 = _mm256_shuffle_ps(t0, t2, 0xEE);
            const __m256 u2 = _mm256_shuffle_ps(t1, t3, 0x44), u3 = _mm256_shuffle_ps(t1, t3, 0xEE);
            const __m256 u4 = _mm256_shuffle_ps(t4, t6, 0x44), u5 = _mm256_shuffle_ps(t4, t6, 0xEE);
            const __m256 u6 = _mm256_shuffle_ps(t5, t7, 0x44), u7 = _mm256_shuffle_ps(t5, t7, 0xEE);
            const __m256 col[8] = {
                _mm256_permute2f128_ps(u0, u4, 0x20), _mm256_permute2f128_ps(u1, u5, 0x20),
                _mm256_permute2f128_ps(u2, u6, 0x20), _mm256_permute2f128_ps(u3, u7, 0x20),
                _mm256_permute2f128_ps(u0, u4, 0x31), _mm256_permute2f128_ps(u1, u5, 0x31),
                _mm256_permute2f128_ps(u2, u6, 0x31), _mm256_permute2f128_ps(u3, u7, 0x31)};
            for (int j = 0; j < 8; ++j)
                acc = _mm256_add_ps(acc, _mm256_mul_ps(col[j], _mm256_broadcast_ss(x + b + j)));
        }
        for (; b < n; ++b) {
            const __m256 col =
                _mm256_setr_ps(m[b], m[n + b], m[2 * n + b], m[3 * n + b], m[4 * n + b],
                               m[5 * n + b], m[6 * n + b], m[7 * n + b]);
            acc = _mm256_add_ps(acc, _mm256_mul_ps(col, _mm256_broadcast_ss(x + b)));
        }
        _mm256_storeu_ps(y + a, acc);
    }
    rows_scalar(M, n, x, y, a, a1);
}

// ---------------------------------------------------------------- power iteration helpers

// Sum of v[i]^2 in index order, float32.
float sum_squares(const float* v, int64_t n) {
    float s = 0.0f;
    for (int64_t i = 0; i < n; ++i) s = s + v[i] * v[i];
    return s;
}

// dst = src / (sqrt(sum of src^2) + 1e-12), float32.
void normalise(const float* src, float* dst, int64_t n) {
    const float den = std::sqrt(sum_squares(src, n)) + 1e-12f;
    for (int64_t i = 0; i < n; ++i) dst[i] = src[i] / den;
}

float dot(const float* x, const float* y, int64_t n) {
    float s = 0.0f;
    for (int64_t i = 0; i < n; ++i) s = s + x[i] * y[i];
    return s;
}

// S[a][b] -= x[b] * (x[a] * lambda), on T = S transposed: T[b][a] -= x[b] * s[a].
void deflate(float* T, int64_t n, const float* x, float lambda, float* s) {
    for (int64_t a = 0; a < n; ++a) s[a] = x[a] * lambda;
    for (int64_t b = 0; b < n; ++b) {
        float* row = T + b * n;
        const float xb = x[b];
        for (int64_t a = 0; a < n; ++a) row[a] = row[a] - xb * s[a];
    }
}

constexpr int kMaxIterations = 100;

}  // namespace

Isa best_isa() {
    if (ostrel_common::cpu_has_avx512f()) return Isa::Avx512;
    return ostrel_common::cpu_has_avx2() ? Isa::Avx2 : Isa::Scalar;
}

bool isa_supported(Isa isa) {
    switch (isa) {
        case Isa::Avx512:
            return ostrel_common::cpu_has_avx512f();
        case Isa::Avx2:
            return ostrel_common::cpu_has_avx2();
        default:
            return true;
    }
}

void gram(const float* X, int64_t rows, int32_t cols, const float* mu, float* C, Isa isa) {
    if (cols <= 0) return;
    const Tiling tiling = tiling_of(isa);
    const int64_t mr = tiling.mr, nr = tiling.nr;
    const int64_t n = cols;
    const int64_t np = round_up(n, nr);
    const int64_t panels = np / nr;
    const int64_t row_tiles = (n + mr - 1) / mr;
    const int64_t kc_max = std::min(rows, kKC);
    const int threads =
        static_cast<double>(rows) * n * n >= 4e6 ? std::max(1, omp_get_max_threads()) : 1;

    // Each thread owns a contiguous range of tile rows carrying an equal share of the triangle's
    // tiles, and packs every block of rows itself: no thread ever waits for another before the
    // end, which matters on a machine whose cores are shared with other work.
    std::vector<int64_t> first_tile(static_cast<std::size_t>(threads) + 1, row_tiles);
    {
        const auto tiles_of_row = [&](int64_t t) { return panels - (t * mr) / nr; };
        int64_t total = 0;
        for (int64_t t = 0; t < row_tiles; ++t) total += tiles_of_row(t);
        int64_t done = 0;
        int next = 0;
        for (int64_t t = 0; t < row_tiles; ++t) {
            while (next < threads && done * threads >= total * next) first_tile[next++] = t;
            done += tiles_of_row(t);
        }
    }
    std::vector<float> acc(static_cast<std::size_t>(np * np), 0.0f);  // (np, np), padded C
    const int64_t slice = kc_max * np + kc_max * mr;                  // panels, then the A block
    std::vector<float> buffers(static_cast<std::size_t>(threads * slice));

    // The rows go in spans of kSpanRows, one parallel region each; between spans the calling
    // thread takes a pending interrupt. Spans are whole blocks of kKC rows, so every sum runs
    // exactly as in one pass over all rows.
    for (int64_t span = 0; span < rows; span += kSpanRows) {
        ostrel_common::check_interrupt();
        const int64_t span_end = std::min(rows, span + kSpanRows);
#pragma omp parallel num_threads(threads)
        ostrel_common::for_each_share(threads, [&](int share) {
            const int64_t t_begin = first_tile[share], t_end = first_tile[share + 1];
            if (t_begin >= t_end) return;
            float* pack = buffers.data() + share * slice;
            float* a_block = pack + kc_max * np;
            const int64_t p_first = (t_begin * mr) / nr;
            for (int64_t r0 = span; r0 < span_end; r0 += kKC) {
                const int64_t kc = std::min(kKC, span_end - r0);
                for (int64_t p = p_first; p < panels; ++p) {
                    float* dst = pack + p * kc * nr;
                    const int64_t c0 = p * nr;
                    const int64_t width = std::min(nr, n - c0);
                    for (int64_t r = 0; r < kc; ++r, dst += nr) {
                        const float* src = X + (r0 + r) * n + c0;
                        if (mu) {
                            for (int64_t j = 0; j < width; ++j) dst[j] = src[j] - mu[c0 + j];
                        } else {
                            for (int64_t j = 0; j < width; ++j) dst[j] = src[j];
                        }
                        for (int64_t j = width; j < nr; ++j) dst[j] = 0.0f;
                    }
                }
                // Tiles on or above the diagonal: panel p reaches row a0 when p * nr + nr > a0.
                // The tile rows' values are first copied out of their panel into a compact
                // (kc, mr) block that stays in L1 while the panels stream past.
                for (int64_t t = t_begin; t < t_end; ++t) {
                    const int64_t a0 = t * mr;
                    const float* src = pack + (a0 / nr) * kc * nr + a0 % nr;
                    for (int64_t r = 0; r < kc; ++r)
                        for (int64_t i = 0; i < mr; ++i) a_block[r * mr + i] = src[r * nr + i];
                    for (int64_t p = a0 / nr; p < panels; ++p)
                        tiling.tile(a_block, pack + p * kc * nr, kc, acc.data() + a0 * np + p * nr,
                                    np);
                }
            }
        });
    }
    for (int64_t a = 0; a < n; ++a)
        for (int64_t b = 0; b < n; ++b) C[a * n + b] = a <= b ? acc[a * np + b] : acc[b * np + a];
}

void matvec_t(const float* T, int32_t n, const float* x, float* y, Isa isa) {
    if (n <= 0) return;
    (isa == Isa::Avx2 || isa == Isa::Avx512 ? cols_avx2 : cols_scalar)(T, n, x, y, 0, n);
}

void matvec_rows(const float* M, int32_t n, const float* x, float* y, Isa isa) {
    if (n <= 0) return;
    (isa == Isa::Avx2 || isa == Isa::Avx512 ? rows_avx2 : rows_scalar)(M, n, x, y, 0, n);
}

std::vector<float> covariance(const float* E, int64_t rows, int32_t D, Isa isa) {
    const int64_t d = D;
    std::vector<float> mu(static_cast<std::size_t>(d), 0.0f);
    for (int64_t r = 0; r < rows; ++r) {
        const float* row = E + r * d;
        for (int64_t c = 0; c < d; ++c) mu[c] = mu[c] + row[c];
    }
    const float count = static_cast<float>(rows);
    for (float& m : mu) m = m / count;
    std::vector<float> S(static_cast<std::size_t>(d * d));
    gram(E, rows, D, mu.data(), S.data(), isa);
    for (float& s : S) s = s / count;
    return S;
}

void build(XFactor& f, const float* E, int32_t V, int32_t D, Isa isa) {
    f.basis.clear();
    f.projector.clear();
    f.variance_captured = 0.0;
    if (V <= 0 || E == nullptr || D <= 0)
        throw std::runtime_error("XFactor: invalid embed_tokens (V or D <= 0)");
    const int64_t n = D;
    const int64_t rows = XFactor::rows_read(V);

    // S is symmetric as computed; deflation breaks the symmetry in the last bits, so from here
    // on the array holds S transposed (T[b][a] = S[a][b]), which makes both the product S x and
    // the deflation run along contiguous rows.
    std::vector<float> T = covariance(E, rows, D, isa);
    double total = 0.0;
    for (int64_t i = 0; i < n; ++i) total += static_cast<double>(T[i * n + i]);
    if (total < 1e-12) throw std::runtime_error("XFactor: covariance has zero variance");

    // The iteration runs on the calling thread: every step needs the whole previous vector, so a
    // team would meet at a barrier once per product, and on a busy machine each such meeting can
    // cost a scheduler time slice.
    std::vector<float> x(n), y(n), s(n), start(n);
    std::vector<float> vectors;  // (k, D): eigenvector j is row j
    double captured = 0.0;
    for (int64_t m = 0;; ++m) {
        std::fill(start.begin(), start.end(), 0.0f);
        start[m % n] = 1.0f;
        if (m > 0) start[(7 * m + 3) % n] = 0.01f;
        normalise(start.data(), x.data(), n);

        float lambda = 0.0f;
        float lambda_prev = 0.0f;
        for (int it = 1; it <= kMaxIterations; ++it) {
            ostrel_common::check_interrupt();
            matvec_t(T.data(), D, x.data(), y.data(), isa);
            lambda = dot(x.data(), y.data(), n);  // Rayleigh quotient of the x entering this step
            normalise(y.data(), x.data(), n);
            if ((std::fabs(lambda) + 1.0f) * 1e-6f > std::fabs(lambda - lambda_prev)) break;
            lambda_prev = lambda;
        }
        vectors.insert(vectors.end(), x.begin(), x.end());
        captured += std::max(static_cast<double>(lambda), 0.0);
        const bool done = captured / total >= f.variance_tau ||
                          (static_cast<double>(lambda) < total * 1e-8 && m >= 2) || m + 1 == n;
        if (done) break;
        deflate(T.data(), n, x.data(), lambda, s.data());
    }
    f.variance_captured = captured / total;

    const int64_t k = static_cast<int64_t>(vectors.size()) / n;
    f.basis.resize(static_cast<std::size_t>(n * k));
    for (int64_t j = 0; j < k; ++j)
        for (int64_t d = 0; d < n; ++d) f.basis[d * k + j] = vectors[j * n + d];
    // projector[a][b] = sum over j of basis[b][j] * basis[a][j], j ascending: the gram of the
    // eigenvectors taken as rows.
    f.projector.resize(static_cast<std::size_t>(n * n));
    gram(vectors.data(), k, D, nullptr, f.projector.data(), isa);
}

}  // namespace xfactor_detail
}  // namespace ostrel_nano
