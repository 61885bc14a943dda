// Where native tests write their files: CTest sets OSTREL_TEST_TMP to the build directory.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

inline std::filesystem::path test_tmp_dir() {
    const char* env = std::getenv("OSTREL_TEST_TMP");
    return env && *env ? std::filesystem::path(env) : std::filesystem::temp_directory_path();
}

// A file name in test_tmp_dir(), prefixed by the suite so suites running in parallel never meet.
inline std::string test_tmp_path(const std::string& prefix, const std::string& name) {
    return (test_tmp_dir() / (prefix + name)).string();
}
