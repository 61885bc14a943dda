// _TavrinaIndex: the vector index behind the package's VectorIndex, registered after the listed
// table. Arrays in and out; every call that computes releases the interpreter lock. A
// reader-writer lock per object lets searches from several threads run together while a build,
// load or attach has the index to itself. Batches of queries run in parallel, one query per task.
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "common/omp_exception.hpp"
#include <pybind11/typing.h>

#include "module/bindings.hpp"
#include "ostrel_tavrina/partitioned.hpp"
#include "ostrel_tavrina/tavrina.hpp"

namespace ostrel_module {

using ostrel_tavrina::Config;
using ostrel_tavrina::SearchResult;
using ostrel_tavrina::TavrinaL2;

namespace {

using ByteRows = py::array_t<uint8_t, py::array::c_style>;
using FloatRows = py::array_t<float, py::array::c_style>;

// Joins three things that must change together: the index, the Python array whose memory it may
// borrow, and the optional group layer built over it. Methods do their Python work with the
// interpreter lock held, then release it and take mutex_, shared for reading or exclusive for
// changes, around the C++ call. Code inside such a scope must not touch Python objects' reference
// counts.
class TavrinaIndex {
  public:
    explicit TavrinaIndex(const Config& cfg) : ix_(std::make_unique<TavrinaL2>(cfg)) {}

    // uint8 rows are borrowed: the array object is kept alive with the index.
    void build_u8(const ByteRows& rows) {
        // shape(1) is read only for two dimensions because pybind11 throws for a missing axis; a
        // 1-D array passes 0 and rows_of refuses it by its ndim.
        const int32_t n = rows_of(rows.ndim(), rows.shape(0), rows.ndim() == 2 ? rows.shape(1) : 0);
        // Taken while the interpreter lock is still held, since copying a py::object changes a
        // reference count.
        py::object keep = rows;
        {
            // The declaration order matters: on leaving the scope, mutex_ is released first and
            // the interpreter lock is retaken after it. The other way round, this thread could
            // wait for the interpreter lock while a thread inside groups() holds it and waits for
            // mutex_.
            py::gil_scoped_release nogil;
            std::unique_lock<std::shared_mutex> lock(mutex_);
            ix_->build(rows.data(), n);
            // The groups describe the previous vectors, so they go under the same exclusive lock,
            // before a search can pair them with the new index.
            layer_.reset();
        }
        // Assigned after the interpreter lock is back, because this drops the reference to the
        // earlier array. If build throws, the line is not reached and the earlier array stays
        // referenced.
        rows_ = std::move(keep);
    }

    // float32 rows are copied (and converted to bytes) by the index.
    void build_f32(const FloatRows& rows) {
        const int32_t n = rows_of(rows.ndim(), rows.shape(0), rows.ndim() == 2 ? rows.shape(1) : 0);
        {
            py::gil_scoped_release nogil;
            std::unique_lock<std::shared_mutex> lock(mutex_);
            ix_->build_float32(rows.data(), n);
            layer_.reset();
        }
        // The index now has its own copy, so a formerly borrowed array can go, but only after
        // build_float32 has finished.
        rows_ = py::none();
    }

    // Gives vectors to the index without a new build. The array is borrowed as in build_u8, so the
    // caller must not change its contents while the index uses it.
    bool attach_u8(const ByteRows& rows) {
        const int32_t n = rows_of(rows.ndim(), rows.shape(0), rows.ndim() == 2 ? rows.shape(1) : 0);
        py::object keep = rows;
        bool ok;
        {
            py::gil_scoped_release nogil;
            std::unique_lock<std::shared_mutex> lock(mutex_);
            ok = ix_->attach_vectors(rows.data(), n);
            // The layer is dropped even when the attach is refused, so groups have to be built or
            // loaded again afterwards.
            layer_.reset();
        }
        // After a refusal, rows_ still holds the array it held before the call.
        if (ok) rows_ = std::move(keep);
        return ok;
    }

