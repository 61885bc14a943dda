// CausalModel: the forward engine behind the package's Model (token ids in, logits out), its
// per-sequence caches (SequenceCache) for decoding many sequences together, and
// instruction_set(). Registered after the listed table. Unlike the listed wrappers these
// release the interpreter lock while they compute; a per-model mutex keeps one pass at a time,
// and the model's caches take the same mutex, so that a cache is never read or reset while a
// pass writes it.
#include <atomic>
#include <cctype>
#include <cmath>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "common/cpu.hpp"
#include "module/bindings.hpp"
#include "engine/matmul.hpp"
#include "engine/quant.hpp"
#include "ostrel_nano/engine.hpp"
#include "ostrel_nano/weight_set.hpp"

namespace ostrel_module {

using ostrel_nano::Attention;
using ostrel_nano::MappedTensor;
using ostrel_nano::WeightType;
using ostrel_nano::ForwardEngine;
using ostrel_nano::ModelConfig;
using ostrel_nano::Safetensors;
using ostrel_nano::SequenceCache;

namespace {

using IdArray = py::array_t<int32_t, py::array::c_style | py::array::forcecast>;

// A SequenceCache guarded by the mutex of the model that made it. Its length and size are
// copied out after every call that may change them, so that reading them never waits for a pass
// of the model (a server reads them while a step runs).
struct CacheHandle {
    // The copies of length and size start at 0 and are not read from the cache here; the first
    // pass or reset that publishes this handle brings them up to date.
    CacheHandle(std::shared_ptr<std::mutex> model_lock, SequenceCache c)
        : lock(std::move(model_lock)), cache(std::move(c)) {}
    // Ownership is shared so the mutex outlives the model if Python drops the model first, and
    // reset() can still lock it. The pointer also serves as identity: CausalModel::own compares it
    // to tell which model made the cache.
    std::shared_ptr<std::mutex> lock;
    SequenceCache cache;
    // Atomic because publish() writes them under the model's mutex while the Python properties
    // read them without it. They are two separate values, so a reader may briefly see the new
    // length beside the old size.
    std::atomic<int32_t> length{0};
    std::atomic<std::size_t> nbytes{0};

    // under the lock
    void publish() {
        length = cache.length();
        nbytes = cache.nbytes();
    }
};

// Publishes the caches of one model when a call on them ends, whether it returns or throws.
class PublishOnExit {
  public:
    // Holds plain pointers and owns nothing, so the handles must outlive this object. Create it
    // with the model's mutex already held and let it die before the mutex is released, since its
    // destructor reads the caches. An empty list is fine and publishes nothing.
    explicit PublishOnExit(std::vector<CacheHandle*> caches) : caches_(std::move(caches)) {}
    PublishOnExit(const PublishOnExit&) = delete;
    PublishOnExit& operator=(const PublishOnExit&) = delete;
    // Running in the destructor covers the throwing path too: if a pass fails partway, the copies
    // still end up matching whatever state the cache was left in.
    ~PublishOnExit() {
        for (CacheHandle* c : caches_) c->publish();
    }

