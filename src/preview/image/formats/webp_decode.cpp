// WebP through libwebp: a still picture decoded incrementally in slices (so a cancel is noticed),
// an animation's first frame on its canvas; alpha left out, never applied.
#include "preview/image/formats/webp_decode.h"

#include "preview/image/byte_order.h"

#include <webp/decode.h>
#include <webp/demux.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

namespace preview {

using namespace image_decoding;

namespace {

using byte_order::le32;

// The RIFF container states its own length.
void check_webp_complete(std::string_view b) {
  if (b.size() - 8 < le32(b, 4))
    fail(TRUNCATED);
}

struct WebpIncremental {
  void operator()(WebPIDecoder* d) const { WebPIDelete(d); }
};
struct WebpDemuxer {
  void operator()(WebPDemuxer* d) const { WebPDemuxDelete(d); }
};

// The canvas after the first frame. That frame is a key frame drawn on a transparent black
// canvas without blending, so the canvas is its pixels (stored colours under alpha kept) inside
// its rectangle and black around it: only the frame is decoded, and the canvas is made row by
// row, never held whole.
void decode_animated_webp(std::string_view b, Admission& admission, const std::atomic<bool>* cancel,
                          RgbRowSink& sink) {
  const WebPData data{reinterpret_cast<const std::uint8_t*>(b.data()), b.size()};
  std::unique_ptr<WebPDemuxer, WebpDemuxer> demux(WebPDemux(&data));
  if (!demux)
    fail("The WebP image cannot be decoded.");
  const long long canvas_width = WebPDemuxGetI(demux.get(), WEBP_FF_CANVAS_WIDTH);
  const long long canvas_height = WebPDemuxGetI(demux.get(), WEBP_FF_CANVAS_HEIGHT);
  admission.admit(canvas_width, canvas_height);
  WebPIterator frame;
  if (!WebPDemuxGetFrame(demux.get(), 1, &frame))
    fail("The WebP image holds no picture.");
  struct Release {
    WebPIterator* it;
    ~Release() { WebPDemuxReleaseIterator(it); }
  } release{&frame};
  // The demuxer has checked that the frame lies inside the canvas.
  if (frame.x_offset < 0 || frame.y_offset < 0 || frame.width <= 0 || frame.height <= 0 ||
      frame.x_offset + frame.width > canvas_width || frame.y_offset + frame.height > canvas_height)
    fail("The WebP image cannot be decoded.");
  base::throw_if_cancelled(cancel);
  const auto frame_stride = static_cast<std::size_t>(3) * static_cast<std::size_t>(frame.width);
  std::vector<std::uint8_t> pixels;
  try {
    pixels.resize(frame_stride * static_cast<std::size_t>(frame.height));
  } catch (const std::bad_alloc&) {
    fail("Not enough memory for the decoded image.");
  }
  WebPDecoderConfig config;
  if (!WebPInitDecoderConfig(&config))
    fail("The WebP decoder cannot start.");
  config.output.colorspace = MODE_RGB;  // alpha left out, never applied
  config.output.is_external_memory = 1;
  config.output.u.RGBA.rgba = pixels.data();
  config.output.u.RGBA.stride = static_cast<int>(frame_stride);
  config.output.u.RGBA.size = pixels.size();
  const VP8StatusCode status = WebPDecode(frame.fragment.bytes, frame.fragment.size, &config);
  if (status != VP8_STATUS_OK)
    fail("The WebP image cannot be decoded (error " + std::to_string(status) + ").");
  const auto width = static_cast<int>(canvas_width);
  const auto height = static_cast<int>(canvas_height);
  sink.start(width, height);
  for (int y = 0; y < height; ++y) {
    if ((y & 255) == 0)
      base::throw_if_cancelled(cancel);
    std::uint8_t* row = sink.next_row();
    std::memset(row, 0, static_cast<std::size_t>(3) * static_cast<std::size_t>(width));
    if (y >= frame.y_offset && y < frame.y_offset + frame.height)
      std::memcpy(row + static_cast<std::size_t>(3) * static_cast<std::size_t>(frame.x_offset),
                  &pixels[frame_stride * static_cast<std::size_t>(y - frame.y_offset)],
                  frame_stride);
    sink.row_done();
  }
}

}  // namespace

void decode_webp(std::string_view b, Admission& admission, RgbRowSink& sink) {
  const std::atomic<bool>* const cancel = admission.cancel();
  check_webp_complete(b);
  const auto* data = reinterpret_cast<const std::uint8_t*>(b.data());
  WebPBitstreamFeatures features;
  if (WebPGetFeatures(data, b.size(), &features) != VP8_STATUS_OK)
    fail("The WebP image cannot be read.");
  if (features.has_animation)
    return decode_animated_webp(b, admission, cancel, sink);
  admission.admit(features.width, features.height);
  QImage out = make_rgb_image(features.width, features.height);
  WebPDecoderConfig config;
  if (!WebPInitDecoderConfig(&config))
    fail("The WebP decoder cannot start.");
  // Straight into the image's rows; plain RGB output leaves alpha out without applying it.
  config.output.colorspace = MODE_RGB;
  config.output.is_external_memory = 1;
  config.output.u.RGBA.rgba = out.bits();
  config.output.u.RGBA.stride = static_cast<int>(out.bytesPerLine());
  config.output.u.RGBA.size = static_cast<std::size_t>(out.sizeInBytes());
  std::unique_ptr<WebPIDecoder, WebpIncremental> decoder(WebPIDecode(nullptr, 0, &config));
  if (!decoder)
    fail("The WebP decoder cannot start.");
  // Fed in slices so that a closed window is noticed between them.
  constexpr std::size_t SLICE = 256 * 1024;
  VP8StatusCode status = VP8_STATUS_SUSPENDED;
  for (std::size_t pos = 0; pos < b.size() && status == VP8_STATUS_SUSPENDED; pos += SLICE) {
    base::throw_if_cancelled(cancel);
    status = WebPIAppend(decoder.get(), data + pos, std::min(SLICE, b.size() - pos));
  }
  if (status == VP8_STATUS_SUSPENDED)
    fail(TRUNCATED);
  if (status != VP8_STATUS_OK)
    fail("The WebP image cannot be decoded (error " + std::to_string(status) + ").");
  hand_over(std::move(out), sink);
}

bool is_webp(std::string_view bytes) {
  return bytes.size() >= 12 && bytes.substr(0, 4) == "RIFF" && bytes.substr(8, 4) == "WEBP";
}

}  // namespace preview