    bool attach_f32(const FloatRows& rows) {
        const int32_t n = rows_of(rows.ndim(), rows.shape(0), rows.ndim() == 2 ? rows.shape(1) : 0);
        bool ok;
        {
            py::gil_scoped_release nogil;
            std::unique_lock<std::shared_mutex> lock(mutex_);
            ok = ix_->attach_vectors_float32(rows.data(), n);
            layer_.reset();
        }
        // Accepted float vectors replace the borrowed bytes, so the reference to them is no longer
        // needed.
        if (ok) rows_ = py::none();
        return ok;
    }

    bool save(const std::string& path) {
        py::gil_scoped_release nogil;
        // Saving only reads the index, so the shared lock lets it run beside searches while builds
        // and loads wait.
        std::shared_lock<std::shared_mutex> lock(mutex_);
        return ix_->save_index(path);
    }

    // Runs before the result arrays are allocated, so k is known to be positive there. Zero
    // queries are allowed and give arrays of shape (0, k).
    void check_queries(const FloatRows& queries, int32_t k) const {
        if (queries.ndim() != 2 || queries.shape(1) != ix_->cfg.dim)
            throw std::invalid_argument("_TavrinaIndex: queries must have shape (nq, dim)");
        if (k < 1) throw std::invalid_argument("_TavrinaIndex: k must be at least 1");
    }

    bool load(const std::string& path) {
        bool ok;
        {
            py::gil_scoped_release nogil;
            std::unique_lock<std::shared_mutex> lock(mutex_);
            ok = ix_->load_index(path);
            // Groups made for the earlier contents do not apply to a loaded index; they come back
            // through partition or load_partitions.
            layer_.reset();
        }
        rows_ = py::none();
        return ok;
    }

    // (ids int64 (nq, k), scores float32 (nq, k)) for nq rows of dim floats; missing results are
    // id -1 with score +inf (L2) or -inf (cosine). certified picks the certified exact search.
    std::tuple<py::array_t<int64_t>, py::array_t<float>> search(const FloatRows& queries,
                                                                 int32_t k, bool certified) {
        check_queries(queries, k);
        const int64_t nq = queries.shape(0);
        py::array_t<int64_t> ids({nq, static_cast<int64_t>(k)});
        py::array_t<float> scores({nq, static_cast<int64_t>(k)});
        // The raw pointers are fetched while the interpreter lock is held; the worker threads then
        // write through them and touch no Python object.
        int64_t* id_out = ids.mutable_data();
        float* score_out = scores.mutable_data();
        const float* q = queries.data();
        {
            py::gil_scoped_release nogil;
            // The calling thread holds this one shared lock for the whole batch. The worker
            // threads take none of their own and rely on it to keep a build or load out.
            std::shared_lock<std::shared_mutex> lock(mutex_);
            // The padding is the worst possible score in either metric, since smaller is better
            // for L2 and larger for cosine, so padded entries still sort last.
            const float pad = ix_->cfg.metric == 1 ? std::numeric_limits<float>::infinity()
                                                   : -std::numeric_limits<float>::infinity();
            const int64_t dim = ix_->cfg.dim;
            // Query i writes only slots i * k to i * k + k - 1, so tasks need no lock between
            // them. With k = 3, result j = 1 of query 2 goes to slot 7; if that query finds two
            // ids, slot 8 gets -1 and the padding score.
            const auto one = [&](int64_t i) {
                std::vector<float> s;
                const SearchResult r = run(q + i * dim, k, certified, false, &s);
                for (int32_t j = 0; j < k; ++j) {
                    // s[j] is read wherever an id exists, so this relies on the search returning
                    // one score per id.
                    const bool have = j < static_cast<int32_t>(r.ids.size());
                    id_out[i * k + j] = have ? r.ids[j] : -1;
                    score_out[i * k + j] = have ? s[j] : pad;
                }
            };
            if (nq == 1) {
                one(0);  // one query: its own parallel regions get the whole team
            } else {
                // An exception must not leave an OpenMP region. Each task therefore runs inside
                // errors.run, and rethrow raises a captured error after the loop, in the calling
                // thread.
                ostrel_common::OmpExceptionCapture errors;
#pragma omp parallel for schedule(dynamic, 1)
                for (int64_t i = 0; i < nq; ++i) errors.run([&] { one(i); });
                errors.rethrow();
            }
        }
        return {ids, scores};
    }