  private:
    std::vector<CacheHandle*> caches_;
};

// The block types weights are quantized to at load, and those the engine only reads.
constexpr WeightType kQuantizeTypes[] = {WeightType::Q8_0, WeightType::Q4_0, WeightType::Q5_0};
// Kept apart from kQuantizeTypes so that a request to quantize to one of these is refused by name,
// while dequantize_blocks can still accept them.
constexpr WeightType kReadTypes[] = {WeightType::Q4_K, WeightType::Q6_K, WeightType::Q5_1};

// The type among `types` whose GGUF name (weight_type_name), in lower case with `lower`, is name.
template <std::size_t N>
bool named_type(const std::string& name, const WeightType (&types)[N], bool lower,
                WeightType* type) {
    // Only the type's own name is lowered, never the caller's text, so matching stays exact. With
    // lower set, "q8_0" matches and "Q8_0" does not; without it, the reverse holds.
    for (const WeightType t : types) {
        std::string n = weight_type_name(t);
        // The cast to unsigned char is needed because std::tolower has undefined behaviour for
        // negative values other than EOF, and plain char may be signed.
        if (lower)
            for (char& c : n) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (n == name) {
            *type = t;
            return true;
        }
    }
    // On no match *type is left as it was, so callers must test the result before using it.
    return false;
}

// The weight type a quantize argument names: "q8_0", "q4_0" or "q5_0"; false for "" (no
// quantization).
bool quantize_type(const std::string& name, WeightType* type) {
    // Three outcomes: empty text returns false and leaves *type alone, a known name sets it and
    // returns true, and anything else throws, so a misspelt type cannot silently load unquantized
    // weights.
    if (name.empty()) return false;
    if (named_type(name, kQuantizeTypes, true, type)) return true;
    throw std::invalid_argument(
        "CausalModel: quantize must be \"\", \"q8_0\", \"q4_0\" or \"q5_0\"");
}

// A block type named as GGUF names it: "Q8_0", "Q4_0", "Q5_0" (and "Q4_K", "Q6_K", "Q5_1" when
// all_types: the types the engine reads, beyond those it quantizes to).
WeightType block_type(const std::string& name, bool all_types) {
    // Left unset here, because named_type fills it on a match and the only other way out is the
    // throw. The read-only list is consulted only when all_types is true and the first list had no
    // match.
    WeightType t;
    if (named_type(name, kQuantizeTypes, false, &t) ||
        (all_types && named_type(name, kReadTypes, false, &t)))
        return t;
    throw std::invalid_argument(
        all_types ? "block type must be \"Q8_0\", \"Q4_0\", \"Q4_K\", \"Q6_K\", \"Q5_0\" or \"Q5_1\""
                  : "block type must be \"Q8_0\", \"Q4_0\" or \"Q5_0\"");
}

// Owns one engine and the mutex that serializes work on it. Passes and cache changes go through
// locked(), which drops the interpreter lock and then takes the mutex; the bindings below convert
// Python arguments before that call and build numpy results after it.
class CausalModel {
  public:
    // exclude[i] lists names that file i holds but must not serve (a sharded checkpoint's
    // index assigns them to another file); files past the end of exclude keep every tensor.
    // quantize "q8_0", "q4_0" or "q5_0" quantizes the matrices at load (quantize_safetensors) and keeps
    // no file in memory.
    CausalModel(const ModelConfig& config, const std::vector<std::string>& paths,
                const std::string& attention,
                const std::vector<std::vector<std::string>>& exclude, int32_t max_positions,
                const std::string& quantize) {
        // The plain arguments are all checked first, with the interpreter lock still held, so a
        // bad mode, type name or limit is reported before any weight file is opened.
        const ModelConfig cfg = capped(config, max_positions);
        const Attention mode = attention_mode(attention);
        WeightType qtype = WeightType::F32;
        const bool quantized = quantize_type(quantize, &qtype);
        if (paths.empty()) throw std::invalid_argument("CausalModel: no weight file");
        // Fewer lists than files is allowed, but an extra list would belong to no file, so it is
        // refused rather than ignored.
        if (exclude.size() > paths.size())
            throw std::invalid_argument("CausalModel: more exclusion lists than weight files");
        // From here on the constructor touches only C++ objects, so other Python threads can run
        // during the long load. If something below throws, unwinding takes the interpreter lock
        // back before pybind11 turns the exception into a Python one.
        py::gil_scoped_release nogil;
        std::vector<std::shared_ptr<const Safetensors>> files;
        for (std::size_t i = 0; i < paths.size(); ++i) {
            // Created non-const so the excluded names can be erased, then stored as a pointer to
            // const. The erasing must come before the engine or the quantizer sees the file;
            // otherwise a tensor that the index assigns to another shard would be offered twice.
            auto file = std::make_shared<Safetensors>(paths[i]);
            if (i < exclude.size())
                for (const std::string& name : exclude[i]) file->tensors.erase(name);
            files.push_back(std::move(file));
        }
        // quantized, not qtype, decides the branch: qtype keeps its F32 starting value when no
        // quantization was asked for, and is then unused. In the quantized branch the local list
        // of files is dropped when the constructor ends.
        if (quantized)
            engine_ = std::make_unique<ForwardEngine>(quantize_safetensors(files, qtype), cfg, mode);
        else
            engine_ = std::make_unique<ForwardEngine>(cfg, std::move(files), mode);
    }

