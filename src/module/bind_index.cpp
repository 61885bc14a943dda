// _TavrinaIndex: the vector index behind the package's VectorIndex, registered after the listed
// table. Arrays in and out; every call that computes releases the interpreter lock. A
// reader-writer lock per object lets searches from several threads run together while a build,
// load or attach has the index to itself. Searches go through ostrel_tavrina::search_queries,
// which owns the batch loop, the padding and the certificates; this file only converts.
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
#include "ostrel_tavrina/graph.hpp"
#include "ostrel_tavrina/partitioned.hpp"
#include "ostrel_tavrina/query.hpp"
#include "ostrel_tavrina/tavrina.hpp"

namespace ostrel_module {

using ostrel_tavrina::Config;
using ostrel_tavrina::SearchResult;
using ostrel_tavrina::TavrinaL2;

namespace {

using ByteRows = py::array_t<uint8_t, py::array::c_style>;
using FloatRows = py::array_t<float, py::array::c_style>;

// Its state falls in two parts. The C++ side (ix_, layer_, graph_, labels_ptr_) is changed under
// the exclusive lock; the Python references (rows_, labels_) are replaced with the interpreter
// lock held. The layer and the graph refer to the index's rows by number, so a method that changes
// the rows must update both or drop them, and must set labels_ptr_ to match.
class TavrinaIndex {
  public:
    explicit TavrinaIndex(const Config& cfg) : ix_(std::make_unique<TavrinaL2>(cfg)) {}

    // uint8 rows are borrowed: the array object is kept alive with the index.
    void build_u8(const ByteRows& rows) {
        // shape(1) of a 1-D array would raise an index error, so 0 is passed in its place and
        // rows_of reports the wrong shape with its own message.
        const int32_t n = rows_of(rows.ndim(), rows.shape(0), rows.ndim() == 2 ? rows.shape(1) : 0);
        // Taken while the interpreter lock is held, because copying the handle changes a reference
        // count. If the caller's array was not C-contiguous, rows is the copy pybind11 made, and
        // this is what keeps that copy alive.
        py::object keep = rows;
        {
            // The interpreter lock is given up before waiting for mutex_, and as destructors run
            // in reverse order mutex_ is released before the interpreter lock is taken back. With
            // the two lines swapped, this thread could hold mutex_ while waiting for a thread that
            // holds the interpreter lock and waits for mutex_, as groups() does.
            py::gil_scoped_release nogil;
            std::unique_lock<std::shared_mutex> lock(mutex_);
            ix_->build(rows.data(), n);
            layer_.reset();
            graph_.reset();
            // Searches look only at labels_ptr_, so a null here brings back plain row numbers for
            // the new rows.
            labels_ptr_ = nullptr;
        }
        // Done last, with the interpreter lock held again: the assignment drops the reference to
        // the former array, which may free it, and by now the index reads the new one.
        rows_ = std::move(keep);
    }

    // float32 rows are borrowed too, and searched as they are.
    void build_f32(const FloatRows& rows) {
        const int32_t n = rows_of(rows.ndim(), rows.shape(0), rows.ndim() == 2 ? rows.shape(1) : 0);
        py::object keep = rows;
        {
            py::gil_scoped_release nogil;
            std::unique_lock<std::shared_mutex> lock(mutex_);
            // Dropped before the build, so a build that throws leaves no layer or graph of the
            // former rows behind.
            layer_.reset();
            graph_.reset();
            labels_ptr_ = nullptr;
            ix_->build_rows(rows.data(), n);
        }
        rows_ = std::move(keep);
    }

    // Holds the array only if attach_vectors accepts it; on false the array held before stays. The
    // layer, the graph and the labels go in both cases, so they have to be loaded or set after the
    // attach, not before it.
    bool attach_u8(const ByteRows& rows) {
        const int32_t n = rows_of(rows.ndim(), rows.shape(0), rows.ndim() == 2 ? rows.shape(1) : 0);
        py::object keep = rows;
        bool ok;
        {
            py::gil_scoped_release nogil;
            std::unique_lock<std::shared_mutex> lock(mutex_);
            ok = ix_->attach_vectors(rows.data(), n);
            layer_.reset();
            graph_.reset();
            labels_ptr_ = nullptr;
        }
        if (ok) rows_ = std::move(keep);
        return ok;
    }