    // One query: (ids int64 (m,), scores float32 (m,), the result record's fields as a dict).
    std::tuple<py::array_t<int64_t>, py::array_t<float>, py::typing::Dict<py::str, py::object>> search_one(
        const FloatRows& query, int32_t k, bool certified, bool lists) {
        // ndim is tested first, so shape(0) is not asked of a 0-d array.
        if (query.ndim() != 1 || query.shape(0) != ix_->cfg.dim)
            throw std::invalid_argument("_TavrinaIndex: the query must have shape (dim,)");
        if (k < 1) throw std::invalid_argument("_TavrinaIndex: k must be at least 1");
        SearchResult r;
        std::vector<float> s;
        {
            py::gil_scoped_release nogil;
            std::shared_lock<std::shared_mutex> lock(mutex_);
            r = run(query.data(), k, certified, lists, &s);
        }
        py::array_t<int64_t> ids(static_cast<py::ssize_t>(r.ids.size()));
        // The result is not padded here: if k is 10 and 7 ids are found, both arrays have length
        // 7. This copy and the dict below need the interpreter lock, so they come after the
        // unlocked scope.
        for (size_t j = 0; j < r.ids.size(); ++j) ids.mutable_data()[j] = r.ids[j];
        py::typing::Dict<py::str, py::object> c;
        c["stage1_count"] = r.stage1_count;
        c["stage2_count"] = r.stage2_count;
        c["exact_count"] = r.exact_evaluated;
        c["latency_ms"] = r.latency_ms;
        c["scanned"] = r.scanned;
        c["bound_violations"] = r.bound_violations;
        c["blend_shift"] = r.blend_shift;
        c["excluded_count"] = r.excluded_count;
        c["uncertified"] = r.uncertified;
        c["kth_score"] = r.kth_score;
        // These keys exist only when lists is true, so a caller must not expect them otherwise;
        // excluded_count is present either way.
        if (lists) {
            py::array_t<int64_t> ex(static_cast<py::ssize_t>(r.excluded_ids.size()));
            std::copy(r.excluded_ids.begin(), r.excluded_ids.end(), ex.mutable_data());
            c["excluded_ids"] = ex;
            c["excluded_upper_bounds"] = float_array_from(
                r.excluded_upper_bounds, {static_cast<py::ssize_t>(r.excluded_upper_bounds.size())});
            c["excluded_lower_bounds"] = float_array_from(
                r.excluded_lower_bounds, {static_cast<py::ssize_t>(r.excluded_lower_bounds.size())});
            c["excluded_residual_terms"] =
                float_array_from(r.excluded_residual_terms,
                                 {static_cast<py::ssize_t>(r.excluded_residual_terms.size())});
        }
        return {ids, float_array_from(s, {static_cast<py::ssize_t>(s.size())}), c};
    }

    int32_t count() const { return ix_->count; }
    bool built() const { return ix_->built; }
    // built is tested first, so the index is not asked about vectors before it has been built.
    bool has_vectors() const { return ix_->built && ix_->has_vectors(); }
    double build_seconds() const { return ix_->build_seconds; }
    const Config& config() const { return ix_->cfg; }

