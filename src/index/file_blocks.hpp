// Whole arrays written to and read from the index's binary files (the partitioned layer's and
// the graph's), in the machine's byte order.
#pragma once

#include <cstddef>
#include <fstream>
#include <vector>

namespace ostrel_tavrina::detail {

template <typename T>
void write_block(std::ofstream& f, const std::vector<T>& v) {
    f.write(reinterpret_cast<const char*>(v.data()),
            static_cast<std::streamsize>(v.size() * sizeof(T)));
}

// n entries into v; false when the file ends first.
template <typename T>
bool read_block(std::ifstream& f, std::vector<T>& v, size_t n) {
    v.resize(n);
    f.read(reinterpret_cast<char*>(v.data()), static_cast<std::streamsize>(n * sizeof(T)));
    return static_cast<size_t>(f.gcount()) == n * sizeof(T);
}

}  // namespace ostrel_tavrina::detail
