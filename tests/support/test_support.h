#pragma once
// Small helpers shared by the tests.

#include <QColor>
#include <QImage>

#include <filesystem>
#include <string>

namespace test_support {

// Folder beside the project with the shared conformance tests and page corpus ("" if absent).
std::filesystem::path shared_dir();

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::string& bytes);

// The bytes of image written in format ("PNG", "JPEG", ...), as a server would send them.
std::string encode_image(const QImage& image, const char* format = "PNG", int quality = -1);
// The bytes of a width x height image of one colour.
std::string solid_image(int width, int height, QColor colour, const char* format = "PNG");

}  // namespace test_support
