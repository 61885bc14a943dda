// TavrinaL2 lifecycle: construction, build, bases, attached vectors, bounds and exact scores.
#include "ostrel_tavrina/tavrina.hpp"

#include <algorithm>
#include <cmath>
#include <new>
#include <string>
#include <stdexcept>
#include <vector>

#include "common/clock.hpp"
#include "common/huge_pages.hpp"
#include "common/omp_exception.hpp"
#include "index/internal.hpp"
#include "index/kernels.hpp"
#include "index/parallel.hpp"

namespace ostrel_tavrina {
namespace {

// Vectors whose projections decide the quantisation steps.
constexpr int32_t kStepSample = 100000;
// Vectors per parallel projection region.
constexpr int64_t kBlockRows = 500000;

// A zeroed owned array of n elements; a negative n is the standard array-length error. Large
// arrays (rows, codes, the scans' per-vector values) are advised onto huge pages before the
// zeros are written: the scans stream through them.
template <typename T>
std::unique_ptr<T[]> alloc_array(int64_t n) {
    if (n < 0) throw std::bad_array_new_length();
    return ostrel_common::advised_array<T>(static_cast<size_t>(n));
}

// basis (rows x dim) transposed to dim x rows for detail::project_rows.
std::vector<float> transposed(const float* basis, int32_t rows, int32_t dim) {
    std::vector<float> t(static_cast<size_t>(std::max(0, rows)) * std::max(0, dim));
    for (int64_t r = 0; r < rows; ++r)
        for (int64_t i = 0; i < dim; ++i) t[i * rows + r] = basis[r * dim + i];
    return t;
}

}  // namespace

namespace detail {

int64_t first_unusable_row(const float* rows, int64_t n, int32_t dim) {
    int64_t first = -1;
    // Squared norms are summed in double: a row is refused when its float32 squared norm could
    // overflow, with room for the sums of a squared distance (|x - q|^2 <= 2 |x|^2 + 2 |q|^2).
    constexpr double kLimit = 3.4028234663852886e38 / 8.0;
#pragma omp parallel for schedule(static) reduction(max : first) if (n * dim >= (1 << 20))
    for (int64_t i = 0; i < n; ++i) {
        double s = 0.0;
        for (int32_t j = 0; j < dim; ++j) {
            const double v = rows[i * dim + j];
            s += v * v;  // NaN and inf stay NaN or inf
        }
        if (!(s <= kLimit)) first = std::max<int64_t>(first, n - i);  // the smallest bad i wins
    }
    return first < 0 ? -1 : n - first;
}

}  // namespace detail

namespace {

float sum_sq(const float* p, int32_t n) {
    float s = 0.0f;
    for (int32_t j = 0; j < n; ++j) s = s + p[j] * p[j];
    return s;
}

}  // namespace

TavrinaL2::TavrinaL2(const Config& config) : cfg(config) {
    const auto refuse = [] {
        throw std::invalid_argument("TavrinaL2: m1 and m2 must be at most 256");
    };
    if (cfg.m1 > kMaxProjections) refuse();
    if (cfg.m2 > 0 && cfg.m2 <= cfg.m1) cfg.m2 = std::min(cfg.m1 + 1, cfg.dim);
    if (cfg.m2 > kMaxProjections) refuse();
}

TavrinaL2::~TavrinaL2() = default;

void TavrinaL2::release_derived() {
    basis1.reset();
    basis2.reset();
    codes1_i8.reset();
    codes2_i8.reset();
    codes1_f32.reset();
    codes2_f32.reset();
    scale1.reset();
    scale2.reset();
    resid1.reset();
    resid2.reset();
    raw_norms.reset();
    norms.reset();
    resid1_mean_ = 0.0;
    clipped1_.clear();
    clipped2_.clear();
}

void TavrinaL2::reset_empty() {
    release_derived();
    vectors_f32.reset();
    vectors_u8_owned.reset();
    vectors = nullptr;
    rows_f32_ = nullptr;
    count = 0;
    built = false;
    build_seconds = 0.0;
}

void TavrinaL2::update_resid1_mean() {
    double sum = 0.0;
    float top = 0.0f;
    for (int64_t i = 0; i < count; ++i) {
        sum += resid1[i];
        top = std::max(top, std::fabs(norms[i]));
    }
    max_norm_ = top;
    resid1_mean_ = sum / static_cast<double>(std::max<int64_t>(count, 1));
}

// ------------------------------------------------------------------ build

void TavrinaL2::build(const uint8_t* rows, int32_t n) {
    // Rebuilding over the bytes build_float32 made keeps their float copy; any other data
    // makes the copy stale, so it goes.
    rows_f32_ = nullptr;
    build_impl(rows, n, rows != nullptr && rows == vectors_u8_owned.get());
}

void TavrinaL2::check_rows(const float* rows, int32_t n) const {
    const int64_t bad = detail::first_unusable_row(rows, n, cfg.dim);
    if (bad >= 0)
        throw std::invalid_argument("TavrinaL2: row " + std::to_string(bad) +
                                    " holds NaN or inf, or its squared norm overflows float32");
}

void TavrinaL2::build_rows(const float* rows, int32_t n) {
    try {
        if (n < 0 || cfg.dim < 0) throw std::bad_array_new_length();
        check_rows(rows, n);
    } catch (...) {
        reset_empty();
        throw;
    }
    rows_f32_ = rows;
    build_impl(nullptr, n, false);
}

bool TavrinaL2::attach_rows(const float* rows, int32_t n) {
    if (!built || rows == nullptr || n != count) return false;
    check_rows(rows, n);
    vectors_f32.reset();
    vectors_u8_owned.reset();
    vectors = nullptr;
    rows_f32_ = rows;
    project_all(true);
    return true;
}

void TavrinaL2::build_float32(const float* rows, int32_t n) {
    rows_f32_ = nullptr;
    try {
        const int64_t elems = static_cast<int64_t>(n) * cfg.dim;
        if (n < 0 || cfg.dim < 0) throw std::bad_array_new_length();
        vectors_f32 = alloc_array<float>(elems);
        std::copy(rows, rows + elems, vectors_f32.get());
        vectors_u8_owned = alloc_array<uint8_t>(elems);
        for (int64_t e = 0; e < elems; ++e) vectors_u8_owned[e] = detail::float_to_byte(rows[e]);
    } catch (...) {
        reset_empty();
        throw;
    }
    build_impl(vectors_u8_owned.get(), n, true);
}

void TavrinaL2::build_impl(const uint8_t* rows, int32_t n, bool keep_float_copy) {
    const int64_t t0 = ostrel_common::now_ns();
    vectors = rows;
    count = n;
    built = true;
    try {
        if (!keep_float_copy) {
            vectors_f32.reset();
            vectors_u8_owned.reset();
        }
        const int64_t dim = cfg.dim;
        if (n < 0 || dim < 0) throw std::bad_array_new_length();
        release_derived();

        // A learned basis samples the float copy when there is one (build_float32), else the
        // bytes widened row by row: the same values a float copy of the bytes would hold, so no
        // copy of every vector is made and kept for it.
        const auto make_basis = [&](int32_t m, float* out) {
            const uint32_t s = static_cast<uint32_t>(cfg.seed) + static_cast<uint32_t>(m);
            if (cfg.learned_basis == 1) {
                const float* fl = rows_f32_ ? rows_f32_ : vectors_f32.get();
                const bool learned =
                    fl ? detail::learned_basis(fl, n, cfg.dim, m, s, cfg.basis_sample,
                                               cfg.normalize, out)
                       : detail::learned_basis(rows, n, cfg.dim, m, s, cfg.basis_sample,
                                               cfg.normalize, out);
                if (learned) return;
            }
            detail::random_basis(s, m, cfg.dim, out);
        };
        const bool f32 = cfg.float_codes != 0;
        const bool stage2 = cfg.m2 > 0;
        basis1 = alloc_array<float>(static_cast<int64_t>(cfg.m1) * dim);
        make_basis(cfg.m1, basis1.get());
        if (stage2) {
            basis2 = alloc_array<float>(static_cast<int64_t>(cfg.m2) * dim);
            make_basis(cfg.m2, basis2.get());
        }
        raw_norms = alloc_array<float>(n);
        norms = alloc_array<float>(n);
        resid1 = alloc_array<float>(n);
        scale1 = alloc_array<float>(cfg.m1);
        if (f32) {
            codes1_f32 = alloc_array<float>(static_cast<int64_t>(n) * cfg.m1);
        } else {
            codes1_i8 = alloc_array<int8_t>(static_cast<int64_t>(n) * cfg.m1);
        }
        if (stage2) {
            resid2 = alloc_array<float>(n);
            scale2 = alloc_array<float>(cfg.m2);
            if (f32) {
                codes2_f32 = alloc_array<float>(static_cast<int64_t>(n) * cfg.m2);
            } else {
                codes2_i8 = alloc_array<int8_t>(static_cast<int64_t>(n) * cfg.m2);
            }
        }
        project_all();
    } catch (...) {
        reset_empty();
        throw;
    }
    build_seconds = static_cast<double>(ostrel_common::now_ns() - t0) / 1e9;
}

// Steps from the first vectors, then every vector's norms, codes and residuals. Each vector is
// converted (and normalised) into a per-thread row buffer, so no block-sized float copy is made;
// every value is the same as with one, since each vector is handled on its own. Vectors whose
// int8 codes saturated are listed with their excess error (see clipped()). With measure_only the
// stored arrays are left as they are and only that list is made anew from the vectors, as after
// a load that attaches them. With first > 0 only vectors [first, count) are projected, under the
// steps already in place, and their clipped codes are appended to the lists (an append).
void TavrinaL2::project_all(bool measure_only, int64_t first) {
    const int64_t n = count;
    const int32_t dim = cfg.dim;
    const int32_t m1 = cfg.m1;
    const int32_t m2 = cfg.m2 > 0 ? cfg.m2 : 0;
    const bool normalise = cfg.metric == 0 && cfg.normalize;
    const bool f32 = cfg.float_codes != 0;
    // Float rows are read as they are everywhere; build_float32's copy only by the block pass
    // with float codes (its sample pass reads the bytes).
    const float* float_source = rows_f32_ ? rows_f32_ : (vectors_f32 && f32 ? vectors_f32.get() : nullptr);
    const std::vector<float> bt1 = transposed(basis1.get(), std::max(m1, 0), dim);
    const std::vector<float> bt2 = transposed(basis2.get(), m2, dim);
    if (first == 0) {
        clipped1_.clear();
        clipped2_.clear();
    }
    if (measure_only && f32) return;  // float projections are stored as they are

    ostrel_common::OmpExceptionCapture errors;
    if (!measure_only && first == 0) {
        // Sample pass: the largest magnitude of every projection over the first vectors, always
        // read from the bytes. Maxima do not depend on the order, so threads merge theirs freely.
        const int64_t n_sample = std::min<int64_t>(n, kStepSample);
        std::vector<float> maxabs1(static_cast<size_t>(std::max(m1, 0)), 0.0f);
        std::vector<float> maxabs2(static_cast<size_t>(m2), 0.0f);
#pragma omp parallel if (n_sample >= detail::kParallelBuild)
        errors.run([&] {
            std::vector<float> x(static_cast<size_t>(dim)), p(kMaxProjections);
            std::vector<float> mx1(maxabs1.size(), 0.0f), mx2(maxabs2.size(), 0.0f);
            const detail::Block blk = detail::my_block(n_sample);
            for (int64_t g = blk.begin; g < blk.end; ++g) {
                if (rows_f32_) {
                    std::copy(rows_f32_ + g * dim, rows_f32_ + (g + 1) * dim, x.begin());
                } else {
                    const uint8_t* src = vectors + g * dim;
                    for (int32_t i = 0; i < dim; ++i) x[i] = static_cast<float>(src[i]);
                }
                if (normalise) {
                    const float s = sum_sq(x.data(), dim);
                    const float nrm = std::sqrt(s);
                    if (rows_f32_ ? s > 1e-10f : nrm > 1e-10f) {
                        const float inv = 1.0f / nrm;
                        for (int32_t i = 0; i < dim; ++i) x[i] = x[i] * inv;
                    }
                }
                if (m1 > 0) {
                    detail::project_rows(bt1.data(), m1, dim, x.data(), p.data());
                    for (int32_t r = 0; r < m1; ++r) mx1[r] = std::max(mx1[r], std::fabs(p[r]));
                }
                if (m2 > 0) {
                    detail::project_rows(bt2.data(), m2, dim, x.data(), p.data());
                    for (int32_t r = 0; r < m2; ++r) mx2[r] = std::max(mx2[r], std::fabs(p[r]));
                }
            }
#pragma omp critical(tavrina_maxabs)
            {
                for (size_t r = 0; r < mx1.size(); ++r) maxabs1[r] = std::max(maxabs1[r], mx1[r]);
                for (size_t r = 0; r < mx2.size(); ++r) maxabs2[r] = std::max(maxabs2[r], mx2[r]);
            }
        });
        errors.rethrow();
        for (int32_t r = 0; r < m1; ++r) scale1[r] = detail::quant_step(maxabs1[r]);
        for (int32_t r = 0; r < m2; ++r) scale2[r] = detail::quant_step(maxabs2[r]);
    }

    // Projection of every vector, block by block. A saturated code c of projection p is off by
    // |p - c step| > step / 2; the parts beyond half a step make the vector's excess error.
    const auto stage = [&](const std::vector<float>& bt, int32_t m, const float* scale,
                           float* codes_f, int8_t* codes_q, float* resid, int64_t g, const float* x,
                           float* p, ClipList& clipped) {
        if (m < 1) {
            if (!measure_only) resid[g] = std::fabs(norms[g]);
            return;
        }
        detail::project_rows(bt.data(), m, dim, x, p);
        if (f32) {
            std::copy(p, p + m, codes_f + g * m);
        } else {
            int8_t* row = codes_q + g * m;
            double excess = 0.0;
            for (int32_t r = 0; r < m; ++r) {
                const int8_t c = measure_only ? row[r] : detail::quantize_code(p[r], scale[r]);
                if (!measure_only) row[r] = c;
                if (c == 127 || c == -128) {
                    const double e = std::fabs(static_cast<double>(p[r]) -
                                               static_cast<double>(c) * scale[r]) -
                                     0.5 * scale[r];
                    if (e > 0.0) excess += e * e;
                }
            }
            // Rounded up a little, so that the float allowance is never below the error.
            if (excess > 0.0)
                clipped.emplace_back(static_cast<int32_t>(g),
                                     static_cast<float>(std::sqrt(excess) * (1.0 + 1e-6)));
        }
        if (!measure_only) {
            const float s = sum_sq(p, m);
            resid[g] = std::sqrt(std::max(0.0f, norms[g] * norms[g] - s));
        }
    };
    const int slots = detail::max_threads();
    for (int64_t start = first; start < n; start += kBlockRows) {
        const int64_t rows_in_block = std::min(n - start, kBlockRows);
        // Thread t takes the t-th contiguous block, so its clipped vectors, appended in thread
        // order, keep the lists ascending by id.
        std::vector<ClipList> part1(static_cast<size_t>(slots)), part2(static_cast<size_t>(slots));
#pragma omp parallel if (rows_in_block >= detail::kParallelBuild)
        errors.run([&] {
            std::vector<float> x(static_cast<size_t>(dim)), p(kMaxProjections);
            const detail::Block blk = detail::my_block(rows_in_block);
            ClipList& c1 = part1[detail::thread_num()];
            ClipList& c2 = part2[detail::thread_num()];
            for (int64_t g = start + blk.begin; g < start + blk.end; ++g) {
                if (float_source) {
                    std::copy(float_source + g * dim, float_source + (g + 1) * dim, x.begin());
                } else {
                    const uint8_t* src = vectors + g * dim;
                    for (int32_t i = 0; i < dim; ++i) x[i] = static_cast<float>(src[i]);
                }
                const float s = sum_sq(x.data(), dim);
                const float nrm = std::sqrt(s);
                if (!measure_only) {
                    raw_norms[g] = nrm;
                    norms[g] = normalise ? 1.0f : nrm;
                }
                if (normalise && (float_source ? s > 1e-10f : nrm > 1e-10f)) {
                    const float inv = 1.0f / nrm;
                    for (int32_t i = 0; i < dim; ++i) x[i] = x[i] * inv;
                }
                stage(bt1, m1, scale1.get(), codes1_f32.get(), codes1_i8.get(), resid1.get(), g,
                      x.data(), p.data(), c1);
                if (cfg.m2 > 0)
                    stage(bt2, m2, scale2.get(), codes2_f32.get(), codes2_i8.get(), resid2.get(), g,
                          x.data(), p.data(), c2);
            }
        });
        errors.rethrow();
        for (int t = 0; t < slots; ++t) {
            clipped1_.insert(clipped1_.end(), part1[t].begin(), part1[t].end());
            clipped2_.insert(clipped2_.end(), part2[t].begin(), part2[t].end());
        }
    }
    if (!measure_only) update_resid1_mean();
}

// ------------------------------------------------------------------ bases and vectors

void TavrinaL2::set_basis(const float* basis1_rows, const float* basis2_rows) {
    if (!built || basis1_rows == nullptr || !has_vectors()) return;
    const int64_t dim = cfg.dim;
    std::copy(basis1_rows, basis1_rows + cfg.m1 * dim, basis1.get());
    if (cfg.m2 > 0 && basis2_rows != nullptr)
        std::copy(basis2_rows, basis2_rows + cfg.m2 * dim, basis2.get());

    if (cfg.float_codes == 0) {
        // int8 codes only mean something with steps fitted to their basis: derive both anew,
        // exactly as a build with these bases.
        project_all();
        return;
    }

    const int64_t n = count;
    const bool normalise = cfg.metric == 0 && cfg.normalize;
    const int32_t m2 = cfg.m2 > 0 ? cfg.m2 : 0;
    const std::vector<float> bt1 = transposed(basis1.get(), std::max(cfg.m1, 0), cfg.dim);
    const std::vector<float> bt2 = transposed(basis2.get(), m2, cfg.dim);
    ostrel_common::OmpExceptionCapture errors;
#pragma omp parallel if (n >= detail::kParallelBuild)
    errors.run([&] {
        std::vector<float> x(static_cast<size_t>(dim));
        const detail::Block blk = detail::my_block(n);
        for (int64_t i = blk.begin; i < blk.end; ++i) {
            if (rows_f32_) {
                std::copy(rows_f32_ + i * dim, rows_f32_ + (i + 1) * dim, x.begin());
            } else if (vectors_f32) {
                std::copy(vectors_f32.get() + i * dim, vectors_f32.get() + (i + 1) * dim,
                          x.begin());
            } else {
                for (int64_t c = 0; c < dim; ++c) x[c] = static_cast<float>(vectors[i * dim + c]);
            }
            float h;
            if (normalise) {
                const float nrm = std::sqrt(sum_sq(x.data(), cfg.dim));
                if (nrm > 1e-10f) {
                    const float inv = 1.0f / nrm;
                    for (int64_t c = 0; c < dim; ++c) x[c] = x[c] * inv;
                }
                h = 1.0f;
            } else {
                h = sum_sq(x.data(), cfg.dim);
            }
            const int32_t m1 = std::max(cfg.m1, 0);
            float* p1 = codes1_f32.get() + i * m1;
            detail::project_rows(bt1.data(), m1, cfg.dim, x.data(), p1);
            resid1[i] = std::sqrt(std::max(0.0f, h - sum_sq(p1, m1)));
            if (m2 > 0) {
                float* p = codes2_f32.get() + i * m2;
                detail::project_rows(bt2.data(), m2, cfg.dim, x.data(), p);
                resid2[i] = std::sqrt(std::max(0.0f, h - sum_sq(p, m2)));
            }
        }
    });
    errors.rethrow();
    update_resid1_mean();
}

bool TavrinaL2::attach_vectors(const uint8_t* rows, int32_t n) {
    if (!built || rows == nullptr || n != count) return false;
    rows_f32_ = nullptr;
    if (rows != vectors_u8_owned.get()) {
        vectors_f32.reset();
        vectors_u8_owned.reset();
    }
    vectors = rows;
    project_all(true);
    return true;
}

bool TavrinaL2::attach_vectors_float32(const float* rows, int32_t n) {
    if (!built || rows == nullptr || n != count) return false;
    const int64_t elems = static_cast<int64_t>(n) * cfg.dim;
    auto f = alloc_array<float>(elems);
    auto b = alloc_array<uint8_t>(elems);
    std::copy(rows, rows + elems, f.get());
    for (int64_t e = 0; e < elems; ++e) b[e] = detail::float_to_byte(rows[e]);
    rows_f32_ = nullptr;
    vectors_f32 = std::move(f);
    vectors_u8_owned = std::move(b);
    vectors = vectors_u8_owned.get();
    project_all(true);
    return true;
}

// ------------------------------------------------------------------ updates

namespace {

// The array a of `used` elements, grown to n (the new elements zero). Null stays null.
template <typename T>
void grow_to(std::unique_ptr<T[]>& a, int64_t used, int64_t n) {
    if (!a) return;
    auto b = alloc_array<T>(n);
    std::copy(a.get(), a.get() + std::min(used, n), b.get());
    a = std::move(b);
}

// Moves rows keep[i] (width elements each, keep ascending) to row i, in place.
template <typename T>
void compact_rows(T* a, const int32_t* keep, int64_t n, int64_t width) {
    if (a == nullptr || width < 1) return;
    for (int64_t i = 0; i < n; ++i)
        if (keep[i] != i) std::copy_n(a + keep[i] * width, width, a + i * width);
}

}  // namespace

void TavrinaL2::append_rows(const uint8_t* bytes, const float* float_rows, int32_t n) {
    const auto refuse = [](const char* why) {
        throw std::invalid_argument(std::string("TavrinaL2: cannot append: ") + why);
    };
    if (!built) refuse("the index is not built");
    if (vectors_f32 || vectors_u8_owned) refuse("the index holds a float copy (build_float32)");
    if ((rows_f32_ != nullptr) != (float_rows != nullptr) || (bytes == nullptr) == (float_rows == nullptr))
        refuse("the rows are not of the kind the index was built from");
    if (n < count) refuse("fewer rows than the index holds");
    const int64_t old = count;
    if (float_rows) {
        const int64_t bad = detail::first_unusable_row(float_rows + old * cfg.dim, n - old, cfg.dim);
        if (bad >= 0)
            throw std::invalid_argument("TavrinaL2: new row " + std::to_string(bad) +
                                        " holds NaN or inf, or its squared norm overflows float32");
    }
    const int64_t m1 = std::max(cfg.m1, 0), m2 = std::max(cfg.m2, 0);
    // Every array is grown before any is replaced, so that a failed allocation leaves the
    // index as it was.
    std::unique_ptr<float[]> r1 = std::move(resid1), r2 = std::move(resid2),
                             raw = std::move(raw_norms), nrm = std::move(norms),
                             f1 = std::move(codes1_f32), f2 = std::move(codes2_f32);
    std::unique_ptr<int8_t[]> q1 = std::move(codes1_i8), q2 = std::move(codes2_i8);
    try {
        grow_to(r1, old, n);
        grow_to(r2, old, n);
        grow_to(raw, old, n);
        grow_to(nrm, old, n);
        grow_to(f1, old * m1, n * m1);
        grow_to(f2, old * m2, n * m2);
        grow_to(q1, old * m1, n * m1);
        grow_to(q2, old * m2, n * m2);
    } catch (...) {
        resid1 = std::move(r1), resid2 = std::move(r2), raw_norms = std::move(raw);
        norms = std::move(nrm), codes1_f32 = std::move(f1), codes2_f32 = std::move(f2);
        codes1_i8 = std::move(q1), codes2_i8 = std::move(q2);
        throw;
    }
    resid1 = std::move(r1), resid2 = std::move(r2), raw_norms = std::move(raw);
    norms = std::move(nrm), codes1_f32 = std::move(f1), codes2_f32 = std::move(f2);
    codes1_i8 = std::move(q1), codes2_i8 = std::move(q2);
    vectors = bytes;
    rows_f32_ = float_rows;
    count = n;
    project_all(false, old);
}

void TavrinaL2::keep_rows(const int32_t* keep, int32_t n, const uint8_t* bytes,
                          const float* float_rows) {
    if (!built) throw std::invalid_argument("TavrinaL2: cannot remove from an unbuilt index");
    if (n < 0 || n > count) throw std::invalid_argument("TavrinaL2: more vectors kept than held");
    for (int32_t i = 0; i < n; ++i)
        if (keep[i] < 0 || keep[i] >= count || (i > 0 && keep[i] <= keep[i - 1]))
            throw std::invalid_argument("TavrinaL2: kept ids must be ascending and in range");
    if ((rows_f32_ != nullptr) != (float_rows != nullptr))
        throw std::invalid_argument("TavrinaL2: the rows are not of the kind the index holds");
    const int64_t m1 = std::max(cfg.m1, 0), m2 = std::max(cfg.m2, 0);
    compact_rows(resid1.get(), keep, n, 1);
    compact_rows(resid2.get(), keep, n, 1);
    compact_rows(raw_norms.get(), keep, n, 1);
    compact_rows(norms.get(), keep, n, 1);
    compact_rows(codes1_f32.get(), keep, n, m1);
    compact_rows(codes2_f32.get(), keep, n, m2);
    compact_rows(codes1_i8.get(), keep, n, m1);
    compact_rows(codes2_i8.get(), keep, n, m2);
    compact_rows(vectors_f32.get(), keep, n, cfg.dim);
    compact_rows(vectors_u8_owned.get(), keep, n, cfg.dim);
    // Clipped vectors keep their allowances under their new ids; the dropped ones leave.
    for (ClipList* list : {&clipped1_, &clipped2_}) {
        ClipList kept;
        size_t at = 0;
        for (const auto& e : *list) {
            while (at < static_cast<size_t>(n) && keep[at] < e.first) ++at;
            if (at < static_cast<size_t>(n) && keep[at] == e.first)
                kept.emplace_back(static_cast<int32_t>(at), e.second);
        }
        *list = std::move(kept);
    }
    if (vectors_u8_owned) {
        vectors = vectors_u8_owned.get();
    } else {
        vectors = bytes;
        rows_f32_ = float_rows;
    }
    count = n;
    update_resid1_mean();
}

float TavrinaL2::clip_excess(int32_t id, int32_t stage) const {
    const ClipList& list = clipped(stage);
    const auto it = std::lower_bound(list.begin(), list.end(), std::make_pair(id, -1.0f));
    return it != list.end() && it->first == id ? it->second : 0.0f;
}

// ------------------------------------------------------------------ bounds and scores

float TavrinaL2::ub_raw(int32_t id, int32_t stage, const float* qproj, float qresid,
                        float qslack) const {
    const bool one = stage == 1;
    const int32_t m = std::max(0, one ? cfg.m1 : cfg.m2);
    detail::BoundScan s;
    s.m = m;
    // Without stage-2 arrays the whole vector lies outside the (empty) basis: its norm is the
    // residual.
    s.resid = one ? resid1.get() : (resid2 ? resid2.get() : norms.get());
    s.qresid = qresid;
    float w[kMaxProjections];
    if (cfg.float_codes != 0) {
        s.codes_f32 = one ? codes1_f32.get() : codes2_f32.get();
        s.w = qproj;
        s.margin = 1e-4f;
    } else {
        const float* scale = one ? scale1.get() : scale2.get();
        for (int32_t j = 0; j < m; ++j) w[j] = scale[j] * qproj[j];
        s.codes_i8 = one ? codes1_i8.get() : codes2_i8.get();
        s.w = w;
        s.qslack = qslack;
        s.margin = 1e-5f;
    }
    float ub = detail::bound_of(s, id);
    const float excess = cfg.float_codes != 0 ? 0.0f : clip_excess(id, one ? 1 : 2);
    if (excess > 0.0f) {
        float qp = 0.0f;
        for (int32_t j = 0; j < m; ++j) qp = qp + qproj[j] * qproj[j];
        ub = ub + excess * std::sqrt(qp);
    }
    return ub;
}

float TavrinaL2::exact_score(int32_t id, const float* q) const {
    const int64_t off = static_cast<int64_t>(id) * cfg.dim;
    if (rows_f32_) {
        const float* row = rows_f32_ + off;
        if (cfg.metric == 1) return detail::exact_l2_f32(row, q, cfg.dim);
        if (cfg.metric == 2) return detail::exact_dot_f32(row, q, cfg.dim);
        return detail::exact_cos_f32(row, q, cfg.dim);
    }
    if (vectors == nullptr) return 0.0f;
    if (cfg.metric == 1) return detail::exact_l2_u8(vectors + off, q, cfg.dim);
    if (cfg.metric == 2) return detail::exact_dot_u8(vectors + off, q, cfg.dim);
    if (vectors_f32 && cfg.float_codes != 0)
        return detail::exact_cos_f32(vectors_f32.get() + off, q, cfg.dim);
    return detail::exact_cos_u8(vectors + off, q, cfg.dim);
}

float l2_sq(const uint8_t* a, const float* b, int32_t len) {
    return len > 0 ? detail::exact_l2_u8(a, b, len) : 0.0f;
}

}  // namespace ostrel_tavrina