    // The float32 counterpart of attach_u8, with the same rule for the held array and the same
    // loss of layer, graph and labels.
    bool attach_f32(const FloatRows& rows) {
        const int32_t n = rows_of(rows.ndim(), rows.shape(0), rows.ndim() == 2 ? rows.shape(1) : 0);
        py::object keep = rows;
        bool ok;
        {
            py::gil_scoped_release nogil;
            std::unique_lock<std::shared_mutex> lock(mutex_);
            layer_.reset();
            graph_.reset();
            labels_ptr_ = nullptr;
            ok = ix_->attach_rows(rows.data(), n);
        }
        if (ok) rows_ = std::move(keep);
        return ok;
    }

    // A shared lock is enough, so searches can go on during the write. Only the index itself is
    // passed on: the layer and the graph have their own save methods, and the labels have to be
    // set again after a load.
    bool save(const std::string& path) {
        py::gil_scoped_release nogil;
        std::shared_lock<std::shared_mutex> lock(mutex_);
        return ix_->save_index(path);
    }

    // "" when loaded, else why the file was refused (TavrinaL2::load_index_checked).
    std::string load_checked(const std::string& path) {
        // Declared outside the block so that the reason outlives both locks and becomes a Python
        // string with the interpreter lock held.
        std::string why;
        {
            py::gil_scoped_release nogil;
            std::unique_lock<std::shared_mutex> lock(mutex_);
            layer_.reset();
            graph_.reset();
            labels_ptr_ = nullptr;
            why = ix_->load_index_checked(path);
        }
        // Must stay outside the block: dropping the last reference frees the array, which needs
        // the interpreter lock.
        rows_ = py::none();
        return why;
    }

    // Like load_checked, but it reports only success or failure. The layer, the graph, the labels
    // and the held rows are dropped on false too.
    bool load(const std::string& path) {
        bool ok;
        {
            py::gil_scoped_release nogil;
            std::unique_lock<std::shared_mutex> lock(mutex_);
            ok = ix_->load_index(path);
            layer_.reset();
            graph_.reset();
            labels_ptr_ = nullptr;
        }
        rows_ = py::none();
        return ok;
    }

    // (ids int64 (nq, k), scores float32 (nq, k), certificates: a dict of per-query arrays) for
    // nq rows of dim floats; mode 0 certified, 1 staged, 2 through the partitioned layer. With
    // lists (one query) the dict also holds the excluded vectors and their bounds.
    std::tuple<py::array_t<int64_t>, py::array_t<float>, py::typing::Dict<py::str, py::object>>
    search(const FloatRows& queries, int32_t k, int32_t mode, int64_t max_groups,
           int64_t max_vectors, int32_t threads, bool lists) {
        // Both argument checks run before any lock is released or taken. pybind11 turns
        // std::invalid_argument into a ValueError.
        check_queries(queries);
        if (mode < 0 || mode > 2) throw std::invalid_argument("_TavrinaIndex: unknown mode");
        ostrel_tavrina::QueryOptions opt;
        opt.k = k;
        // The number is cast straight to the enum, which is why the range check comes first.
        opt.mode = static_cast<ostrel_tavrina::SearchMode>(mode);
        opt.budget.max_groups = max_groups;
        opt.budget.max_vectors = max_vectors;
        opt.threads = threads;
        opt.lists = lists;
        // Owns its results, so after the block nothing of the index is needed and the conversion
        // to arrays runs without mutex_.
        ostrel_tavrina::QueryAnswers a;
        {
            py::gil_scoped_release nogil;
            std::shared_lock<std::shared_mutex> lock(mutex_);
            // layer_.get() is null when no layer was built or loaded, or when it was dropped
            // since.
            a = ostrel_tavrina::search_queries(*ix_, layer_.get(), queries.data(),
                                               queries.shape(0), opt);
            // Relabelled under the same shared lock as the search; otherwise an update in between
            // could pair row numbers of the old rows with the new ids.
            ostrel_tavrina::relabel(a.ids, labels_ptr_);
            ostrel_tavrina::relabel(a.lists.excluded_ids, labels_ptr_);
        }
        // The width is a.k, the one the answers were filled with, not the argument k: the element
        // count of the shape has to match the vector copied into it.
        return {int64_array(a.ids, {a.nq, a.k}), float_array_from(a.scores, {a.nq, a.k}),
                certificate_dict(a)};
    }

