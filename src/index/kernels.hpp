// Inner loops of the vector index. Each has a scalar version and an AVX2 version with identical
// arithmetic (the same products, the same additions in the same order), chosen once at run time
// by cpu_has_avx2(); the tests run both.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace ostrel_tavrina::detail {

// out[r] = sum over i < dim, in index order, of basis[r][i] * x[i], for r < m. bt is the basis
// transposed: bt[i * m + r] = basis[r][i]. The AVX2 version puts rows in lanes, so every output
// keeps the sequential order of a plain dot product.
void project_rows(const float* bt, int32_t m, int32_t dim, const float* x, float* out);
void project_rows_scalar(const float* bt, int32_t m, int32_t dim, const float* x, float* out);
void project_rows_avx2(const float* bt, int32_t m, int32_t dim, const float* x, float* out);

// Projected inner product of one stored code row with weights w (w[j] = step[j] * qproj[j] for
// int8 codes, qproj[j] for float codes): sixteen partial sums over blocks of 16 codes; lanes l
// and l + 8 added; then ((v0 + v1) + (v2 + v3)) + ((v4 + v5) + (v6 + v7)); then the tail codes
// one by one.
float dot_codes_i8(const int8_t* c, const float* w, int32_t m);
float dot_codes_i8_scalar(const int8_t* c, const float* w, int32_t m);
float dot_codes_i8_avx2(const int8_t* c, const float* w, int32_t m);
float dot_codes_f32(const float* c, const float* w, int32_t m);
float dot_codes_f32_scalar(const float* c, const float* w, int32_t m);
float dot_codes_f32_avx2(const float* c, const float* w, int32_t m);

// One stage's bound over many vectors. For vector i:
//   ub = ((resid[i] * qresid + dot_codes(row i, w)) + qslack) + margin
//   key = L2 ? (norms[i] * norms[i] + qn2) - 2 * ub : -ub
struct BoundScan {
    const int8_t* codes_i8 = nullptr;  // one of the two code arrays, (count, m)
    const float* codes_f32 = nullptr;
    int32_t m = 0;
    const float* w = nullptr;  // m weights
    const float* resid = nullptr;
    float qresid = 0.0f;
    float qslack = 0.0f;
    float margin = 0.0f;
    const float* norms = nullptr;  // set under L2 only
    float qn2 = 0.0f;
};

float bound_of(const BoundScan& s, int64_t i);
// Vectors begin .. end - 1 into keys[0 ..) and ubs[0 ..).
void scan_bounds_range(const BoundScan& s, int64_t begin, int64_t end, float* keys, float* ubs);
void scan_bounds_range_scalar(const BoundScan& s, int64_t begin, int64_t end, float* keys,
                              float* ubs);
// Vectors ids[0 .. n) into keys and ubs.
void scan_bounds_ids(const BoundScan& s, const int32_t* ids, int64_t n, float* keys, float* ubs);
void scan_bounds_ids_scalar(const BoundScan& s, const int32_t* ids, int64_t n, float* keys,
                            float* ubs);

// The pass of the certified search over int8 codes: for every vector, an upper bound of its inner
// product with the query from integer arithmetic, and whether that bound lets it still beat a
// threshold. The query weights are rounded to int16 (w[j] ~ wscale * w16[j]); the code sums
// are then exact integers, and `slack` covers everything the rounding can lose (the int8 codes'
// half steps, the weights' rounding, the bound's margin). For vector i:
//   ub  = (resid[i] * qresid + wscale * sum_j codes[i][j] * w16[j]) + slack
//   L2:     passes when (norms[i]^2 + qn2) - 2 ub <= threshold + (norms[i]^2 + qn2) * rel
//   cosine: passes when ub >= threshold - abs_allow (raw: ub / (norms[i] * qnorm), or 0 when
//           that product is <= 1e-10)
// With resid16 set, resid[i] is read as the half resid16[i] times resid16_scale instead; with
// sqnorm16 set (L2), norms[i]^2 as the half sqnorm16[i] times sqnorm16_scale. Halves rounded up
// (resid) and down (squared norms) keep the bound a bound in half the bytes.
// v (finite, >= 0) as halves of CodePass::resid16 / sqnorm16 and their scale, a power of two
// that puts the largest near 2^15: each half rounded up (or down), so that the half times scale
// is >= v[i] (or <= v[i]). Padded with zeros to `padded` values.
std::vector<uint16_t> scaled_halves(const std::vector<float>& v, size_t padded, bool up,
                                    float& scale);

struct CodePass {
    const int8_t* codes = nullptr;  // (count, m)
    int32_t m = 0;
    const int16_t* w16 = nullptr;  // m weights
    float wscale = 0.0f;
    const float* resid = nullptr;
    float qresid = 0.0f;
    float slack = 0.0f;
    const float* norms = nullptr;
    float qn2 = 0.0f;
    float qnorm = 0.0f;
    int mode = 0;  // 0 L2, 1 cosine, 2 raw cosine
    float rel = 0.0f;
    float abs_allow = 0.0f;
    const uint16_t* resid16 = nullptr;
    float resid16_scale = 1.0f;
    const uint16_t* sqnorm16 = nullptr;
    float sqnorm16_scale = 1.0f;
    // Rows of codes_stride bytes (0: m), each with its float resid (unaligned) right after its
    // m codes when resid_in_rows: one cache line then serves both. Read by code_pass_more only
    // (code_pass and the block passes take codes m apart and resid16 or resid).
    int32_t codes_stride = 0;
    bool resid_in_rows = false;
};
// Vectors begin .. end - 1 that pass `threshold`: their ids into ids and their bounds into ubs;
// returns how many. Both versions make the same decisions (the same integer sums, the same
// float operations).
int64_t code_pass(const CodePass& s, float threshold, int64_t begin, int64_t end, int32_t* ids,
                  float* ubs);
