// Entry points for the Python package's file readers, registered after the module's classes.
#include <stdexcept>
#include <string>

#include "module/bindings.hpp"
#include "ostrel_nano/safetensors.hpp"
#include "ostrel_tavrina/evaluation.hpp"

namespace ostrel_module {

namespace st = ostrel_nano::safetensors_detail;
namespace pt = py::typing;

// (name, dtype, shape, begin, end) of one tensor; the entries with the metadata dict or None.
using EntryTuple = pt::Tuple<py::str, py::str, pt::List<int>, int, int>;
using ParsedTuple = pt::Tuple<pt::List<EntryTuple>, pt::Optional<pt::Dict<py::str, py::str>>>;

// The parser's functions are reached through plain Python tuples, lists and dicts, so no new class
// is registered here.
void bind_file_readers(py::module_& m) {
    m.def(
        "_parse_safetensors_header",
        [](const py::bytes& header) -> ParsedTuple {
            // Declared outside the try block because the conversion below still needs it; that
            // block covers just the parse and the strict check.
            st::ParsedHeader parsed;
            try {
                parsed = st::parse_header(std::string(header));
                // The parse alone is lenient. This check is what allows the loop below to index
                // data_offsets[0] and [1] without a size test and to use magnitude without looking
                // at the sign.
                st::check_header_strictly(parsed);
            } catch (const st::InvalidHeader& e) {
                // Becomes a Python ValueError with the parser's own message.
                throw py::value_error(e.what());
            }
            // After the strict check every value is a non-negative integer below 2^64.
            py::list entries;
            for (const st::HeaderEntry& e : parsed.entries) {
                py::list shape;
                for (const st::HeaderInt& d : e.shape) shape.append(d.magnitude);
                entries.append(py::make_tuple(py::str(e.name), py::str(e.dtype), shape,
                                              e.data_offsets[0].magnitude,
                                              e.data_offsets[1].magnitude));
            }
            py::object metadata = py::none();
            // The kind is tested rather than whether the map is empty, so an empty metadata object
            // gives an empty dict and an absent one gives None.
            if (parsed.metadata_kind == st::MetadataKind::object) {
                py::dict d;
                for (const auto& [key, value] : parsed.metadata) d[py::str(key)] = py::str(value);
                metadata = std::move(d);
            }
            // release() gives up the tuple's reference and reinterpret_steal takes it over, so the
            // count stays balanced. The typed wrapper serves the generated signature; the object
            // itself is an ordinary tuple.
            return py::reinterpret_steal<ParsedTuple>(
                py::make_tuple(std::move(entries), std::move(metadata)).release());
        },
        py::arg("header"),
        "Parse the JSON header of a safetensors file (the bytes after the 8-byte length): "
        "([(name, dtype, shape, begin, end), ...] in header order, the __metadata__ dict or "
        "None). ValueError 'Safetensors: invalid header: ...' for invalid JSON or UTF-8, a top "
        "level that is not an object, a tensor named twice, an entry that is not an object or "
        "lacks a string dtype, a shape of non-negative integers or two non-negative "
        "data_offsets, and metadata that is not an object of strings. Offsets and sizes are not "
        "checked against any data.");

    // Bound directly to the C++ function: pybind11 converts the path and the result. No call guard
    // is given, so pybind11 does not release the interpreter lock around the read.
    m.def("_read_bigann_groundtruth", &ostrel_tavrina::read_bigann_groundtruth, py::arg("path"),
          py::arg("max_queries") = 0,
          "Neighbour ids of a ground-truth file with interleaved records (K ids, then K "
          "distances, per query): one list per query, empty for queries the file does not hold "
          "whole; [] for an unreadable file. ValueError for negative sizes or more queries than "
          "the file has bytes.");
    // Takes the same arguments as the reader above, so a caller can switch file layouts by
    // changing only the function name.
    m.def("_read_groundtruth_ibin", &ostrel_tavrina::read_groundtruth_ibin, py::arg("path"),
          py::arg("max_queries") = 0,
          "The same for the big-ann-benchmarks layout: n, K, all n*K ids, then all n*K "
          "distances.");
}

}  // namespace ostrel_module