    // The tensors of one file, mapped where they lie (map_weight_file).
    CausalModel(const ModelConfig& config, const std::string& path,
                const std::vector<MappedTensor>& tensors, const std::string& attention,
                int32_t max_positions) {
        // Follows the same order as the other constructor: check the arguments, release the
        // interpreter lock, then build. There is no quantize argument on this path, since the
        // tensors are used in the types the file stores.
        const ModelConfig cfg = capped(config, max_positions);
        const Attention mode = attention_mode(attention);
        py::gil_scoped_release nogil;
        engine_ = std::make_unique<ForwardEngine>(map_weight_file(path, tensors, "GGUF"), cfg, mode);
    }

    // Returns a changed copy, so the caller's config object is untouched. 0 means "keep the
    // config's own limit"; a positive value replaces it outright, so with a config of 2048,
    // passing 512 gives 512 and passing 0 gives 2048.
    static ModelConfig capped(const ModelConfig& config, int32_t max_positions) {
        if (max_positions < 0)
            throw std::invalid_argument("CausalModel: max_positions must be >= 0");
        ModelConfig cfg = config;
        if (max_positions > 0) cfg.max_position_embeddings = max_positions;
        return cfg;
    }

    // The match is exact and case-sensitive. The "attention" property maps the mode back to these
    // same strings, so a new mode has to be added in both places.
    static Attention attention_mode(const std::string& attention) {
        if (attention == "standard") return Attention::Standard;
        if (attention == "top16") return Attention::TopK;
        throw std::invalid_argument("CausalModel: attention must be \"standard\" or \"top16\"");
    }

    // Runs fn on the engine without the interpreter lock, one call at a time.
    template <typename F>
    auto locked(F&& fn) {
        // The order of these two guards matters. The interpreter lock is released before waiting
        // for the mutex, and on the way out the mutex is unlocked before the interpreter lock is
        // taken back. No thread therefore waits for one while holding the other, which could
        // deadlock two Python threads sharing a model.
        py::gil_scoped_release nogil;
        std::lock_guard<std::mutex> lock(*mutex_);
        // fn must not touch Python objects, and must not call locked() again, because std::mutex
        // is not recursive. The auto return type yields a value rather than a reference, so the
        // result is complete before the mutex is released.
        return fn(*engine_);
    }

    // Bypasses the mutex, so the bindings use it for settings such as the configuration and
    // limits. State that a pass changes, such as the engine's cache length, is read through
    // locked() instead.
    const ForwardEngine& engine() const { return *engine_; }
    // An engine without a weight set gives a null pointer here, which is reported as 0 bytes.
    uint64_t weight_nbytes() const { return engine_->weight_set() ? engine_->weight_set()->nbytes() : 0; }
    std::unique_ptr<CacheHandle> new_cache() const {
        return std::make_unique<CacheHandle>(mutex_, engine_->new_cache());
    }
    // The caches among `caches` that this model made (those it may touch under its lock).
    std::vector<CacheHandle*> own(const std::vector<CacheHandle*>& caches) const {
        // Filters by mutex identity. A cache from another model is guarded by a different mutex,
        // so publishing it under this one could read it while its own model writes it. Given
        // caches a of this model and b of another, only a is returned; nulls are skipped.
        std::vector<CacheHandle*> mine;
        for (CacheHandle* c : caches)
            if (c != nullptr && c->lock == mutex_) mine.push_back(c);
        return mine;
    }

