// Vector index TavrinaL2: every vector is projected onto two orthonormal bases (stage 1 with m1
// rows, stage 2 with m2 rows); the projections (int8 codes with a per-projection step, or
// float32), the norm of the part outside each basis's span and the vector's norm give cheap upper
// bounds on the inner product with a query. A search keeps the best share of the vectors by
// stage-1 bound, then by stage-2 bound, re-ranks the survivors by exact score and certifies
// which of the remaining vectors cannot enter the result.
//
// Conventions of namespace ostrel_tavrina: matrices are row-major, x[i * d + j]; float32 unless
// named otherwise; an id is the row number of an indexed vector. Candidate keys order vectors,
// lower is better: under the L2 metric a lower bound of the squared distance, otherwise the
// negated upper bound of the inner product.
//
// Threads: searches only read the index and may run concurrently; build, build_float32,
// set_basis, load_index and attach_vectors need exclusive use of the object.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace ostrel_tavrina {

// The working buffers of build and search hold this many projections per stage.
inline constexpr int32_t kMaxProjections = 256;

// Index configuration, copied whole into every index. Only dim, m1 and m2 change after
// construction (by load_index); the remaining fields may be changed between searches through
// TavrinaL2::cfg, except metric, float_codes, normalize and learned_basis, which shape the built
// arrays and must stay as they were at build time.
struct Config {
    int32_t dim = 64;               // components per vector
    int32_t seed = 42;              // seed of every random draw of the build
    int32_t basis_sample = 10000;   // largest number of vectors sampled to learn a basis
    int32_t metric = 0;             // 1 = squared L2; 2 = inner product; otherwise cosine
    int32_t float_codes = 0;        // 0 = int8 codes with a per-projection step; else float32
    int32_t learned_basis = 0;      // 1 = bases learned from the data; else random orthonormal
    int32_t m1 = 32;                // stage-1 projections, at most kMaxProjections
    int32_t m2 = 64;                // stage-2 projections, at most kMaxProjections; <= 0: none
    int32_t k = 10;                 // results per search
    double stage1_keep_frac = 0.5;  // share of all vectors kept after stage 1
    double stage2_keep_frac = 0.2;  // share of all vectors kept after stage 2
    int32_t stage1_keep_min = 100;
    int32_t stage2_keep_min = 10;
    int32_t stage2_keep_max = 256;
    bool blend_bounds = true;  // final keys blend the two stage bounds
    bool exact_rerank = true;  // survivors are rescored exactly
    bool normalize = true;     // under cosine, vectors and queries are scaled to unit length
    bool early_stop = false;   // exact rescoring walks in bound order and stops early
};

// Result of every search. A default record is all zeros and empty.
struct SearchResult {
    std::vector<int> ids;               // best first, at most k
    int32_t stage1_count = 0;           // candidates kept after stage 1
    int32_t stage2_count = 0;           // kept after stage 2 (= stage1_count without stage 2)
    int32_t exact_count = 0;            // exact scores computed by the re-ranking
    double latency_ms = 0.0;            // wall time of the call
    int64_t scanned = 0;                // vectors scored at stage 1
    int64_t bound_violations = 0;       // rescored vectors whose exact score beat their bound
    double blend_shift = 0.0;           // mean |blended key - stage-2 key|
    int64_t excluded_count = 0;         // vectors certified excluded
    int64_t uncertified = 0;            // vectors neither rescored nor certified excluded
    int64_t exact_evaluated = 0;        // = exact_count
    double kth_score = 0.0;             // exact score of the k-th result, the certificate threshold
    std::vector<int64_t> excluded_ids;  // ascending
    std::vector<float> excluded_upper_bounds;    // their stage-1 upper bounds
    std::vector<float> excluded_lower_bounds;    // their squared-distance lower bounds (L2 only)
    std::vector<float> excluded_residual_terms;  // qresid * resid1[id]
};

