// Additions for the Python package, registered after every other name so that the module's own
// names, overloads and behaviour stay as they are:
// - __version__, the project version the module was built from;
// - keyword constructors, value reprs and value equality for the plain records, and os.PathLike
//   overloads of the path parameters (each tried after the overloads registered before it);
// - the streaming kernels of the package's checkpoint merge: one model's weighted share of a
//   piece of a tensor, widened from its stored type, and the rounding of a finished piece to the
//   stored type of the output.

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "balancer/stored.hpp"
#include "module/bindings.hpp"
#include "ostrel_nano/balancer.hpp"
#include "ostrel_nano/model_config.hpp"
#include "ostrel_nano/safetensors.hpp"
#include "ostrel_nano/stream.hpp"
#include "ostrel_nano/tokenizer.hpp"

#ifndef OSTREL_VERSION
#error "OSTREL_VERSION must be defined by the build"
#endif

namespace ostrel_module {

// A path parameter given as os.PathLike (or str or bytes), as the file-system encoding's bytes.
struct PathArg {
    // Holds the name already encoded, so it goes to code that takes std::string paths without
    // another conversion. The struct exists as a separate type so that pybind11 picks the caster
    // below and leaves the handling of plain std::string parameters alone.
    std::string bytes;
};

}  // namespace ostrel_module

namespace pybind11::detail {

// pybind11 selects this specialization wherever a bound function takes a PathArg. A load that
// returns false means "this overload does not fit", so pybind11 goes on to the next overload, or
// raises TypeError when none is left.
template <>
struct type_caster<ostrel_module::PathArg> {
    // Declares the member named value that load fills in, and gives the type names shown in
    // generated signatures.
    PYBIND11_TYPE_CASTER(ostrel_module::PathArg, io_name("str | os.PathLike[str]", "str"));

    // The unnamed flag tells whether implicit conversion is allowed. It is ignored here, so a path
    // object is accepted in both of pybind11's overload passes.
    bool load(handle src, bool) {
        PyObject* fs = PyOS_FSPath(src.ptr());  // str or bytes, as os.fspath gives
        if (fs == nullptr) {
            // The Python error has to be cleared before returning false, because overload
            // resolution goes on running Python API calls and must not do so with an exception
            // pending.
            PyErr_Clear();
            return false;
        }
        // PyOS_FSPath returns a new reference, and text takes it over so that each return path
        // below releases it. From here on fs is only a borrowed view of what text holds.
        object text = reinterpret_steal<object>(fs);
        if (PyUnicode_Check(fs)) {
            // The encoder runs while text still owns the str behind fs; the assignment then drops
            // that str and keeps the new bytes object. When encoding fails, text becomes null,
            // which the next test catches.
            text = reinterpret_steal<object>(PyUnicode_EncodeFSDefault(fs));
            if (!text) {
                PyErr_Clear();
                return false;
            }
        }
        // At this point text is a bytes object on both routes, as the unchecked PyBytes macros
        // require. The length is passed explicitly, so the copy does not stop at a zero byte.
        value.bytes = std::string(PyBytes_AS_STRING(text.ptr()),
                                  static_cast<std::size_t>(PyBytes_GET_SIZE(text.ptr())));
        return true;
    }
};

}  // namespace pybind11::detail

namespace ostrel_module {
namespace {

using ostrel_nano::BlendWeight;
using ostrel_nano::ModelConfig;
using ostrel_nano::Quat;
using ostrel_nano::StreamChunk;
using StreamOptions = ostrel_nano::StreamEngine::Options;

// ---------------------------------------------------------------- reprs

// The shortest text that reads back as the same value, spelled as Python spells floats.
template <typename T>
std::string float_text(T v) {
    // NaN and the infinities are handled first because their text has neither a point nor an "e",
    // so the suffix step below would turn "inf" into "inf.0".
    if (std::isnan(v)) return "nan";
    if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
    char buf[64];
    // Without a precision argument, to_chars writes the shortest digits that identify the value
    // within type T, so a float 0.1f prints as 0.1 and not as the longer digits of its double
    // expansion. The shortest form of a float or double fits easily in 64 characters, so the error
    // code is not examined.
    const auto res = std::to_chars(buf, buf + sizeof buf, v);
    std::string s(buf, res.ptr);
    // A whole number comes out without a point, which Python would read as an int: 10000 becomes
    // "10000.0". Text with an exponent, such as "1e-06", is already a float in Python and stays as
    // it is.
    if (s.find_first_of(".e") == std::string::npos) s += ".0";
    return s;
}

std::string bool_text(bool b) { return b ? "True" : "False"; }

// repr() of a byte string: as str when it is UTF-8, else as bytes (which str parameters take
// too), so the repr reads back either way.
std::string str_repr(const std::string& s) {
    // A null errors argument means strict decoding, so an invalid byte makes the call fail instead
    // of being replaced. That failure is what selects the bytes form below.
    PyObject* text = PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), nullptr);
    if (text == nullptr) {
        // The pending UnicodeDecodeError must go before py::repr calls back into the interpreter.
        PyErr_Clear();
        return py::repr(py::bytes(s)).cast<std::string>();
    }
    // The decoder returned a new reference, so it is stolen rather than borrowed; borrowing would
    // leak one str per call.
    return py::repr(py::reinterpret_steal<py::str>(text)).cast<std::string>();
}