    // Bytes of the arrays the index owns, plus the borrowed vectors it reads.
    int64_t nbytes() const {
        // Taken with the interpreter lock still held, so other Python threads wait too if a build
        // is running. This is why the long calls must give up mutex_ before they retake the
        // interpreter lock.
        std::shared_lock<std::shared_mutex> lock(mutex_);
        const TavrinaL2& x = *ix_;
        const int64_t n = x.count, d = x.cfg.dim;
        // A negative m1 or m2 counts as 0; otherwise it would subtract bytes from the sum.
        const int64_t m1 = std::max(x.cfg.m1, 0), m2 = std::max(x.cfg.m2, 0);
        int64_t b = 0;
        // An array that is not allocated adds nothing, so both the int8 and the float codes can be
        // listed. With n = 1000 and m1 = 16, codes1_i8 adds 16,000 bytes and codes1_f32 adds
        // 64,000.
        const auto add = [&](const void* p, int64_t bytes) { b += p ? bytes : 0; };
        add(x.basis1.get(), 4 * m1 * d);
        add(x.basis2.get(), 4 * m2 * d);
        add(x.vectors_f32.get(), 4 * n * d);
        add(x.vectors_u8_owned.get(), n * d);
        add(x.codes1_i8.get(), n * m1);
        add(x.codes2_i8.get(), n * m2);
        add(x.codes1_f32.get(), 4 * n * m1);
        add(x.codes2_f32.get(), 4 * n * m2);
        add(x.scale1.get(), 4 * m1);
        add(x.scale2.get(), 4 * m2);
        add(x.resid1.get(), 4 * n);
        add(x.resid2.get(), 4 * n);
        add(x.raw_norms.get(), 4 * n);
        add(x.norms.get(), 4 * n);
        // vectors may point at the index's own copy, which was counted above; only a different
        // pointer means borrowed rows.
        if (x.vectors && x.vectors != x.vectors_u8_owned.get()) b += n * d;
        b += static_cast<int64_t>((x.clipped(1).size() + x.clipped(2).size()) * 8);
        if (layer_) b += layer_->nbytes();
        return b;
    }

    // ---- partitioned layer (groups over the stage-1 projections)
    void partition(int32_t groups, int32_t sample, int32_t iterations, int32_t seed) {
        py::gil_scoped_release nogil;
        // Exclusive although the index is only passed in, because layer_ is replaced at the end
        // and searches read it.
        std::unique_lock<std::shared_mutex> lock(mutex_);
        ostrel_tavrina::PartitionConfig pc;
        pc.groups = groups;
        pc.sample = sample;
        pc.iterations = iterations;
        pc.seed = seed;
        // The new layer is built aside and moved in only when complete, so an exception from build
        // leaves the present layer in use.
        auto layer = std::make_unique<ostrel_tavrina::PartitionedLayer>();
        layer->build(*ix_, pc);
        layer_ = std::move(layer);
    }

    bool save_partitions(const std::string& path) {
        py::gil_scoped_release nogil;
        std::shared_lock<std::shared_mutex> lock(mutex_);
        // False when there is no layer, as well as when the write fails.
        return layer_ && layer_->save(path);
    }

    bool load_partitions(const std::string& path) {
        py::gil_scoped_release nogil;
        std::unique_lock<std::shared_mutex> lock(mutex_);
        auto layer = std::make_unique<ostrel_tavrina::PartitionedLayer>();
        // A failed load returns before the assignment, so the present layer stays. The index is
        // passed along with the path, so it must be built or loaded before its groups.
        if (!layer->load(path, *ix_)) return false;
        layer_ = std::move(layer);
        return true;
    }

    int32_t groups() const {
        // Without the lock, layer_ could be replaced between the null test and the call.
        std::shared_lock<std::shared_mutex> lock(mutex_);
        return layer_ ? layer_->groups() : 0;
    }

    double partition_seconds() const {
        std::shared_lock<std::shared_mutex> lock(mutex_);
        return layer_ ? layer_->build_seconds() : 0.0;
    }