// One entry of an audit trail (search_audited).
struct AuditRecord {
    int64_t doc_id = 0;
    double true_cosine = 0.0;      // exact score (a squared distance under L2)
    double projected_score = 0.0;  // excluded: upper bound - residual term (- 1e-4, float codes)
    double residual_term = 0.0;    // excluded: the residual term of the bound
    double upper_bound = 0.0;      // excluded: the stage-1 upper bound
    double threshold = 0.0;        // the search's kth_score
    bool excluded = false;
    std::string stage;  // "stage1" (excluded) or "in_topk" (result)
};

// Result of search_audited. A default record is all zeros and empty.
struct AuditedResult {
    SearchResult result;                   // latency_ms covers the search and the audit
    std::vector<AuditRecord> audit_trail;  // excluded records in certificate order, then results
    int64_t indexed = 0;                   // the index's count
    int64_t excluded_listed = 0;           // entries of result.excluded_ids
};

// One committed sample of search_with_commitment.
struct AuditSample {
    int64_t doc_id = 0;
    float upper_bound = 0.0f;  // its stage-1 upper bound
    bool excluded = false;     // always true in samples of search_with_commitment
};

// Result of search_with_commitment. A default record is all zeros and empty.
struct CommitmentResult {
    int64_t excluded_count = 0;        // vectors the stage-1 bound excludes against threshold
    float threshold = 0.0f;            // exact score of the result at the chosen rank
    std::vector<AuditSample> samples;  // at most max_samples
    std::vector<int> ids;              // the staged search's ids
    int64_t scanned = 0;               // from the staged search
    int64_t bound_violations = 0;      // from the staged search
    double latency_ms = 0.0;           // the search and the sampling
};

// One array of an index file: its name, length and the member of TavrinaL2 that holds it
// (exactly one of f32 and i8 is set).
struct IndexFileArray {
    const char* name;
    uint64_t elements;
    std::unique_ptr<float[]>* f32;
    std::unique_ptr<int8_t[]>* i8;

    uint64_t bytes() const { return elements * (f32 != nullptr ? 4 : 1); }
    char* data() const {
        return f32 != nullptr ? reinterpret_cast<char*>(f32->get())
                              : reinterpret_cast<char*>(i8->get());
    }
    // A new, value-initialised array of `elements` entries in the member.
    void allocate() const;
};

class TavrinaL2 {
  public:
    // Copies cfg. When 0 < m2 <= m1, m2 becomes min(m1 + 1, dim). Throws std::invalid_argument
    // when m1 or the resulting m2 exceeds kMaxProjections.
    explicit TavrinaL2(const Config& cfg);
    ~TavrinaL2();
    TavrinaL2(const TavrinaL2&) = delete;
    TavrinaL2& operator=(const TavrinaL2&) = delete;

    // ---- state; read-only for callers (see Config for the fields that may change)
    Config cfg;
    const uint8_t* vectors = nullptr;  // borrowed: count x dim bytes, the indexed vectors
    int32_t count = 0;
    bool built = false;
    double build_seconds = 0.0;
    std::unique_ptr<float[]> basis1;              // (m1, dim), row r is projection r
    std::unique_ptr<float[]> basis2;              // (m2, dim), only when m2 > 0
    std::unique_ptr<float[]> vectors_f32;         // (count, dim) float copy, when made
    std::unique_ptr<uint8_t[]> vectors_u8_owned;  // (count, dim) bytes made by build_float32
    std::unique_ptr<int8_t[]> codes1_i8;          // (count, m1), int8 codes
    std::unique_ptr<int8_t[]> codes2_i8;          // (count, m2)
    std::unique_ptr<float[]> codes1_f32;          // (count, m1), float projections
    std::unique_ptr<float[]> codes2_f32;          // (count, m2)
    std::unique_ptr<float[]> scale1;              // (m1) quantisation step per projection
    std::unique_ptr<float[]> scale2;              // (m2)
    std::unique_ptr<float[]> resid1;              // (count) norm outside the span of basis1
    std::unique_ptr<float[]> resid2;              // (count) the same for basis2
    std::unique_ptr<float[]> raw_norms;           // (count) Euclidean norm before normalisation
    std::unique_ptr<float[]> norms;               // (count) norm as indexed (1 when normalised)

