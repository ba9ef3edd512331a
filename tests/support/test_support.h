#pragma once
// Small helpers shared by the tests.

#include <QColor>
#include <QImage>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <type_traits>

namespace test_support {

// Folder beside the project with the shared conformance tests and page corpus ("" if absent).
std::filesystem::path shared_dir();

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::string& bytes);

// The bytes of the image fixture tests/data/images/name.
std::string fixture(const std::string& name);

// The description of the failure action throws ("" when it succeeds). Only std::runtime_error
// counts as a failure; anything else, Cancelled among them, passes through.
template <class Action>
std::string failure_of(Action&& action) {
  try {
    action();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "";
}

// The bytes of image written in format ("PNG", "JPEG", ...), as a server would send them.
std::string encode_image(const QImage& image, const char* format = "PNG", int quality = -1);
// The bytes of a width x height image of one colour.
std::string solid_image(int width, int height, QColor colour, const char* format = "PNG");

// data as one gzip member, as servers send compressed files.
std::string gzip(const std::string& data);

// A fresh folder under the system's temporary folder, removed with everything in it at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  // Writes bytes to the file name in this folder and gives its path.
  std::string file(const std::string& name, const std::string& bytes) const;

 private:
  std::filesystem::path path_;
};

}  // namespace test_support