// The names printed match the keyword arguments of the constructor added in bind_package, so for
// finite fields the text can be evaluated back to an equal object. Renaming a field means changing
// both places.
std::string quat_repr(const Quat& q) {
    return "Quat(w=" + float_text(q.w) + ", x=" + float_text(q.x) + ", y=" + float_text(q.y) +
           ", z=" + float_text(q.z) + ")";
}

std::string blend_weight_repr(const BlendWeight& b) {
    return "BlendWeight(alpha=" + float_text(b.alpha) + ", theta=" + float_text(b.theta) +
           ", omega=" + float_text(b.omega) + ", phi=" + float_text(b.phi) + ")";
}

// Lists the same twelve fields as model_config_equal and the keyword constructor. A field added to
// one of the three has to be added to the others, or two unequal configurations could print alike.
std::string model_config_repr(const ModelConfig& c) {
    return "ModelConfig(arch=" + str_repr(c.arch) +
           ", vocab_size=" + std::to_string(c.vocab_size) +
           ", hidden_size=" + std::to_string(c.hidden_size) +
           ", intermediate_size=" + std::to_string(c.intermediate_size) +
           ", num_hidden_layers=" + std::to_string(c.num_hidden_layers) +
           ", num_attention_heads=" + std::to_string(c.num_attention_heads) +
           ", num_key_value_heads=" + std::to_string(c.num_key_value_heads) +
           ", head_dim=" + std::to_string(c.head_dim) + ", rope_theta=" + float_text(c.rope_theta) +
           ", rms_norm_eps=" + float_text(c.rms_norm_eps) +
           ", tie_word_embeddings=" + bool_text(c.tie_word_embeddings) +
           ", gptq=" + bool_text(c.gptq) + ")";
}

std::string stream_options_repr(const StreamOptions& o) {
    return "StreamOptions(embed_dim=" + std::to_string(o.embed_dim) +
           ", top_k=" + std::to_string(o.top_k) +
           ", build_interval=" + float_text(o.build_interval) + ")";
}

std::string stream_chunk_repr(const StreamChunk& c) {
    return "StreamChunk(text=" + str_repr(c.text) + ", done=" + bool_text(c.done) +
           ", doc_id=" + std::to_string(c.doc_id) + ", build_ms=" + float_text(c.build_ms) +
           ", search_ms=" + float_text(c.search_ms) + ")";
}

// ---------------------------------------------------------------- value equality

// Field by field as Python compares floats (a NaN field makes two records unequal). A
// ModelConfig compares the fields Python sees, the ones its repr shows.
bool quat_equal(const Quat& a, const Quat& b) {
    return a.w == b.w && a.x == b.x && a.y == b.y && a.z == b.z;
}

// The comparison is exact, with no tolerance: angles that differ by a full turn are unequal, while
// 0.0 and -0.0 are equal.
bool blend_weight_equal(const BlendWeight& a, const BlendWeight& b) {
    return a.alpha == b.alpha && a.theta == b.theta && a.omega == b.omega && a.phi == b.phi;
}

bool model_config_equal(const ModelConfig& a, const ModelConfig& b) {
    return a.arch == b.arch && a.vocab_size == b.vocab_size && a.hidden_size == b.hidden_size &&
           a.intermediate_size == b.intermediate_size &&
           a.num_hidden_layers == b.num_hidden_layers &&
           a.num_attention_heads == b.num_attention_heads &&
           a.num_key_value_heads == b.num_key_value_heads && a.head_dim == b.head_dim &&
           a.rope_theta == b.rope_theta && a.rms_norm_eps == b.rms_norm_eps &&
           a.tie_word_embeddings == b.tie_word_embeddings && a.gptq == b.gptq;
}