    int32_t count() const { return ix_->count; }
    bool built() const { return ix_->built; }
    // built is tested first, so has_vectors() is asked only of a built index.
    bool has_vectors() const { return ix_->built && ix_->has_vectors(); }
    double build_seconds() const { return ix_->build_seconds; }
    const Config& config() const { return ix_->cfg; }

    // Bytes of the arrays the index owns, plus the borrowed vectors it reads.
    int64_t nbytes() const {
        std::shared_lock<std::shared_mutex> lock(mutex_);
        const TavrinaL2& x = *ix_;
        // Widened to int64 before any product: 10,000,000 rows of 128 floats are 5,120,000,000
        // bytes, past the int32 range.
        const int64_t n = x.count, d = x.cfg.dim;
        // A negative setting counts as no dimensions, so it cannot lower the total.
        const int64_t m1 = std::max(x.cfg.m1, 0), m2 = std::max(x.cfg.m2, 0);
        int64_t b = 0;
        // An array that is not allocated adds nothing, so the list below can name the arrays of
        // every configuration.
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
        // vectors may point at the index's own buffer, which was added above; only a borrowed
        // array is counted here. For 1000 borrowed uint8 rows of 128 dimensions this adds 128,000
        // bytes.
        if (x.vectors && x.vectors != x.vectors_u8_owned.get()) b += n * d;
        if (x.float_rows()) b += 4 * n * d;
        b += static_cast<int64_t>((x.clipped(1).size() + x.clipped(2).size()) * 8);
        if (layer_) b += layer_->nbytes();
        if (graph_) b += graph_->nbytes();
        if (labels_ptr_) b += 8 * n;  // the caller's ids
        return b;
    }

    // ---- updates and user ids. rows: all the index's rows after the update (borrowed like a
    // build's); labels: the caller's id of each row (int64), or None for the row numbers.
    void add_u8(const ByteRows& rows, const py::object& labels) {
        const int32_t n = rows_of(rows.ndim(), rows.shape(0), rows.ndim() == 2 ? rows.shape(1) : 0);
        // n is the total after the update, not the number of new rows: to add 50 rows to 1000, the
        // caller passes all 1050. The pointer that is not null tells append the element type. The
        // lambda may capture by reference because update runs it before returning.
        update(rows, labels, n, [&] { append(rows.data(), nullptr, n); });
    }

    void add_f32(const FloatRows& rows, const py::object& labels) {
        const int32_t n = rows_of(rows.ndim(), rows.shape(0), rows.ndim() == 2 ? rows.shape(1) : 0);
        update(rows, labels, n, [&] { append(nullptr, rows.data(), n); });
    }

