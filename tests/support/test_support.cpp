#include "support/test_support.h"

#include <QBuffer>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace test_support {

std::filesystem::path shared_dir() {
  std::error_code ec;
  const std::filesystem::path dir(QP_SHARED_DIR);
  return std::filesystem::is_directory(dir, ec) ? dir : std::filesystem::path();
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in)
    throw std::runtime_error("cannot read " + path.string());
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void write_file(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out)
    throw std::runtime_error("cannot write " + path.string());
  out << bytes;
}

std::string fixture(const std::string& name) {
  return read_file(std::filesystem::path(QP_TEST_DATA_DIR) / "images" / name);
}

std::string encode_image(const QImage& image, const char* format, int quality) {
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  if (!image.save(&buffer, format, quality))
    throw std::runtime_error(std::string("cannot encode a test image as ") + format);
  return bytes.toStdString();
}

std::string solid_image(int width, int height, QColor colour, const char* format) {
  QImage image(width, height, QImage::Format_RGB888);
  image.fill(colour);
  return encode_image(image, format);
}

}  // namespace test_support