// __eq__ of a record type: NotImplemented for any other type, so Python falls back to identity.
template <typename T, bool (*Equal)(const T&, const T&)>
py::object equal_values(const T& a, const py::object& other) {
    // The parameter is a plain py::object so that an argument of another type reaches this test
    // instead of failing overload resolution with a TypeError. Py_NotImplemented is a shared
    // singleton that this function does not own, so it is borrowed, which adds the reference that
    // the returned object later gives up.
    if (!py::isinstance<T>(other)) return py::reinterpret_borrow<py::object>(Py_NotImplemented);
    // Casting to a const reference reads the record inside the Python object without copying it.
    // The isinstance test above makes the cast valid, also for Python subclasses of the record.
    return py::bool_(Equal(a, other.cast<const T&>()));
}

// ---------------------------------------------------------------- merge kernels

using ostrel_nano::stored::Kind;

// The match is exact and case-sensitive, so "f32" is refused. pybind11 turns std::invalid_argument
// into a Python ValueError, here and in the checks below.
Kind kind_of(const std::string& s) {
    if (s == "F32") return Kind::F32;
    if (s == "F16") return Kind::F16;
    if (s == "BF16") return Kind::BF16;
    throw std::invalid_argument("merge kernels: unsupported dtype " + s +
                                " (F32, F16 or BF16 expected)");
}

// A float32 array that a kernel writes in place: one-dimensional, C-contiguous, writable.
float* writable_floats(py::array& acc, const char* what) {
    // The isinstance test compares the dtype and never converts, so a float64 array is refused
    // rather than copied. This matters for outputs: a converted copy would receive the results and
    // the caller's array would stay unchanged. Input arrays passed through this helper must be
    // writable too.
    if (!py::isinstance<py::array_t<float>>(acc) || acc.ndim() != 1 ||
        !(acc.flags() & py::array::c_style) || !acc.writeable())
        throw std::invalid_argument(std::string(what) +
                                    ": expected a writable one-dimensional C-contiguous float32 "
                                    "array");
    return static_cast<float*>(acc.mutable_data());
}

// A C-contiguous buffer of exactly `bytes` bytes, aligned to `align`.
py::buffer_info byte_buffer(const py::buffer& b, std::size_t bytes, std::size_t align,
                            bool writable, const char* what) {
    // The returned buffer_info holds the Python buffer export and releases it when destroyed, so
    // callers must keep it in a variable for as long as they use its ptr. With writable set, a
    // read-only object fails right here.
    py::buffer_info info = b.request(writable);
    std::size_t size = static_cast<std::size_t>(info.itemsize);
    py::ssize_t stride = info.itemsize;
    // Walks from the last dimension to the first, tracking the stride a packed layout would have.
    // For shape (2, 3) with 4-byte items, the last stride must be 4 and the first 12, and size
    // ends at 24.
    for (py::ssize_t d = info.ndim; d-- > 0;) {
        // A dimension of length 1 is never stepped along, so its stride has no effect and
        // exporters may report any value for it.
        if (info.shape[d] != 1 && info.strides[d] != stride)
            throw std::invalid_argument(std::string(what) + ": buffer must be C-contiguous");
        stride *= info.shape[d];
        size *= static_cast<std::size_t>(info.shape[d]);
    }
    // Only the total byte count is compared, not the element type, so raw bytes and a typed array
    // of the same size are both accepted.
    if (size != bytes)
        throw std::invalid_argument(std::string(what) + ": buffer holds " + std::to_string(size) +
                                    " bytes, expected " + std::to_string(bytes));
    // The kernels read and write the memory as whole 2-byte or 4-byte values. A view that begins
    // at an odd offset of a byte buffer is therefore refused even when its size is right.
    if (reinterpret_cast<std::uintptr_t>(info.ptr) % align != 0)
        throw std::invalid_argument(std::string(what) + ": buffer must be aligned to " +
                                    std::to_string(align) + " bytes");
    return info;
}