    // Keeps rows keep (ascending row numbers) and drops the rest; rows holds the kept rows.
    void keep(const py::array_t<int32_t, py::array::c_style>& keep, const py::array& rows,
              const py::object& labels) {
        if (keep.ndim() != 1) throw std::invalid_argument("_TavrinaIndex: keep must be 1-D");
        // The new row count. It is also the length the labels must have, as update checks.
        const int32_t n = static_cast<int32_t>(keep.shape(0));
        // The element type the index already reads decides which array type is accepted below.
        const bool f32 = ix_->float_rows() != nullptr;
        // rows is a plain py::array, which pybind11 passes without converting, so type and layout
        // are checked by hand before its memory is read through a raw pointer. The ndim test comes
        // first because shape(1) would throw for a 1-D array.
        if (rows.ndim() != 2 || rows.shape(0) != n || rows.shape(1) != ix_->cfg.dim ||
            !(f32 ? py::isinstance<FloatRows>(rows) : py::isinstance<ByteRows>(rows)) ||
            !(rows.flags() & py::array::c_style))
            throw std::invalid_argument("_TavrinaIndex: rows must be the kept rows, C-contiguous");
        update(rows, labels, n, [&] {
            const uint8_t* bytes = f32 ? nullptr : static_cast<const uint8_t*>(rows.data());
            const float* floats = f32 ? static_cast<const float*>(rows.data()) : nullptr;
            // The index changes first, since the layer and the graph are then given *ix_ to follow
            // it. With keep = {0, 2, 5}, n is 3 and the old row 5 becomes row 2.
            ix_->keep_rows(keep.data(), n, bytes, floats);
            if (layer_) layer_->keep_vectors(*ix_, keep.data(), n);
            if (graph_) {
                try {
                    graph_->keep_vectors(*ix_, keep.data(), n);
                } catch (...) {
                    graph_.reset();  // a graph that missed the removal would answer wrongly
                    throw;
                }
            }
        });
    }

    // Sets the caller's ids of the rows (None: the row numbers).
    void set_labels(const py::object& labels) {
        // Passes the held array back in, so update stores the same rows again, and an empty
        // change, so only the ids differ. The exclusive lock makes the switch wait for running
        // searches.
        update(rows_, labels, ix_->count, [] {});
    }

    // (lims int64 (nq + 1), ids int64, scores float32, rescored int64 (nq)): every vector
    // within radius of each query (ostrel_tavrina::range_search_queries).
    std::tuple<py::array_t<int64_t>, py::array_t<int64_t>, py::array_t<float>, py::array_t<int64_t>>
    range_search(const FloatRows& queries, float radius, int32_t threads) {
        // Same order as search: shape check, then search and relabelling under one shared lock,
        // then arrays made from the owned results with the interpreter lock held.
        check_queries(queries);
        ostrel_tavrina::RangeAnswers a;
        {
            py::gil_scoped_release nogil;
            std::shared_lock<std::shared_mutex> lock(mutex_);
            a = ostrel_tavrina::range_search_queries(*ix_, queries.data(), queries.shape(0),
                                                     radius, threads);
            ostrel_tavrina::relabel(a.ids, labels_ptr_);
        }
        // The number of hits is known only after the search, so each array is 1-D with the length
        // of its own vector.
        const auto len = [](const auto& v) { return std::vector<py::ssize_t>{static_cast<py::ssize_t>(v.size())}; };
        return {int64_array(a.lims, len(a.lims)), int64_array(a.ids, len(a.ids)),
                float_array_from(a.scores, len(a.scores)), int64_array(a.rescored, len(a.rescored))};
    }

    // ---- partitioned layer (groups over the stage-1 projections)
    void partition(int32_t groups, int32_t sample, int32_t iterations, int32_t seed) {
        // Holds the exclusive lock for the whole build, so searches wait until the new layer is in
        // place.
        py::gil_scoped_release nogil;
        std::unique_lock<std::shared_mutex> lock(mutex_);
        ostrel_tavrina::PartitionConfig pc;
        pc.groups = groups;
        pc.sample = sample;
        pc.iterations = iterations;
        pc.seed = seed;
        // Built aside and moved in only when finished: if build throws, the former layer stays in
        // use.
        auto layer = std::make_unique<ostrel_tavrina::PartitionedLayer>();
        layer->build(*ix_, pc);
        layer_ = std::move(layer);
    }

    // False without a layer, in which case no file is written, and also when the write itself
    // reports failure.
    bool save_partitions(const std::string& path) {
        py::gil_scoped_release nogil;
        std::shared_lock<std::shared_mutex> lock(mutex_);
        return layer_ && layer_->save(path);
    }