    // ---- build
    // Indexes count rows of dim bytes. The rows are borrowed and must stay alive and unchanged
    // while searches run. A float copy left by an earlier build_float32 is discarded. A build
    // that throws (negative count, allocation failure) leaves the index empty and unbuilt.
    void build(const uint8_t* vectors, int32_t count);
    // Keeps a copy of count x dim floats (expected in [-1, 1]), converts it to bytes
    // ((1 + x) * 127.5, clamped to 0..255) and builds over those bytes.
    void build_float32(const float* vectors, int32_t count);
    // Replaces the bases of a built index (m1 x dim floats, and m2 x dim when basis2_rows is not
    // null) and recomputes the projections and residuals. With int8 codes the steps and codes
    // are derived anew exactly as a build with these bases would. Does nothing on an unbuilt
    // index, with a null basis1_rows, or on an index without vectors.
    void set_basis(const float* basis1_rows, const float* basis2_rows);

    // ---- float rows
    // Indexes count rows of dim floats as they are, for any finite values: the steps, codes,
    // norms and residuals come from the floats, and exact scores are computed on them (squared
    // distances, cosines or inner products in the caller's units). The rows are borrowed, like
    // the bytes of build, and must stay alive and unchanged while searches run; no byte image
    // is made. Throws std::invalid_argument naming the first row that holds NaN or inf or
    // whose squared norm overflows float32 (the index is then empty and unbuilt).
    void build_rows(const float* rows, int32_t count);
    // Attaches float rows to a loaded index (borrowed, as in build_rows). False unless the index
    // is built and count equals its count; throws like build_rows for rows that are not finite.
    bool attach_rows(const float* rows, int32_t count);
    // The float rows of build_rows or attach_rows; null otherwise.
    const float* float_rows() const { return rows_f32_; }
    // Whether exact scores can be computed: bytes or float rows are present.
    bool has_rows() const { return vectors != nullptr || rows_f32_ != nullptr; }
    // The rows exact scores read, as an identity (bytes or float rows; null without).
    const void* rows_identity() const {
        return rows_f32_ != nullptr ? static_cast<const void*>(rows_f32_)
                                    : static_cast<const void*>(vectors);
    }
    // Largest norm of an indexed vector as indexed (norms); 0 for an empty index.
    float max_norm() const { return max_norm_; }

    // ---- index files ("OTAVRIN1": header, bases, codes, steps, residuals, norms; no vectors)
    // False when unbuilt, when the file cannot be written completely, or when a code array of
    // the configured kind is missing.
    bool save_index(const std::string& path) const;
    // Replaces the index with a file's content; dim, m1 and m2 are taken from the file, the
    // code kind from this index's float_codes. False (and unbuilt) when the file cannot be
    // read, its header is out of range (m1, m2 above kMaxProjections included) or it is shorter
    // than its header announces. Vectors are never stored in the file: a load detaches any
    // earlier vectors, and until attach_vectors is called the index has none (see below).
    bool load_index(const std::string& path);
    // load_index for a file that must fit this index as configured, saying why it refused: ""
    // when loaded, else the reason, naming the field ("m1 is 12, the index has 8"). Beyond
    // load_index's checks: dim, m1 and m2 equal this index's, the file's length is exactly the
    // layout's (so a file of the other code kind is refused), and every array holds finite
    // values in its range (steps >= 1e-10, residuals and norms >= 0, unit norms when
    // normalised). A refused file leaves the index unbuilt and its configuration unchanged.
    std::string load_index_checked(const std::string& path);
    // The arrays of the index file in file order, for this index's dim, count, m1, m2 and
    // code kind (float_codes): the one list that save_index, load_index and their tests share.
    // The stage-2 arrays are listed only when m2 > 0.
    std::vector<IndexFileArray> index_file_arrays() const;