    // (ids int64 (nq, k), scores float32 (nq, k), counts int64 (nq, 6)) through the layer; a
    // row of counts is (rescored, excluded, unchecked, groups visited, bound violations,
    // latency in nanoseconds). Budgets <= 0: none.
    std::tuple<py::array_t<int64_t>, py::array_t<float>, py::array_t<int64_t>> search_partitioned(
        const FloatRows& queries, int32_t k, int64_t max_groups, int64_t max_vectors) {
        check_queries(queries, k);
        const int64_t nq = queries.shape(0);
        py::array_t<int64_t> ids({nq, static_cast<int64_t>(k)});
        py::array_t<float> scores({nq, static_cast<int64_t>(k)});
        py::array_t<int64_t> counts({nq, int64_t{6}});
        int64_t* id_out = ids.mutable_data();
        float* score_out = scores.mutable_data();
        int64_t* count_out = counts.mutable_data();
        const float* q = queries.data();
        {
            py::gil_scoped_release nogil;
            std::shared_lock<std::shared_mutex> lock(mutex_);
            // Tested under the lock, because another thread could drop the layer between an
            // earlier test and its use. On the throw, mutex_ is released and the interpreter lock
            // retaken before pybind11 translates the exception.
            if (!layer_) throw std::invalid_argument("_TavrinaIndex: the index has no groups");
            const float pad = ix_->cfg.metric == 1 ? std::numeric_limits<float>::infinity()
                                                   : -std::numeric_limits<float>::infinity();
            const int64_t dim = ix_->cfg.dim;
            ostrel_tavrina::PartitionBudget budget;
            budget.max_groups = max_groups;
            budget.max_vectors = max_vectors;
            // Fills rows as in search, with one more row of six counters per query; the order of
            // c[0] to c[5] is part of the Python interface.
            const auto one = [&](int64_t i) {
                std::vector<float> s;
                const ostrel_tavrina::PartitionedResult pr =
                    layer_->search(q + i * dim, k, budget, &s);
                const SearchResult& r = pr.result;
                for (int32_t j = 0; j < k; ++j) {
                    const bool have = j < static_cast<int32_t>(r.ids.size());
                    id_out[i * k + j] = have ? r.ids[j] : -1;
                    score_out[i * k + j] = have ? s[j] : pad;
                }
                int64_t* c = count_out + i * 6;
                c[0] = r.exact_evaluated;
                c[1] = r.excluded_count;
                c[2] = r.uncertified;
                c[3] = pr.groups_visited;
                c[4] = r.bound_violations;
                // Milliseconds become whole nanoseconds so that the latency fits the int64 array:
                // 0.25 ms is stored as 250000, and any fraction is cut off.
                c[5] = static_cast<int64_t>(r.latency_ms * 1e6);
            };
            if (nq == 1) {
                one(0);
            } else {
                // The same capture as in search: errors from the tasks surface only after all
                // iterations are done.
                ostrel_common::OmpExceptionCapture errors;
#pragma omp parallel for schedule(dynamic, 1)
                for (int64_t i = 0; i < nq; ++i) errors.run([&] { one(i); });
                errors.rethrow();
            }
        }
        return {ids, scores, counts};
    }

  private:
    // Checks the shape and narrows the row count, because the index takes an int32 count.
    // 2147483647 rows pass and one more is refused before the cast could change the value. Zero
    // rows are passed on.
    int32_t rows_of(int64_t ndim, int64_t n, int64_t d) const {
        if (ndim != 2 || d != ix_->cfg.dim)
            throw std::invalid_argument("_TavrinaIndex: vectors must have shape (n, dim)");
        if (n > std::numeric_limits<int32_t>::max())
            throw std::invalid_argument("_TavrinaIndex: at most 2**31 - 1 vectors");
        return static_cast<int32_t>(n);
    }

    // Takes no lock itself: the caller must hold mutex_ for as long as the search runs.
    SearchResult run(const float* q, int32_t k, bool certified, bool lists,
                     std::vector<float>* scores) const {
        return certified ? ix_->search_certified(q, k, lists, scores)
                         : ix_->search_with(q, k, lists, scores);
    }