    // The layer is read against the current index, so the index has to be loaded first. On false
    // the former layer is kept.
    bool load_partitions(const std::string& path) {
        py::gil_scoped_release nogil;
        std::unique_lock<std::shared_mutex> lock(mutex_);
        auto layer = std::make_unique<ostrel_tavrina::PartitionedLayer>();
        if (!layer->load(path, *ix_)) return false;
        layer_ = std::move(layer);
        return true;
    }

    // 0 means no layer. The shared lock is needed because partition and load_partitions replace
    // layer_ under the exclusive one.
    int32_t groups() const {
        std::shared_lock<std::shared_mutex> lock(mutex_);
        return layer_ ? layer_->groups() : 0;
    }

    double partition_seconds() const {
        std::shared_lock<std::shared_mutex> lock(mutex_);
        return layer_ ? layer_->build_seconds() : 0.0;
    }

    // ---- proximity graph (approximate search, see ostrel_tavrina/graph.hpp)
    void build_graph(int32_t M, int32_t ef_construction, int32_t seed, int32_t threads) {
        py::gil_scoped_release nogil;
        std::unique_lock<std::shared_mutex> lock(mutex_);
        ostrel_tavrina::GraphConfig gc;
        gc.M = M;
        gc.ef_construction = ef_construction;
        gc.seed = seed;
        gc.threads = threads;
        // As with the layer, a graph that fails to build is discarded and the former one stays.
        auto graph = std::make_unique<ostrel_tavrina::ProximityGraph>();
        graph->build(*ix_, gc);
        graph_ = std::move(graph);
    }

    // search's tuple for the graph search of beam width ef; without full the dict holds only
    // "uncertified" (what search_counted returns, made cheaply for single queries).
    std::tuple<py::array_t<int64_t>, py::array_t<float>, py::typing::Dict<py::str, py::object>>
    search_graph(const FloatRows& queries, int32_t k, int32_t ef, int32_t threads, bool full) {
        check_queries(queries);
        ostrel_tavrina::QueryAnswers a;
        {
            py::gil_scoped_release nogil;
            std::shared_lock<std::shared_mutex> lock(mutex_);
            // Tested under the lock, because another thread could drop the graph between an
            // earlier test and the search. The exception carries no Python object, so it can be
            // thrown without the interpreter lock, which is back by the time pybind11 translates
            // it.
            if (!graph_) throw std::invalid_argument("_TavrinaIndex: the index has no graph");
            a = ostrel_tavrina::search_graph_queries(*ix_, *graph_, queries.data(),
                                                     queries.shape(0), k, ef, threads);
            ostrel_tavrina::relabel(a.ids, labels_ptr_);
        }
        py::typing::Dict<py::str, py::object> certs;
        if (full) {
            certs = certificate_dict(a);
        } else {
            // Builds one array in place of the whole set of columns, which matters when a call
            // holds a single query.
            py::array_t<int64_t> u(static_cast<py::ssize_t>(a.nq));
            for (int64_t i = 0; i < a.nq; ++i)
                u.mutable_data()[i] = a.certificates[static_cast<size_t>(i)].uncertified;
            certs["uncertified"] = u;
        }
        return {int64_array(a.ids, {a.nq, a.k}), float_array_from(a.scores, {a.nq, a.k}), certs};
    }

    // False when there is no graph to write, or when the write reports failure.
    bool save_graph(const std::string& path) {
        py::gil_scoped_release nogil;
        std::shared_lock<std::shared_mutex> lock(mutex_);
        return graph_ && graph_->save(path);
    }

    // "" when loaded, else why the file was refused.
    std::string load_graph(const std::string& path) {
        py::gil_scoped_release nogil;
        std::unique_lock<std::shared_mutex> lock(mutex_);
        auto graph = std::make_unique<ostrel_tavrina::ProximityGraph>();
        std::string why = graph->load(path, *ix_);
        // Moved in only when no reason came back; a refused graph is destroyed at return and the
        // former one stays.
        if (why.empty()) graph_ = std::move(graph);
        return why;
    }

    // 0 when there is no graph.
    int32_t graph_M() const {
        std::shared_lock<std::shared_mutex> lock(mutex_);
        return graph_ ? graph_->M() : 0;
    }