    // ---- vectors of a loaded index
    // An index without vectors (loaded from a file and not attached) answers searches from its
    // bounds alone: the exact re-ranking and the exclusion certificate are skipped (exact_count
    // and excluded_count 0, kth_score 0), and exact_score returns 0.
    // Attaches count rows of dim bytes (borrowed, as in build). False unless the index is built
    // and count equals its count.
    bool attach_vectors(const uint8_t* vectors, int32_t count);
    // Attaches a copy of count x dim floats and the bytes build_float32 would make of them.
    bool attach_vectors_float32(const float* vectors, int32_t count);
    bool has_vectors() const { return has_rows() || count == 0; }

    // ---- updates
    // Appends vectors [count, n) of rows that hold n vectors, the first count of them the
    // index's own: their codes, residuals and norms come from the bases and steps in place (a
    // projection beyond the range of its codes is listed in clipped(), as in a build). bytes
    // for an index built from bytes (build), float_rows for one built from float rows
    // (build_rows); the other is null. The rows are borrowed from then on, as in a build.
    // Throws std::invalid_argument, leaving the index unchanged, when the index is unbuilt,
    // holds a float copy of build_float32, was built from the other kind of rows, n < count, or
    // a new float row holds NaN or inf.
    void append_rows(const uint8_t* bytes, const float* float_rows, int32_t n);
    // Keeps vectors keep[0 .. n), ascending ids, and drops the others: vector keep[i] becomes
    // vector i. bytes or float_rows (as in append_rows) hold the kept rows in that order.
    // Throws std::invalid_argument, leaving the index unchanged, for ids out of order or range.
    void keep_rows(const int32_t* keep, int32_t n, const uint8_t* bytes, const float* float_rows);

    // ---- clipped codes
    // The int8 steps come from the first vectors only, so a later vector's projection may lie
    // beyond the range of its codes. Such vectors are listed here per stage (1 or 2), ascending
    // by id, with the norm of their projection error beyond half a step. Every bound of a listed
    // vector adds that norm times the norm of the query's projections, so the bounds hold for
    // every vector. Measured by build, set_basis and the attach calls (a load alone has no
    // vectors to measure and lists nothing).
    using ClipList = std::vector<std::pair<int32_t, float>>;
    const ClipList& clipped(int32_t stage) const { return stage == 1 ? clipped1_ : clipped2_; }
    // The clipping allowance of vector id in a stage (0 unless listed) per unit query norm.
    float clip_excess(int32_t id, int32_t stage) const;

    // ---- bounds and scores
    // Upper bound of the inner product of indexed vector id (as stored: normalised under cosine)
    // with the prepared query; qproj holds the query's projections onto the stage's basis.
    // stage 1 selects the stage-1 arrays, any other value the stage-2 arrays (without stage 2,
    // no projections and the vector's norm as residual). id must be in [0, count).
    float ub_raw(int32_t id, int32_t stage, const float* qproj, float qresid, float qslack) const;
    // L2: squared distance of row id to q (lower is better); otherwise the cosine of the angle
    // (higher is better). q is the caller's query, dim floats.
    float exact_score(int32_t id, const float* q) const;