    // Set in the constructor and not reassigned afterwards, so methods use it without a null test;
    // build and load change the object it points to.
    std::unique_ptr<TavrinaL2> ix_;
    py::object rows_ = py::none();  // the borrowed uint8 rows, kept alive
    std::unique_ptr<ostrel_tavrina::PartitionedLayer> layer_;  // dropped by build, load, attach
    // mutable, so that const methods such as nbytes and groups can lock it.
    mutable std::shared_mutex mutex_;
};

}  // namespace

void bind_index(py::module_& m) {
    py::class_<TavrinaIndex>(m, "_TavrinaIndex")
        .def(py::init([](int32_t dim, int32_t seed, int32_t basis_sample, int32_t metric,
                         int32_t float_codes, int32_t learned_basis, int32_t m1, int32_t m2,
                         int32_t k, double stage1_keep_frac, double stage2_keep_frac,
                         int32_t stage1_keep_min, int32_t stage2_keep_min, int32_t stage2_keep_max,
                         bool blend_bounds, bool exact_rerank, bool normalize, bool early_stop) {
                 // pybind11 pairs the names below with the lambda's parameters by position, so
                 // both lists must keep the same order. Swapping m1 and m2 in one of them would
                 // still compile and exchange their values. None of the 18 settings has a default,
                 // so Python must name each one.
                 Config c;
                 c.dim = dim;
                 c.seed = seed;
                 c.basis_sample = basis_sample;
                 c.metric = metric;
                 c.float_codes = float_codes;
                 c.learned_basis = learned_basis;
                 c.m1 = m1;
                 c.m2 = m2;
                 c.k = k;
                 c.stage1_keep_frac = stage1_keep_frac;
                 c.stage2_keep_frac = stage2_keep_frac;
                 c.stage1_keep_min = stage1_keep_min;
                 c.stage2_keep_min = stage2_keep_min;
                 c.stage2_keep_max = stage2_keep_max;
                 c.blend_bounds = blend_bounds;
                 c.exact_rerank = exact_rerank;
                 c.normalize = normalize;
                 c.early_stop = early_stop;
                 return std::make_unique<TavrinaIndex>(c);
             }),
             py::kw_only(), py::arg("dim"), py::arg("seed"), py::arg("basis_sample"),
             py::arg("metric"), py::arg("float_codes"), py::arg("learned_basis"), py::arg("m1"),
             py::arg("m2"), py::arg("k"), py::arg("stage1_keep_frac"), py::arg("stage2_keep_frac"),
             py::arg("stage1_keep_min"), py::arg("stage2_keep_min"), py::arg("stage2_keep_max"),
             py::arg("blend_bounds"), py::arg("exact_rerank"), py::arg("normalize"),
             py::arg("early_stop"))
        .def("build_u8", &TavrinaIndex::build_u8, py::arg("rows"))
        .def("build_f32", &TavrinaIndex::build_f32, py::arg("rows"))
        .def("attach_u8", &TavrinaIndex::attach_u8, py::arg("rows"))
        .def("attach_f32", &TavrinaIndex::attach_f32, py::arg("rows"))
        .def("save", &TavrinaIndex::save, py::arg("path"))
        .def("load", &TavrinaIndex::load, py::arg("path"))
        .def("search", &TavrinaIndex::search, py::arg("queries"), py::arg("k"),
             py::arg("certified"))
        .def("search_one", &TavrinaIndex::search_one, py::arg("query"), py::arg("k"),
             py::arg("certified"), py::arg("lists"))
        .def("partition", &TavrinaIndex::partition, py::arg("groups"), py::arg("sample"),
             py::arg("iterations"), py::arg("seed"))
        .def("save_partitions", &TavrinaIndex::save_partitions, py::arg("path"))
        .def("load_partitions", &TavrinaIndex::load_partitions, py::arg("path"))
        .def("search_partitioned", &TavrinaIndex::search_partitioned, py::arg("queries"),
             py::arg("k"), py::arg("max_groups"), py::arg("max_vectors"))
        .def_property_readonly("groups", &TavrinaIndex::groups)
        .def_property_readonly("partition_seconds", &TavrinaIndex::partition_seconds)
        .def_property_readonly("count", &TavrinaIndex::count)
        .def_property_readonly("built", &TavrinaIndex::built)
        .def_property_readonly("has_vectors", &TavrinaIndex::has_vectors)
        .def_property_readonly("build_seconds", &TavrinaIndex::build_seconds)
        .def_property_readonly("nbytes", &TavrinaIndex::nbytes)
        .def_property_readonly("dim", [](const TavrinaIndex& t) { return t.config().dim; })
        .def_property_readonly("m1", [](const TavrinaIndex& t) { return t.config().m1; })
        .def_property_readonly("m2", [](const TavrinaIndex& t) { return t.config().m2; });
}

}  // namespace ostrel_module