// The length of acc defines the piece, and src must match it exactly: 1000 values stored as BF16
// need 2000 bytes. The position of the piece within its tensor is not an argument, so it is the
// caller who has to keep the multiple-of-4 start that the docstring asks for.
void merge_accumulate(py::array& acc_arr, const py::buffer& src_buf, const std::string& dtype,
                      const BlendWeight& w, bool rotate, bool start) {
    const Kind kind = kind_of(dtype);
    float* acc = writable_floats(acc_arr, "_merge_accumulate");
    const std::size_t n = static_cast<std::size_t>(acc_arr.size());
    const std::size_t item = ostrel_nano::stored::item_size(kind);
    // info stays in a named local so that the export of src lasts until accumulate returns.
    const py::buffer_info info = byte_buffer(src_buf, n * item, item, false, "_merge_accumulate");
    ostrel_nano::stored::accumulate(acc, info.ptr, kind, n, w, rotate, start);
}

// Adds the counts of the magnitudes' bit patterns of the floats of values to hist (32768 counts
// of the upper halves when top < 0, else 65536 of the lower halves under upper half top).
void merge_histogram(py::array& values_arr, py::array& hist_arr, int32_t top) {
    // The values are only read, but they pass the same check as an output array, which also
    // guarantees the flat layout the histogram loop needs.
    const float* values = writable_floats(values_arr, "_merge_histogram");
    // With the sign bit cleared, the upper half of a float32 pattern has 15 significant bits, so
    // 32767 is the largest value it can take. Negative values of top select the first kind of
    // count instead.
    if (top >= (1 << 15))
        throw std::invalid_argument("_merge_histogram: top must be below 32768, got " +
                                    std::to_string(top));
    // The two kinds of count together resolve a magnitude to its exact bit pattern. 0.1f is
    // 0x3DCCCCCD: with top < 0 it is counted in bin 0x3DCC (15820), and with top = 15820 in bin
    // 0xCCCD (52429). -0.1f lands in the same bins.
    const py::ssize_t bins = top < 0 ? (1 << 15) : (1 << 16);
    if (!py::isinstance<py::array_t<int64_t>>(hist_arr) || hist_arr.ndim() != 1 ||
        hist_arr.size() != bins || !(hist_arr.flags() & py::array::c_style) ||
        !hist_arr.writeable())
        throw std::invalid_argument("_merge_histogram: expected a writable C-contiguous int64 "
                                    "array of " + std::to_string(bins) + " counts");
    ostrel_nano::stored::magnitude_histogram(values, static_cast<std::size_t>(values_arr.size()),
                                             top, static_cast<int64_t*>(hist_arr.mutable_data()));
}

// One piece of a task-arithmetic or TIES merge (stored::merge_deltas) into out; returns each
// model's count of equal-to-cut deltas still to keep after this piece.
std::vector<int64_t> merge_deltas(py::array& out_arr, py::array& base_arr,
                                  std::vector<py::array> values,
                                  const std::vector<float>& weights,
                                  const std::vector<int64_t>& cuts, std::vector<int64_t> ties,
                                  bool consensus, bool normalize, float divisor, float lam) {
    // All the checks run before the kernel is called, so a rejected argument leaves out unchanged.
    float* out = writable_floats(out_arr, "_merge_deltas");
    const float* base = writable_floats(base_arr, "_merge_deltas");
    const std::size_t n = static_cast<std::size_t>(out_arr.size());
    const std::size_t models = values.size();
    // Comes before the loop because the loop indexes all four vectors with the same m.
    if (models == 0 || weights.size() != models || cuts.size() != models || ties.size() != models)
        throw std::invalid_argument("_merge_deltas: expected one weight, cut and tie count per "
                                    "model, and at least one model");
    if (static_cast<std::size_t>(base_arr.size()) != n)
        throw std::invalid_argument("_merge_deltas: base and out differ in size");
    std::vector<ostrel_nano::stored::DeltaShare> shares;
    // Each share keeps a raw pointer into a NumPy array. The handles in values were taken by value
    // and keep those arrays alive until the function returns.
    for (std::size_t m = 0; m < models; ++m) {
        const float* x = writable_floats(values[m], "_merge_deltas");
        if (static_cast<std::size_t>(values[m].size()) != n)
            throw std::invalid_argument("_merge_deltas: model " + std::to_string(m) +
                                        " holds " + std::to_string(values[m].size()) +
                                        " values, expected " + std::to_string(n));
        // 0x7FFFFFFF is the largest bit pattern a float32 has once its sign is cleared. The lower
        // bound also admits the negative markers that the docstring of _merge_deltas describes.
        if (cuts[m] < ostrel_nano::stored::DeltaShare::kDropAll || cuts[m] > 0x7FFFFFFF)
            throw std::invalid_argument("_merge_deltas: invalid cut " + std::to_string(cuts[m]));
        // This is a positional initialization: pointer, weight, cut, tie count. It has to follow
        // the member order of DeltaShare.
        shares.push_back({x, weights[m], cuts[m], ties[m]});
    }
    ostrel_nano::stored::merge_deltas(out, base, shares.data(), models, n, consensus, normalize,
                                      divisor, lam);
    // The kernel counts the ties down inside shares, so they are copied back here. ties is this
    // function's own copy, so the caller's list does not change and the returned one must be
    // passed in with the next piece.
    for (std::size_t m = 0; m < models; ++m) ties[m] = shares[m].ties;
    return ties;
}

