/*
 * Registers the streaming driver with Python: the record given to the sink, the engine and its
 * options. The functional.h header is required by stream, since it supplies the conversion of
 * Python functions to the std::function arguments for chunk production and the sink.
 */
#include <pybind11/functional.h>

#include "module/bindings.hpp"
#include "ostrel_nano/stream.hpp"

namespace ostrel_module {

using ostrel_nano::StreamChunk;
using ostrel_nano::StreamEngine;

void bind_stream(py::module_& m) {
    py::class_<StreamChunk>(m, "StreamChunk", "Record handed to the stream sink.")
        .def(py::init<>(), "Empty chunk: text '', done False, doc_id -1, times 0.0.")
        .def_readwrite("text", &StreamChunk::text)
        .def_readwrite("done", &StreamChunk::done)
        .def_readwrite("doc_id", &StreamChunk::doc_id)
        .def_readwrite("build_ms", &StreamChunk::build_ms)
        .def_readwrite("search_ms", &StreamChunk::search_ms);

    // Callables are wrapped as native function objects that take the interpreter lock per call;
    // None becomes an empty function.
    py::class_<StreamEngine>(m, "StreamEngine",
                             "Streaming driver with retrieval before every chunk.")
        .def(py::init<>(), "Engine with the default options.")
        .def(py::init<const StreamEngine::Options&>(), py::arg("opts"),
             "Engine with a copy of opts.")
        .def("stream", &StreamEngine::stream, py::arg("prompt"), py::arg("next_chunk_fn"),
             py::arg("sink"),
             "Call next_chunk_fn(text, context) until it returns '' or 64 chunks; returns the "
             "chunks.");

    // Registered after the engine whose constructor takes it. pybind11 looks argument types up
    // when a call is made, so this order works; a default argument of this type on the engine
    // would need the registration first, because defaults are converted while def runs.
    py::class_<StreamEngine::Options>(m, "StreamOptions", "Options of the stream engine.")
        .def(py::init<>(), "embed_dim 64, top_k 3, build_interval 0.0.")
        .def_readwrite("embed_dim", &StreamEngine::Options::embed_dim)
        .def_readwrite("top_k", &StreamEngine::Options::top_k)
        .def_readwrite("build_interval", &StreamEngine::Options::build_interval);
}

}  // namespace ostrel_module
