// Where native tests write their files: CTest sets OSTREL_TEST_TMP to the build directory.
#pragma once

#include <cstdlib>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

inline std::filesystem::path test_tmp_dir() {
    const char* env = std::getenv("OSTREL_TEST_TMP");
    return env && *env ? std::filesystem::path(env) : std::filesystem::temp_directory_path();
}

// A file name in test_tmp_dir(), prefixed by the suite so suites running in parallel never meet.
inline std::string test_tmp_path(const std::string& prefix, const std::string& name) {
    return (test_tmp_dir() / (prefix + name)).string();
}

// Writes a weight file at path: the 8-byte little-endian length (of the header unless given),
// the header, then the data region. Returns path.
inline std::string write_weights_file(const std::string& path, const std::string& header,
                                      const std::string& data, uint64_t header_len = UINT64_MAX) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    const uint64_t n = header_len == UINT64_MAX ? header.size() : header_len;
    for (int b = 0; b < 8; ++b) out.put(static_cast<char>((n >> (8 * b)) & 0xFF));
    out << header << data;
    return path;
}