    double graph_seconds() const {
        std::shared_lock<std::shared_mutex> lock(mutex_);
        return graph_ ? graph_->build_seconds() : 0.0;
    }

  private:
    // Appends rows [count, n) to the index and its layer, both under the same lock.
    void append(const uint8_t* bytes, const float* floats, int32_t n) {
        // Read before append_rows extends the index: the layer and the graph need the number of
        // the first new row. With 1000 rows present and n = 1050, first is 1000 and rows 1000 to
        // 1049 are new. The lock is update's; taking mutex_ again here would be undefined, as
        // std::shared_mutex is not recursive.
        const int32_t first = ix_->count;
        ix_->append_rows(bytes, floats, n);
        if (layer_ && !layer_->built()) layer_.reset();  // every group emptied: none to join
        if (layer_) {
            try {
                layer_->add_vectors(*ix_, first);
            } catch (...) {
                layer_.reset();  // a layer that missed the add would answer wrongly
                throw;
            }
        }
        if (graph_) {
            try {
                graph_->add_vectors(*ix_, first);
            } catch (...) {
                // The index already holds the new rows at this point, so a graph without them must
                // not stay.
                graph_.reset();
                throw;
            }
        }
    }

    // Runs change with the index to itself, then keeps rows and labels alive with it. labels
    // must be None or n int64 ids.
    template <typename Change>
    void update(const py::object& rows, const py::object& labels, int64_t n, Change change) {
        // The labels are checked and held before any lock is taken, so a bad array is refused with
        // the index untouched.
        py::object keep_labels = py::none();
        const int64_t* ptr = nullptr;
        if (!labels.is_none()) {
            // The flags leave out forcecast, so int32 ids are widened while floats are refused.
            // ensure reports a failed conversion as an empty handle, not as an exception, hence
            // the test of a itself.
            auto a = py::array_t<int64_t, py::array::c_style>::ensure(labels);
            if (!a || a.ndim() != 1 || a.shape(0) != n)
                throw std::invalid_argument("_TavrinaIndex: labels must be None or one int64 per row");
            // Points into the array's buffer, which does not move when the handle is moved into
            // keep_labels.
            ptr = a.data();
            keep_labels = std::move(a);
        }
        // A reference of its own, since rows may be rows_ itself when the call comes from
        // set_labels.
        py::object keep_rows = rows;
        {
            py::gil_scoped_release nogil;
            std::unique_lock<std::shared_mutex> lock(mutex_);
            // Runs without the interpreter lock, so a change may read raw array pointers but must
            // not create, copy or drop Python objects.
            change();
            // Set in the same locked section as the change, so no search can pair the new rows
            // with the old ids.
            labels_ptr_ = ptr;
        }
        // The former arrays are let go only here, after the index and labels_ptr_ have moved on to
        // the new ones; until then both sets are alive.
        rows_ = std::move(keep_rows);
        labels_ = std::move(keep_labels);
    }

    // The number of queries is free; only the width must equal the configured dim, since the
    // search reads dim floats per row from a bare pointer.
    void check_queries(const FloatRows& queries) const {
        if (queries.ndim() != 2 || queries.shape(1) != ix_->cfg.dim)
            throw std::invalid_argument("_TavrinaIndex: queries must have shape (nq, dim)");
    }

    // Checks the shape and narrows the row count: (1000, 128) with dim 128 gives 1000.
    int32_t rows_of(int64_t ndim, int64_t n, int64_t d) const {
        if (ndim != 2 || d != ix_->cfg.dim)
            throw std::invalid_argument("_TavrinaIndex: vectors must have shape (n, dim)");
        // Must come before the cast, which would turn 2^31 rows into a negative count.
        if (n > std::numeric_limits<int32_t>::max())
            throw std::invalid_argument("_TavrinaIndex: at most 2**31 - 1 vectors");
        return static_cast<int32_t>(n);
    }