// Writes the floats of acc into out as the given stored type (F32 copied, BF16 rounded to
// nearest even). F16 output is rounded by numpy in the package.
void merge_round(const py::array& acc_arr, const py::buffer& out_buf, const std::string& dtype) {
    const Kind kind = kind_of(dtype);
    if (kind == Kind::F16)
        throw std::invalid_argument("_merge_round: F16 is rounded by numpy's float16 cast");
    // The source is only read, so unlike the other kernels this one accepts a read-only array, and
    // one of any number of dimensions, as long as it is C-contiguous and can be read as a flat run
    // of values.
    if (!py::isinstance<py::array_t<float>>(acc_arr) || !(acc_arr.flags() & py::array::c_style))
        throw std::invalid_argument("_merge_round: expected a C-contiguous float32 array");
    const auto* acc = static_cast<const float*>(acc_arr.data());
    const std::size_t n = static_cast<std::size_t>(acc_arr.size());
    const std::size_t item = ostrel_nano::stored::item_size(kind);
    const py::buffer_info info = byte_buffer(out_buf, n * item, item, true, "_merge_round");
    // For BF16, a value halfway between two neighbours goes to the one whose last bit is 0:
    // 0x3F808000 (1.00390625) becomes 0x3F80, while 0x3F818000 becomes 0x3F82.
    if (kind == Kind::F32)
        std::memcpy(info.ptr, acc, 4 * n);
    else
        ostrel_nano::stored::round_to_bf16(acc, static_cast<uint16_t*>(info.ptr), n);
}

// Wraps the Python type already stored in the module, so that def adds to it; constructing a
// py::class_ the usual way would try to register T a second time. The cast is unchecked: name must
// be the class bound for T. A missing name raises AttributeError.
template <typename T>
py::class_<T> existing_class(py::module_& m, const char* name) {
    return py::reinterpret_borrow<py::class_<T>>(m.attr(name));
}

// Sets the docstrings of attributes registered without one (the fields of the records).
void document(py::module_& m, const char* cls,
              std::initializer_list<std::pair<const char*, const char*>> docs) {
    // Reads the class's __dict__ to get the property objects themselves, without running the
    // attribute lookup of the class. The mapping is read-only, but the __doc__ of a property
    // inside it can be set. A name that is not in the class raises KeyError, so a misspelled entry
    // stops the import.
    const py::object dict = m.attr(cls).attr("__dict__");
    for (const auto& [name, doc] : docs) dict[name].attr("__doc__") = doc;
}

