// Conversion of the weight maps that Python hands to the balancer: dicts from str to a sequence
// of floats. A one-dimensional float32 or float64 numpy array (or a memoryview) as a value is read
// straight from its buffer, any stride or byte order, with no Python call per element; the floats
// are exactly those that element-wise conversion gives (float64 rounded to nearest, a signalling
// NaN quieted as the float -> double -> float round trip of element-wise conversion does).
// Every other value goes through pybind11's own element-wise sequence conversion, unchanged.
#pragma once

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <map>
#include <string>
#include <vector>

#include "ostrel_nano/balancer.hpp"

namespace ostrel_module {

// The floats of one tensor as converted from Python.
struct TensorValues {
    std::vector<float> values;
};

// One model as converted from Python; to_weight_maps moves the floats into native weight maps.
using WeightMapArg = std::map<std::string, TensorValues>;
std::vector<ostrel_nano::WeightMap> to_weight_maps(std::vector<WeightMapArg>&& models);

// Reads a one-dimensional float32 or float64 numpy array or memoryview into out. False, with out
// untouched and no Python error set, for every other object.
bool read_float_buffer(pybind11::handle src, std::vector<float>& out);

}  // namespace ostrel_module

namespace pybind11::detail {

template <>
struct type_caster<ostrel_module::TensorValues> {
    PYBIND11_TYPE_CASTER(ostrel_module::TensorValues,
                         io_name("collections.abc.Sequence[float]", "list[float]"));

    bool load(handle src, bool convert) {
        if (ostrel_module::read_float_buffer(src, value.values)) return true;
        make_caster<std::vector<float>> elementwise;
        if (!elementwise.load(src, convert)) return false;
        value.values = cast_op<std::vector<float>&&>(std::move(elementwise));
        return true;
    }

    static handle cast(const ostrel_module::TensorValues& src, return_value_policy policy,
                       handle parent) {
        return make_caster<std::vector<float>>::cast(src.values, policy, parent);
    }
};

}  // namespace pybind11::detail
