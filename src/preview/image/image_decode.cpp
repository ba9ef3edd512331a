// Which decoder may run (by content, from image_format.h's allow-list) and the whole-picture form.
// Every decoder bounds the pixel count from the header before anything is allocated, refuses
// truncated files that its library would otherwise hand back half decoded (a GIF cut short
// excepted: it shows the rows that arrived, as browsers do), and drops alpha without ever
// compositing or premultiplying, so the colour stored under a transparent pixel survives. Every
// step costs time in proportion to the bytes or the declared pixels: nothing that a file repeats
// (markers, scans, text chunks) is collected or revisited.

#include "preview/image/image_decode.h"

#include "preview/image/decoder_support.h"
#include "preview/image/image_format.h"

#include <cstddef>
#include <stdexcept>
#include <utility>
#include <vector>

namespace preview {

namespace {

// Keeps the whole picture: the rows land in one image, and a whole picture is simply adopted.
class WholePicture final : public RgbRowSink {
 public:
  void start(int width, int height) override {
    image_ = image_decoding::make_rgb_image(width, height);
    next_ = 0;
  }
  std::uint8_t* next_row() override { return image_.scanLine(next_); }
  void row_done() override { ++next_; }
  void take_whole(QImage image) override { image_ = std::move(image); }
  QImage take() { return std::move(image_); }

 private:
  QImage image_;
  int next_ = 0;
};

// Keeps only the size; every row lands in the same place and is dropped.
class SizeOnly final : public RgbRowSink {
 public:
  void start(int width, int height) override { facts_ = {width, height}; }
  std::uint8_t* next_row() override {
    if (row_.empty())
      row_.resize(std::size_t{3} * static_cast<std::size_t>(facts_.width));
    return row_.data();
  }
  void row_done() override {}
  void take_whole(QImage) override {}
  ImageFacts facts() const { return facts_; }

 private:
  ImageFacts facts_;
  std::vector<std::uint8_t> row_;
};

void run_decoder(std::string_view bytes, image_decoding::Admission& admission, RgbRowSink& sink) {
  if (bytes.empty())
    image_decoding::fail("The image is empty.");
  const ImageFormat* format = find_image_format(bytes);
  if (format == nullptr)
    image_decoding::fail("The data is not an image in a supported format (" +
                         supported_formats_text() + ").");
  format->decode(bytes, admission, sink);
}

}  // namespace

void RgbRowSink::skip_rows(int) {
  throw std::runtime_error("The decoder skipped rows that are needed.");
}

void decode_image_rows(std::string_view bytes, RgbRowSink& sink, const DecodeOptions& options) {
  // Held until the decode ends: the budget share taken once the size is known.
  image_decoding::Admission admission(options);
  run_decoder(bytes, admission, sink);
}

QImage decode_image(std::string_view bytes, const DecodeOptions& options) {
  WholePicture picture;
  decode_image_rows(bytes, picture, options);
  return picture.take();
}

ImageFacts probe_image(std::string_view bytes, const DecodeOptions& options) {
  image_decoding::Admission admission(options, /*probing=*/true);
  SizeOnly sink;
  run_decoder(bytes, admission, sink);
  return sink.facts();
}

}  // namespace preview