// Each class and field named here must already be registered, which is why this can only run after
// the functions that bind them. Renaming a bound field requires the same change here.
void document_fields(py::module_& m) {
    document(m, "Quat", {{"w", "Real part (float32)."},
                         {"x", "First imaginary part (float32)."},
                         {"y", "Second imaginary part (float32)."},
                         {"z", "Third imaginary part (float32)."}});
    document(m, "BlendWeight",
             {{"alpha", "Share of this model in the blend, in [0, 1]; the alphas sum to 1."},
              {"theta", "Rotation angle (radians) applied to every tensor before blending."},
              {"omega", "Angle (radians) between the rotation axis and the first imaginary axis."},
              {"phi", "Turn (radians) of the rotation axis about the first imaginary axis."}});
    document(m, "ModelConfig",
             {{"arch", "Model type, e.g. \"qwen2\"."},
              {"vocab_size", "Rows of the embedding table and of the output matrix."},
              {"hidden_size", "Width of the hidden states."},
              {"intermediate_size", "Width of the gated feed-forward."},
              {"num_hidden_layers", "Number of decoder layers."},
              {"num_attention_heads", "Query heads per layer."},
              {"num_key_value_heads", "Key/value heads per layer (grouped-query attention)."},
              {"head_dim", "Width of one attention head."},
              {"rope_theta", "Base of the rotary position angles (float32)."},
              {"rms_norm_eps", "Epsilon added under the RMS norm's square root (float32)."},
              {"tie_word_embeddings", "Whether the output matrix is the embedding table."},
              {"gptq", "Whether the configuration names a quantization."}});
    document(m, "StreamChunk",
             {{"text", "The chunk's text (empty in the final record)."},
              {"done", "True in the final record of a stream."},
              {"doc_id",
               "Id of the document used as the query before this chunk; -1 in the final record."},
              {"build_ms",
               "Milliseconds from the start of the iteration to the end of the index build."},
              {"search_ms", "Milliseconds spent searching the index."}});
    document(m, "StreamOptions",
             {{"embed_dim", "Tokenizer states per byte, and the length of every document vector."},
              {"top_k", "Earlier documents retrieved as context before every chunk."},
              {"build_interval", "Stored and shown; the stream does not read it."}});
    document(m, "SpectralTokenizer", {{"embed_dim", "Phase states per byte."}});
    document(m, "XFactor",
             {{"dim", "Width of the factored embedding rows."},
              {"rank", "Number of eigenvectors kept."},
              {"variance_captured", "Share of the variance the kept eigenvectors capture."}});
}

}  // namespace

