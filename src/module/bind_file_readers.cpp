// Entry points for the Python package's file readers, registered after the module's classes.
#include <stdexcept>
#include <cstdint>
#include <string>

#include "common/input_file.hpp"
#include "module/bindings.hpp"
#include "ostrel_nano/safetensors.hpp"
#include "ostrel_tavrina/evaluation.hpp"

namespace ostrel_module {

namespace st = ostrel_nano::safetensors_detail;
namespace pt = py::typing;

// (name, dtype, shape, begin, end) of one tensor; the entries with the metadata dict or None.
using EntryTuple = pt::Tuple<py::str, py::str, pt::List<int>, int, int>;
using ParsedTuple = pt::Tuple<pt::List<EntryTuple>, pt::Optional<pt::Dict<py::str, py::str>>>;

namespace {

// Throws the reason when path is not a regular file that opens (InputFile::require_open).
void require_regular_file(const char* who, const std::string& path) {
    ostrel_common::InputFile(path).require_open(who, path);
}

}  // namespace

void bind_file_readers(py::module_& m) {
    m.def(
        "_parse_safetensors_header",
        [](const py::bytes& header) -> ParsedTuple {
            st::ParsedHeader parsed;
            try {
                parsed = st::parse_header(std::string(header));
                st::check_header_strictly(parsed);
            } catch (const st::InvalidHeader& e) {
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
            if (parsed.metadata_kind == st::MetadataKind::object) {
                py::dict d;
                for (const auto& [key, value] : parsed.metadata) d[py::str(key)] = py::str(value);
                metadata = std::move(d);
            }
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

    // The readers return no rows for a file they cannot open; here that is an error, so that a
    // typo in a path is not taken for an empty ground truth.
    m.def(
        "_read_bigann_groundtruth",
        [](const std::string& path, int32_t max_queries) {
            require_regular_file("read_bigann_groundtruth", path);
            return ostrel_tavrina::read_bigann_groundtruth(path, max_queries);
        },
        py::arg("path"), py::arg("max_queries") = 0,
        "Neighbour ids of a ground-truth file with interleaved records (K ids, then K "
        "distances, per query): one list per query, empty for queries the file does not hold "
        "whole. RuntimeError 'read_bigann_groundtruth: cannot open <path>' (or 'not a regular "
        "file: <path>') for a file that is missing or not a regular file; ValueError for a NUL "
        "in the path, negative sizes or more queries than the file has bytes.");
    m.def(
        "_read_groundtruth_ibin",
        [](const std::string& path, int32_t max_queries) {
            require_regular_file("read_groundtruth_ibin", path);
            return ostrel_tavrina::read_groundtruth_ibin(path, max_queries);
        },
        py::arg("path"), py::arg("max_queries") = 0,
        "The same for the big-ann-benchmarks layout: n, K, all n*K ids, then all n*K "
        "distances.");
}

}  // namespace ostrel_module