int64_t code_pass_scalar(const CodePass& s, float threshold, int64_t begin, int64_t end,
                         int32_t* ids, float* ubs);

// The same pass over codes laid out in blocks of sixteen vectors, for a scan that reads only
// the first s.m components (s.m even): in block b (vectors 16b .. 16b + 15) the codes of
// components 2t and 2t + 1 of lane l are bytes 32t + 2l and 32t + 2l + 1 of the block's 16 * s.m
// bytes. The bound is the CodePass bound with resid and qresid taken as the norms outside the
// span of those components. Vectors begin .. end - 1 that pass: their numbers into ids and their
// integer code sums into sums; returns how many, ascending. resid and norms are read for whole
// blocks (and so are resid16 and sqnorm16): they must be readable up to the end of the block
// holding end - 1.
int64_t block_pass(const CodePass& s, float threshold, int64_t begin, int64_t end, int32_t* ids,
                   int32_t* sums);
int64_t block_pass_scalar(const CodePass& s, float threshold, int64_t begin, int64_t end,
                          int32_t* ids, int32_t* sums);
int64_t block_pass_avx2(const CodePass& s, float threshold, int64_t begin, int64_t end,
                        int32_t* ids, int32_t* sums);
// Needs AVX-512 with the Byte and Word instructions (ostrel_common::cpu_has_avx512bw).
int64_t block_pass_avx512(const CodePass& s, float threshold, int64_t begin, int64_t end,
                          int32_t* ids, int32_t* sums);

// The second step after block_pass: vector ids[j] adds the sum of its row of s.codes (s.m codes
// of row layout, weights s.w16) to sums[j], and is kept when the CodePass bound of the whole sum
// passes. The kept ids move to the front of ids (order kept), their bounds into ubs; returns how
// many.
int64_t code_pass_more(const CodePass& s, float threshold, int32_t* ids, const int32_t* sums,
                       int64_t n, float* ubs);

// The certified pass of several queries over the same vectors, for a batch. block_codes
// rearranges the row codes of `blocks` blocks of sixteen vectors from `begin` (m even) into the
// layout of block_pass, each code widened to int16 (the widening is then done once for every
// query of the batch, not once per query); group_pass then tests vectors begin .. begin + 16 * blocks - 1 for
// queries passes_of[0 .. nq) (each with m = that m, mode 0 or 1) against thresholds[j],
// writing query j's passing ids and bounds to ids[j] and ubs[j] (ascending) and their number
// to counts[j]: the same decisions and bounds as code_pass. The AVX2 version loads each block's
// codes once for up to four queries.
void block_codes(const int8_t* codes, int32_t m, int64_t begin, int64_t blocks, int16_t* out);
void block_codes_scalar(const int8_t* codes, int32_t m, int64_t begin, int64_t blocks,
                        int16_t* out);
void block_codes_avx2(const int8_t* codes, int32_t m, int64_t begin, int64_t blocks, int16_t* out);
void group_pass(const CodePass* const* passes_of, const float* thresholds, int nq,
                const int16_t* blocked, int64_t begin, int64_t blocks, int32_t* const* ids,
                float* const* ubs, int64_t* counts);
void group_pass_scalar(const CodePass* const* passes_of, const float* thresholds, int nq,
                       const int16_t* blocked, int64_t begin, int64_t blocks, int32_t* const* ids,
                       float* const* ubs, int64_t* counts);
void group_pass_avx2(const CodePass* const* passes_of, const float* thresholds, int nq,
                     const int16_t* blocked, int64_t begin, int64_t blocks, int32_t* const* ids,
                     float* const* ubs, int64_t* counts);

// Exact scores of one row against query q (dim floats), sums in index order: the squared
// distance, the cosine (0 when either norm product is <= 1e-10) and the inner product.
float exact_l2_u8(const uint8_t* row, const float* q, int32_t dim);
float exact_l2_f32(const float* row, const float* q, int32_t dim);
float exact_cos_u8(const uint8_t* row, const float* q, int32_t dim);
float exact_cos_f32(const float* row, const float* q, int32_t dim);
float exact_dot_u8(const uint8_t* row, const float* q, int32_t dim);
float exact_dot_f32(const float* row, const float* q, int32_t dim);

// Exact scores of many rows: rows ids[0 .. n) of u8 (or of f32 when set), dim wide; with ids
// null, rows first .. first + n - 1. The AVX2
// version scores eight rows at once with rows in lanes (an 8 x 8 tile transposed in registers),
// so every score equals the single-row function's.
struct ExactRows {
    const uint8_t* u8 = nullptr;
    const float* f32 = nullptr;  // when set, these rows instead of u8
    int32_t dim = 0;
    bool l2 = false;   // squared distance
    bool dot = false;  // inner product (when not l2); neither: cosine
};
void exact_scores(const ExactRows& rows, const int32_t* ids, int64_t first, int64_t n,
                  const float* q, float* out);
void exact_scores_scalar(const ExactRows& rows, const int32_t* ids, int64_t first, int64_t n,
                         const float* q, float* out);
void exact_scores_avx2(const ExactRows& rows, const int32_t* ids, int64_t first, int64_t n,
                       const float* q, float* out);

}  // namespace ostrel_tavrina::detail