// Changes classes that other bind functions create, so it has to be called after them. Where
// __eq__ is added to a class without a __hash__ of its own, pybind11 sets __hash__ to None, so
// such records cannot be set members or dict keys.
void bind_package(py::module_& m) {
    document_fields(m);

    m.attr("__version__") = OSTREL_VERSION;

    existing_class<Quat>(m, "Quat")
        .def(py::init([](float w, float x, float y, float z) { return Quat{w, x, y, z}; }),
             py::arg("w") = 0.0f, py::arg("x") = 0.0f, py::arg("y") = 0.0f, py::arg("z") = 0.0f,
             "A state with the given fields.")
        .def("__repr__", &quat_repr)
        .def("__eq__", &equal_values<Quat, quat_equal>, py::arg("other"));

    existing_class<BlendWeight>(m, "BlendWeight")
        .def(py::init([](double alpha, double theta, double omega, double phi) {
                 // Aggregate initialization goes by position. All four members are numbers, so
                 // reordering them in the struct would swap values here without a compile error.
                 return BlendWeight{alpha, theta, omega, phi};
             }),
             py::arg("alpha") = 0.0, py::arg("theta") = 0.0, py::arg("omega") = 0.0,
             py::arg("phi") = 0.0, "Coefficients with the given fields.")
        .def("__repr__", &blend_weight_repr)
        .def("__eq__", &equal_values<BlendWeight, blend_weight_equal>, py::arg("other"));

    // Gets a repr but no __eq__ here, and the same holds for StreamOptions below, so this function
    // adds value comparison only to Quat, BlendWeight and ModelConfig.
    existing_class<StreamChunk>(m, "StreamChunk").def("__repr__", &stream_chunk_repr);

    // The defaults are literals, unlike those of ModelConfig, which are read from a default-built
    // object. A changed default in Options therefore does not reach this constructor unless it is
    // edited too.
    existing_class<StreamOptions>(m, "StreamOptions")
        .def(py::init([](int32_t embed_dim, int32_t top_k, double build_interval) {
                 return StreamOptions{embed_dim, top_k, build_interval};
             }),
             py::kw_only(), py::arg("embed_dim") = 64, py::arg("top_k") = 3,
             py::arg("build_interval") = 0.0, "Options with the given fields.")
        .def("__repr__", &stream_options_repr);

    // py::arg converts each default to a Python object while the constructor is being registered,
    // so this local need not outlive the function.
    const ModelConfig defaults;
    existing_class<ModelConfig>(m, "ModelConfig")
        .def(py::init([](std::string arch, int32_t vocab_size, int32_t hidden_size,
                         int32_t intermediate_size, int32_t num_hidden_layers,
                         int32_t num_attention_heads, int32_t num_key_value_heads,
                         int32_t head_dim, float rope_theta, float rms_norm_eps,
                         bool tie_word_embeddings, bool gptq) {
                 // Starts from a default-built object and assigns by name, so members that the
                 // constructor does not list keep their C++ defaults. The lambda's parameters must
                 // stay in the order of the py::arg entries below, since pybind11 pairs them by
                 // position.
                 ModelConfig c;
                 c.arch = std::move(arch);
                 c.vocab_size = vocab_size;
                 c.hidden_size = hidden_size;
                 c.intermediate_size = intermediate_size;
                 c.num_hidden_layers = num_hidden_layers;
                 c.num_attention_heads = num_attention_heads;
                 c.num_key_value_heads = num_key_value_heads;
                 c.head_dim = head_dim;
                 c.rope_theta = rope_theta;
                 c.rms_norm_eps = rms_norm_eps;
                 c.tie_word_embeddings = tie_word_embeddings;
                 c.gptq = gptq;
                 return c;
             }),
             py::kw_only(), py::arg("arch") = defaults.arch,
             py::arg("vocab_size") = defaults.vocab_size,
             py::arg("hidden_size") = defaults.hidden_size,
             py::arg("intermediate_size") = defaults.intermediate_size,
             py::arg("num_hidden_layers") = defaults.num_hidden_layers,
             py::arg("num_attention_heads") = defaults.num_attention_heads,
             py::arg("num_key_value_heads") = defaults.num_key_value_heads,
             py::arg("head_dim") = defaults.head_dim, py::arg("rope_theta") = defaults.rope_theta,
             py::arg("rms_norm_eps") = defaults.rms_norm_eps,
             py::arg("tie_word_embeddings") = defaults.tie_word_embeddings,
             py::arg("gptq") = defaults.gptq,
             "A configuration with the given fields (the others at their defaults; nothing is "
             "derived).")
        .def("__repr__", &model_config_repr)
        .def("__eq__", &equal_values<ModelConfig, model_config_equal>, py::arg("other"));

    // Paths given as os.PathLike (pathlib.Path, ...): the str overload above takes str, bytes
    // and bytearray as before. load_config keeps its one listed form: ostrel_nano.load_config
    // is the configuration reader for everything else.
    existing_class<ostrel_nano::Safetensors>(m, "Safetensors")
        .def(py::init([](const PathArg& path) { return ostrel_nano::Safetensors(path.bytes); }),
             py::arg("path"), "Read the weight file at path (an os.PathLike).");

    // start defaults to false, so a caller that reuses acc for a new piece must pass start=True
    // with the first model; otherwise the earlier contents are added in.
    m.def("_merge_accumulate", &merge_accumulate, py::arg("acc"), py::arg("src"),
          py::arg("dtype"), py::arg("weight"), py::arg("rotate"), py::arg("start") = false,
          "acc += one model's weighted (and, with rotate, rotated) share of a piece of a tensor "
          "stored as dtype (F32, F16, BF16) in src (acc read as zeros when start); the piece "
          "starts a multiple of 4 values into its tensor.");
    // Counts are added to what hist already holds, so a tensor can be fed piece by piece into one
    // array, which the caller zeroes before the first piece.
    m.def("_merge_histogram", &merge_histogram, py::arg("values"), py::arg("hist"),
          py::arg("top"),
          "hist += the counts of the float32 magnitudes' bit patterns of values: of their upper "
          "16 bits (32768 counts) when top < 0, else of the lower 16 bits of those whose upper "
          "bits are top (65536 counts).");
    // For example, with cut 0x3F800000 (1.0) and a tie count of 2, a delta of 1.5 is kept. Of
    // three deltas of exactly 1.0, two are kept and the third is dropped, and the returned count
    // is 0.
    m.def("_merge_deltas", &merge_deltas, py::arg("out"), py::arg("base"), py::arg("values"),
          py::arg("weights"), py::arg("cuts"), py::arg("ties"), py::arg("consensus"),
          py::arg("normalize"), py::arg("divisor"), py::arg("lam"),
          "out = base + the merged deltas of values (float32 arrays, one per model) from base, "
          "as task arithmetic and TIES merge them; cuts: -1 keeps every delta, -2 none, else "
          "the magnitude bit pattern a kept delta exceeds (or equals, while its tie count "
          "lasts). Returns the tie counts left.");
    m.def("_merge_round", &merge_round, py::arg("acc"), py::arg("out"), py::arg("dtype"),
          "Write the float32 values of acc into out as dtype (F32 copied, BF16 rounded to "
          "nearest even).");
}

}  // namespace ostrel_module