  private:
    std::unique_ptr<ForwardEngine> engine_;
    // Initialized in place so that both constructors get a mutex, and shared because every cache
    // from new_cache keeps a reference to it.
    std::shared_ptr<std::mutex> mutex_ = std::make_shared<std::mutex>();
};

// Copies the ids into a C++ vector while the interpreter lock is held, so the pass can run without
// touching the numpy array. IdArray's c_style flag makes the data contiguous, which the pointer
// range relies on. An empty array gives an empty vector; a scalar or a batch of rows is refused.
std::vector<int32_t> ids_of(const IdArray& ids) {
    if (ids.ndim() != 1)
        throw std::invalid_argument("CausalModel: token ids must be one-dimensional");
    return std::vector<int32_t>(ids.data(), ids.data() + ids.size());
}

// (n, H) rows of a hidden-state array of shape (n, H), or one row of shape (H,).
std::vector<float> hidden_rows(const FloatArray& a, int32_t H, int32_t* n) {
    // With H = 64, shape (3, 64) gives n = 3 and 192 floats, and shape (64,) gives n = 1. Shape
    // (0, 64) is accepted with n = 0, which callers must handle. The data is copied so that it can
    // be used without the interpreter lock.
    if (a.ndim() == 2 && a.shape(1) == H) {
        *n = static_cast<int32_t>(a.shape(0));
    } else if (a.ndim() == 1 && a.shape(0) == H) {
        *n = 1;
    } else {
        throw std::invalid_argument("CausalModel: hidden must have shape (seq, " +
                                    std::to_string(H) + ") or (" + std::to_string(H) + ",)");
    }
    return std::vector<float>(a.data(), a.data() + a.size());
}

// Logits as (n, V), or (V,) for the last position only.
py::array_t<float> logits_array(const std::vector<float>& v, int32_t n, int32_t V, bool all) {
    // The flag must be the one the engine was given, since it decides how many floats v holds:
    // with n = 5 and V = 1000, 5000 for all positions or 1000 for the last. Callers deal with n =
    // 0 beforehand, because an empty result cannot fill shape (V,).
    if (all) return float_array_from(v, {n, V});
    return float_array_from(v, {V});
}

}  // namespace

// SequenceCache is registered before CausalModel so that the signatures pybind11 generates for
// new_cache, prefill_cache and step_caches can show its Python name. It has no init, so Python
// code can obtain one only from new_cache.
void bind_model(py::module_& m) {
    py::class_<CacheHandle>(m, "SequenceCache",
                            "The key/value cache of one sequence, made by CausalModel.new_cache "
                            "and used only with that model; its memory grows with its positions.")
        .def_property_readonly(
            "length", [](const CacheHandle& self) { return self.length.load(); },
            "Positions held; the next token goes to this position. Read without waiting for a "
            "pass in progress, it counts the positions of the passes that have ended.")
        .def_property_readonly(
            "nbytes", [](const CacheHandle& self) { return self.nbytes.load(); },
            "Bytes allocated for its keys and values (as of the last pass that ended).")
        .def(
            "reset",
            [](CacheHandle& self) {
                // Same lock order as CausalModel::locked, for the same reason: waiting for a long
                // pass must not hold up the other Python threads.
                py::gil_scoped_release nogil;
                std::lock_guard<std::mutex> hold(*self.lock);
                self.cache.reset();
                // Published while the mutex is still held, so the copies describe the emptied
                // cache and not the result of a pass that starts right after.
                self.publish();
            },
            "Empty the cache and free its memory (after a pass of its model in progress).");

    py::class_<CausalModel>(m, "CausalModel",
                            "Forward engine over one or more weight files (a sharded checkpoint), "
                            "token ids in; releases the interpreter lock while it computes.")
        .def(py::init<const ModelConfig&, const std::vector<std::string>&, const std::string&,
                      const std::vector<std::vector<std::string>>&, int32_t, const std::string&>(),
             py::arg("cfg"), py::arg("weight_files"), py::arg("attention") = "standard",
             py::arg("exclude") = std::vector<std::vector<std::string>>{},
             py::arg("max_positions") = 0, py::arg("quantize") = "",
             "Reads the weight files and builds an engine in the \"standard\" (softmax, causal) "
             "or \"top16\" attention mode; exclude[i] names tensors that file i must not "
             "serve; max_positions > 0 caps the positions of a SequenceCache (else cfg's "
             "max_position_embeddings when positive); quantize \"q8_0\" or \"q4_0\" "
             "quantizes every matrix whose rows are whole blocks of 32 at load.")
        .def_static(
            "from_mapped_file",
            [](const ModelConfig& cfg, const std::string& path,
               const std::vector<std::tuple<std::string, int32_t, std::vector<int64_t>, uint64_t,
                                            uint64_t>>& tensors,
               const std::string& attention, int32_t max_positions) {
                std::vector<MappedTensor> list;
                for (const auto& [name, code, shape, offset, nbytes] : tensors) {
                    MappedTensor m;
                    m.name = name;
                    // The name is set first because the error message uses it. An unknown type
                    // code stops the call here, before the file is mapped.
                    if (!ostrel_nano::weight_type_from_code(code, &m.type))
                        throw std::invalid_argument("CausalModel: tensor " + m.name +
                                                    " has type code " + std::to_string(code) +
                                                    ", which the engine does not read");
                    m.shape = shape;
                    m.offset = offset;
                    m.nbytes = nbytes;
                    list.push_back(std::move(m));
                }
                // The list of MappedTensor selects the mapping constructor, which releases the
                // interpreter lock itself.
                return std::make_unique<CausalModel>(cfg, path, list, attention, max_positions);
            },
            py::arg("cfg"), py::arg("path"), py::arg("tensors"), py::arg("attention") = "standard",
            py::arg("max_positions") = 0,
            "An engine over tensors where they lie in a file, mapped read-only: tensors lists "
            "(name, GGUF type code, shape [rows, columns], byte offset in the file, nbytes).")
        .def_property_readonly(
            "weight_nbytes",
            [](const CausalModel& self) { return self.weight_nbytes(); },
            "Bytes of the weights the engine reads in place (0 for weight files read whole).")
        .def(
            "prefill",
            [](CausalModel& self, const IdArray& token_ids, bool all_positions) {
                const std::vector<int32_t> ids = ids_of(token_ids);
                const int32_t n = static_cast<int32_t>(ids.size());
                const int32_t V = self.engine().config().vocab_size;
                // Embedding and prefill share one locked call, so no other thread's pass can come
                // between them.
                const std::vector<float> out = self.locked(
                    [&](ForwardEngine& e) { return e.prefill(e.embed(ids), n, all_positions); });
                // With no tokens there is no last row to return, so the result has shape (0, V)
                // whatever all_positions says.
                if (n == 0) return float_array_from({}, {0, V});
                return logits_array(out, n, V, all_positions);
            },
            py::arg("token_ids"), py::arg("all_positions") = false,
            "Appends the tokens to the cache in one pass: logits (n, V), or the last row (V,).")
        .def(
            "prefill_hidden",
            [](CausalModel& self, const FloatArray& hidden, bool all_positions) {
                // Held by reference across the call; it stays valid because the model never
                // replaces its engine after construction.
                const ModelConfig& cfg = self.engine().config();
                int32_t n = 0;
                const std::vector<float> rows = hidden_rows(hidden, cfg.hidden_size, &n);
                const std::vector<float> out = self.locked(
                    [&](ForwardEngine& e) { return e.prefill(rows, n, all_positions); });
                if (n == 0) return float_array_from({}, {0, cfg.vocab_size});
                return logits_array(out, n, cfg.vocab_size, all_positions);
            },
            py::arg("hidden"), py::arg("all_positions") = false,
            "As prefill, from hidden states of shape (seq, H) or (H,).")
        .def(
            "embed",
            [](CausalModel& self, const IdArray& token_ids) {
                const std::vector<int32_t> ids = ids_of(token_ids);
                const std::vector<float> out =
                    self.locked([&](ForwardEngine& e) { return e.embed(ids); });
                return float_array_from(out, {static_cast<py::ssize_t>(ids.size()),
                                              self.engine().config().hidden_size});
            },
            py::arg("token_ids"), "Rows of model.embed_tokens.weight: float32 array (n, H).")
        .def(
            "reset",
            [](CausalModel& self) { self.locked([](ForwardEngine& e) { e.reset_cache(); }); },
            "Empty the key/value cache.")
        .def_property_readonly(
            "cache_len",
            [](CausalModel& self) {
                // Goes through the mutex, so unlike SequenceCache.length it waits for a pass in
                // progress. It concerns the engine's own cache, not those made by new_cache.
                return self.locked([](ForwardEngine& e) { return e.cache_len(); });
            },
            "Positions in the key/value cache.")
        .def_property_readonly(
            "attention",
            [](const CausalModel& self) {
                return self.engine().attention() == Attention::Standard ? "standard" : "top16";
            },
            "The attention mode.")
        .def_property_readonly(
            "config", [](const CausalModel& self) { return self.engine().config(); },
            "A copy of the engine's configuration.")
        .def_property_readonly(
            "param_count", [](const CausalModel& self) { return self.engine().param_count(); },
            "Parameter estimate made at construction.")
        .def_property_readonly(
            "max_positions", [](const CausalModel& self) { return self.engine().max_positions(); },
            "The most positions a SequenceCache may hold.")
        .def("new_cache", &CausalModel::new_cache,
             "A new, empty key/value cache of one sequence for prefill_cache and step_caches.")
        .def(
            "prefill_cache",
            [](CausalModel& self, CacheHandle& cache, const IdArray& token_ids,
               bool all_positions) {
                const std::vector<int32_t> ids = ids_of(token_ids);
                const int32_t n = static_cast<int32_t>(ids.size());
                const int32_t V = self.engine().config().vocab_size;
                const std::vector<float> out = self.locked([&](ForwardEngine& e) {
                    // Declared inside the lambda so that it is destroyed, and so publishes, before
                    // locked() releases the mutex. A cache of another model is filtered out by
                    // own() and its copies stay untouched.
                    PublishOnExit publish(self.own({&cache}));
                    return e.prefill_cache(cache.cache, e.embed(ids), n, all_positions);
                });
                if (n == 0) return float_array_from({}, {0, V});
                return logits_array(out, n, V, all_positions);
            },
            py::arg("cache"), py::arg("token_ids"), py::arg("all_positions") = false,
            "Appends the tokens to the cache at cache.length in one pass: logits (n, V), or the "
            "last row (V,).")
        .def(
            "step_caches",
            [](CausalModel& self, const std::vector<CacheHandle*>& caches,
               const IdArray& token_ids) {
                const std::vector<int32_t> ids = ids_of(token_ids);
                // Checked before any cache is used, because ids and caches are paired by index.
                if (ids.size() != caches.size())
                    throw std::invalid_argument(
                        "CausalModel: step_caches takes one token id per cache (got " +
                        std::to_string(ids.size()) + " ids for " + std::to_string(caches.size()) +
                        " caches)");
                std::vector<SequenceCache*> native;
                for (CacheHandle* c : caches) {
                    // pybind11 converts None in the list to a null pointer, which would otherwise
                    // be dereferenced on the next step.
                    if (c == nullptr)
                        throw std::invalid_argument("CausalModel: step_caches takes no None cache");
                    // Order is kept, so the native list, the ids and the rows of the result all
                    // share one index.
                    native.push_back(&c->cache);
                }
                const int32_t V = self.engine().config().vocab_size;
                const std::vector<float> out = self.locked([&](ForwardEngine& e) {
                    PublishOnExit publish(self.own(caches));
                    return e.step_caches(native, e.embed(ids));
                });
                // An empty list of caches takes the same path and is given shape (0, V).
                return float_array_from(out, {static_cast<py::ssize_t>(ids.size()), V});
            },
            py::arg("caches"), py::arg("token_ids"),
            "One token for each of n distinct caches of this model in one pass (every weight "
            "read once): logits (n, V), row i those of caches[i], the same bits as decoding "
            "that sequence alone.")
        .def(
            "hidden_states",
            [](CausalModel& self, const IdArray& token_ids) {
                const std::vector<int32_t> ids = ids_of(token_ids);
                const int32_t n = static_cast<int32_t>(ids.size());
                // Although no cache is involved, this still goes through locked(), so it waits its
                // turn behind any other pass of the model.
                const std::vector<float> out = self.locked(
                    [&](ForwardEngine& e) { return e.hidden_states(e.embed(ids), n); });
                return float_array_from(out, {n, self.engine().config().hidden_size});
            },
            py::arg("token_ids"),
            "Last hidden states after the final norm of the tokens at positions 0 .. n - 1: "
            "float32 (n, H). Uses no cache.");

    m.def(
        "quantize_blocks",
        [](const FloatArray& x, const std::string& type) {
            // Passing false limits the choice to types that can be produced here. This function
            // and dequantize_blocks need no model and keep the interpreter lock throughout, so
            // they can use the numpy buffers directly.
            const WeightType t = block_type(type, false);
            const std::size_t n = static_cast<std::size_t>(x.size());
            if (n % ostrel_nano::engine_detail::kQBlock != 0)
                throw std::invalid_argument("quantize_blocks: the length must be a multiple of 32");
            // Values are read by flat index, so the input's shape does not matter, only its total
            // size. An empty array passes every check and gives an empty result.
            for (py::ssize_t i = 0; i < x.size(); ++i)
                if (!std::isfinite(x.data()[i]))
                    throw std::invalid_argument("quantize_blocks: values must be finite");
            // The output is sized in whole blocks: 64 floats make 2 blocks, which at Q8_0's 34
            // bytes per block is 68 bytes.
            const std::size_t nb = n / ostrel_nano::engine_detail::kQBlock;
            py::array_t<uint8_t> out(static_cast<py::ssize_t>(nb * ostrel_nano::weight_block_bytes(t)));
            ostrel_nano::engine_detail::quantize_blocks(t, x.data(), n, out.mutable_data());
            return out;
        },
        py::arg("x"), py::arg("type"),
        "Floats (a multiple of 32, finite) as GGUF blocks of type \"Q8_0\", \"Q4_0\" or \"Q5_0\", "
        "rounded as GGUF's reference quantizer rounds: a uint8 array.");
    m.def(
        "dequantize_blocks",
        [](const py::array_t<uint8_t, py::array::c_style | py::array::forcecast>& raw,
           const std::string& type) {
            const WeightType t = block_type(type, true);
            const std::size_t bytes = ostrel_nano::weight_block_bytes(t);
            const std::size_t n = static_cast<std::size_t>(raw.size());
            // For Q8_0, 68 bytes are 2 blocks and pass, while 70 bytes leave a remainder of 2 and
            // are refused. This check also makes the division below exact.
            if (n % bytes != 0)
                throw std::invalid_argument("dequantize_blocks: not a whole number of blocks");
            const std::size_t count = n / bytes * ostrel_nano::weight_block_elements(t);
            std::vector<float> out(count);
            // Refers to the numpy buffer without copying it; raw stays alive for the whole loop.
            const ostrel_nano::engine_detail::WeightRef w{raw.data(), t};
            // Decodes one element at a time through the engine's own accessor, not a separate
            // decoder, so the result reflects how the engine interprets the bytes.
            for (std::size_t i = 0; i < count; ++i)
                out[i] = ostrel_nano::engine_detail::weight_at(w, i);
            return float_array_from(out, {static_cast<py::ssize_t>(count)});
        },
        py::arg("raw"), py::arg("type"),
        "The values of GGUF blocks of type \"Q8_0\", \"Q4_0\", \"Q5_0\", \"Q5_1\" (32 per block), "
        "\"Q4_K\" or \"Q6_K\" (256 per block) as the engine reads them: float32.");
    m.def(
        "instruction_set",
        [] { return std::string(ostrel_common::isa_name(ostrel_common::isa_level())); },
        "The kernels' instruction set in this process: \"avx512\", \"avx2\" or \"scalar\" (capped "
        "by the OSTREL_ISA environment variable).");
}

}  // namespace ostrel_module