    // ---- searches (an unbuilt index yields the default record)
    // query_norm: when not empty, its first element replaces the computed norm of q.
    SearchResult search(const float* q, const std::vector<float>& query_norm) const;
    SearchResult search(const float* q) const;
    // The same staged search (no query norm) with k results instead of cfg.k. With
    // exclusion_lists clear the certificate keeps its counts and threshold and lists no vectors
    // (no memory in proportion to count). scores, when not null, receives the exact score of
    // every result id (NaN without vectors).
    SearchResult search_with(const float* q, int32_t k, bool exclusion_lists,
                             std::vector<float>* scores) const;
    // search_with, its certificate's exclusions disjoint from the rescored vectors:
    // excluded_count and the lists leave out every vector rescored, so that
    // exact_count + excluded_count + uncertified = count.
    SearchResult search_staged(const float* q, int32_t k, bool exclusion_lists,
                               std::vector<float>* scores) const;
    // Exhaustive reference: the exact score of every vector, best k first (under L2 equal
    // distances by ascending id). Only ids, exact_count, scanned and latency_ms are set;
    // query_norm is accepted and not read. Without vectors (a loaded index not yet attached)
    // nothing can be scored: ids stay empty and exact_count 0.
    SearchResult search_exact(const float* q, const std::vector<float>& query_norm) const;
    SearchResult search_exact(const float* q) const;
    // Certified exact search: the answer of search_exact (k best, the same order), found by one
    // pass over the stage-1 codes with a running threshold. A vector is rescored exactly when
    // its stage-1 bound (widened by float rounding) could still beat or tie the k-th best exact
    // score found so far; every other vector is excluded by that bound, so uncertified is 0 and
    // exact_count + excluded_count = count. kth_score is the k-th exact score (when there are k
    // results); bound_violations counts rescored vectors whose exact score beat their bound.
    // With exclusion_lists the excluded vectors are listed as in search (ascending ids, their
    // stage-1 bounds); otherwise only counted. scores, when not null, receives the exact score
    // of every result. Without vectors nothing can be scored: no ids, uncertified = count.
    SearchResult search_certified(const float* q, int32_t k, bool exclusion_lists,
                                  std::vector<float>* scores) const;
    // nq queries (rows of dim floats) searched in parallel, one query per task; row i of the
    // nq x width result holds the ids of query i, best first, padded with -1. Empty when
    // unbuilt or when nq or width is not positive.
    std::vector<int> search_batch(const float* queries, int32_t nq, int32_t width) const;
    // The staged search plus an audit trail: the exact score of every certified exclusion next
    // to its bound and the threshold, then one record per result. reserved1 and reserved2 are
    // not used.
    AuditedResult search_audited(const float* q, int64_t reserved1, int64_t reserved2) const;
    // The audited search rendered as a JSON report (query id "tavrina_audit"), fixed layout,
    // numbers in "%f" notation.
    std::string audit_json(const float* q, int64_t reserved1, int64_t reserved2) const;
    // The staged search plus a reproducible sample of the vectors whose stage-1 bound excludes
    // them against the exact score of the result at rank min(k, threshold_rank) (k when
    // threshold_rank <= 0): first, in id order, those within 1% of the threshold (and always the
    // first four), then a reservoir sample drawn from an MT19937 seeded by seed and the prepared
    // query's first 16 components. max_samples caps the sample (negative: 0). Without the
    // threshold's result, or without vectors, nothing is excluded or sampled.
    CommitmentResult search_with_commitment(const float* q, int64_t threshold_rank,
                                            int64_t max_samples) const;

  private:
    void build_impl(const uint8_t* vectors, int32_t count, bool keep_float_copy);
    SearchResult staged_search(const float* q, const float* given_norm, int32_t k,
                               bool exclusion_lists, std::vector<float>* scores,
                               bool disjoint = false) const;
    void release_derived();
    void reset_empty();
    void project_all(bool measure_only = false, int64_t first = 0);
    void update_resid1_mean();
    void check_rows(const float* rows, int32_t count) const;
    bool load_impl(const std::string& path, std::string* why);
    std::string check_loaded_arrays() const;

    double resid1_mean_ = 0.0;  // mean of resid1 in double, the blend temperature's base
    float max_norm_ = 0.0f;     // largest entry of norms
    const float* rows_f32_ = nullptr;  // borrowed float rows (build_rows, attach_rows)
    ClipList clipped1_, clipped2_;
};

// Sum over i < len of (float(a[i]) - b[i])^2 in float32, index order; 0 when len <= 0.
float l2_sq(const uint8_t* a, const float* b, int32_t len);

}  // namespace ostrel_tavrina