    // Copies v into a new array. The product of shape must equal v.size(), as the copy writes that
    // many elements: 3 queries with k = 5 need the shape {3, 5} and 15 values.
    static py::array_t<int64_t> int64_array(const std::vector<int64_t>& v,
                                            std::vector<py::ssize_t> shape) {
        py::array_t<int64_t> a(shape);
        std::copy(v.begin(), v.end(), a.mutable_data());
        return a;
    }

    // The certificates' fields, one array of nq entries each, and the lists of a single query.
    static py::typing::Dict<py::str, py::object> certificate_dict(
        const ostrel_tavrina::QueryAnswers& a) {
        const py::ssize_t nq = static_cast<py::ssize_t>(a.nq);
        // Takes a getter and fills one entry per query, so each field below needs only a one-line
        // lambda. This one yields int64 and real yields float64.
        const auto column = [&](auto field) {
            py::array_t<int64_t> c(nq);
            for (py::ssize_t i = 0; i < nq; ++i) c.mutable_data()[i] = field(a.certificates[i]);
            return c;
        };
        const auto real = [&](auto field) {
            py::array_t<double> c(nq);
            for (py::ssize_t i = 0; i < nq; ++i) c.mutable_data()[i] = field(a.certificates[i]);
            return c;
        };
        using C = ostrel_tavrina::Certificate;
        py::typing::Dict<py::str, py::object> d;
        d["exact_count"] = column([](const C& c) { return c.exact_count; });
        d["excluded_count"] = column([](const C& c) { return c.excluded_count; });
        d["uncertified"] = column([](const C& c) { return c.uncertified; });
        d["bound_violations"] = column([](const C& c) { return c.bound_violations; });
        d["scanned"] = column([](const C& c) { return c.scanned; });
        // The braces accept only conversions that cannot lose values, so a field type that does
        // not fit into int64 would fail to compile here.
        d["stage1_count"] = column([](const C& c) { return int64_t{c.stage1_count}; });
        d["stage2_count"] = column([](const C& c) { return int64_t{c.stage2_count}; });
        d["groups_visited"] = column([](const C& c) { return int64_t{c.groups_visited}; });
        d["fully_certified"] = column([](const C& c) { return int64_t{c.fully_certified()}; });
        d["kth_score"] = real([](const C& c) { return c.kth_score; });
        d["latency_ms"] = real([](const C& c) { return c.latency_ms; });
        const SearchResult& r = a.lists;
        // The lists belong to one query and have lengths of their own, so they are added as 1-D
        // arrays and the keys are absent when no lists were made.
        if (a.listed) {
            d["excluded_ids"] = int64_array(r.excluded_ids,
                                            {static_cast<py::ssize_t>(r.excluded_ids.size())});
            const auto floats = [](const std::vector<float>& v) {
                return float_array_from(v, {static_cast<py::ssize_t>(v.size())});
            };
            d["excluded_upper_bounds"] = floats(r.excluded_upper_bounds);
            d["excluded_lower_bounds"] = floats(r.excluded_lower_bounds);
            d["excluded_residual_terms"] = floats(r.excluded_residual_terms);
        }
        return d;
    }

