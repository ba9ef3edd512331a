#pragma once
// Small helpers shared by the tests.

#include <filesystem>
#include <string>

namespace test_support {

// Folder beside the project with the shared conformance tests and page corpus ("" if absent).
std::filesystem::path shared_dir();

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::string& bytes);

}  // namespace test_support