    // Set in the constructor and not replaced afterwards, so the methods use it without a null
    // test; builds and loads change the object it points to.
    std::unique_ptr<TavrinaL2> ix_;
    py::object rows_ = py::none();  // the borrowed uint8 or float32 rows, kept alive
    std::unique_ptr<ostrel_tavrina::PartitionedLayer> layer_;  // dropped by build, load, attach
    std::unique_ptr<ostrel_tavrina::ProximityGraph> graph_;    // dropped likewise
    py::object labels_ = py::none();         // int64 ids of the rows, kept alive (None: row numbers)
    // Null means that searches return row numbers. It can be null while labels_ still holds an
    // older array, so the pointer decides and not the handle.
    const int64_t* labels_ptr_ = nullptr;    // its data, read by searches under the lock
    // mutable so that const getters such as nbytes and groups can lock it.
    mutable std::shared_mutex mutex_;
};

}  // namespace

// pybind11 matches the py::arg names to the parameters by position. Many neighbours in the
// constructor share a type, so swapping two names would compile and feed one setting into another;
// a new setting needs its parameter and its name at the same place in both lists.
void bind_index(py::module_& m) {
    py::class_<TavrinaIndex>(m, "_TavrinaIndex")
        .def(py::init([](int32_t dim, int32_t seed, int32_t basis_sample, int32_t metric,
                         int32_t float_codes, int32_t learned_basis, int32_t m1, int32_t m2,
                         int32_t k, double stage1_keep_frac, double stage2_keep_frac,
                         int32_t stage1_keep_min, int32_t stage2_keep_min, int32_t stage2_keep_max,
                         bool blend_bounds, bool exact_rerank, bool normalize, bool early_stop) {
                 // Filled field by field, so a setting that is not listed here keeps the default
                 // of Config.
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
                 // Runs before the index is made, so settings it rejects by throwing do not reach
                 // the TavrinaL2 constructor.
                 ostrel_tavrina::check_config(c);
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
        .def("load_checked", &TavrinaIndex::load_checked, py::arg("path"))
        .def("search", &TavrinaIndex::search, py::arg("queries"), py::arg("k"), py::arg("mode"),
             py::arg("max_groups"), py::arg("max_vectors"), py::arg("threads"), py::arg("lists"))
        .def("partition", &TavrinaIndex::partition, py::arg("groups"), py::arg("sample"),
             py::arg("iterations"), py::arg("seed"))
        .def("save_partitions", &TavrinaIndex::save_partitions, py::arg("path"))
        .def("load_partitions", &TavrinaIndex::load_partitions, py::arg("path"))
        .def_property_readonly("groups", &TavrinaIndex::groups)
        .def_property_readonly("partition_seconds", &TavrinaIndex::partition_seconds)
        .def_property_readonly("count", &TavrinaIndex::count)
        .def_property_readonly("built", &TavrinaIndex::built)
        .def_property_readonly("has_vectors", &TavrinaIndex::has_vectors)
        .def_property_readonly("build_seconds", &TavrinaIndex::build_seconds)
        .def_property_readonly("nbytes", &TavrinaIndex::nbytes)
        .def_property_readonly("dim", [](const TavrinaIndex& t) { return t.config().dim; })
        .def_property_readonly("m1", [](const TavrinaIndex& t) { return t.config().m1; })
        .def_property_readonly("m2", [](const TavrinaIndex& t) { return t.config().m2; })
        .def("add_u8", &TavrinaIndex::add_u8, py::arg("rows"), py::arg("labels"),
             "Append the last rows of rows (all the index's rows) with their ids.")
        .def("add_f32", &TavrinaIndex::add_f32, py::arg("rows"), py::arg("labels"),
             "Append the last rows of rows (all the index's rows) with their ids.")
        .def("keep", &TavrinaIndex::keep, py::arg("keep"), py::arg("rows"), py::arg("labels"),
             "Keep the rows numbered keep (ascending), drop the rest.")
        .def("set_labels", &TavrinaIndex::set_labels, py::arg("labels"),
             "The ids searches return for the rows (None: the row numbers).")
        .def("range_search", &TavrinaIndex::range_search, py::arg("queries"), py::arg("radius"),
             py::arg("threads"), "Every vector within radius of each query.")
        .def("build_graph", &TavrinaIndex::build_graph, py::arg("M"), py::arg("ef_construction"),
             py::arg("seed"), py::arg("threads"), "Build the proximity graph over the vectors.")
        .def("search_graph", &TavrinaIndex::search_graph, py::arg("queries"), py::arg("k"),
             py::arg("ef"), py::arg("threads"), py::arg("full"),
             "Approximate search through the graph, beam ef.")
        .def("save_graph", &TavrinaIndex::save_graph, py::arg("path"), "Write the graph file.")
        .def("load_graph", &TavrinaIndex::load_graph, py::arg("path"),
             "Read a graph file of this index: '' when loaded, else why it was refused.")
        .def_property_readonly("graph_M", &TavrinaIndex::graph_M)
        .def_property_readonly("graph_seconds", &TavrinaIndex::graph_seconds);
}

}  // namespace ostrel_module
