// fetch_preview_image against a local server: the bytes decide the format, whatever the address
// or the Content-Type says; every failure of fetch or decode throws; the result has the asked size.

#include "preview/preview_image.h"
#include "support/image_writers.h"
#include "support/local_server.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace {

using test_support::fixture;

using image_writers::make_png;

// 2 x 1: red, then blue.
const std::string RED_BLUE_PNG = make_png(2, 1, 8, 2, {std::string("\xFF\0\0\0\0\xFF", 6)});

struct Colour {
  int r, g, b;
};

// Assumes three bytes per pixel in red, green, blue order and a position inside the image, so
// callers check format or size first.
Colour at(const QImage& img, int x, int y) {
  const uchar* p = img.constScanLine(y) + 3 * x;
  return {p[0], p[1], p[2]};
}

TEST(PreviewImage, FormatComesFromTheBytesNotTheAddressOrType) {
  test_support::LocalServer server;
  // A PNG under a .jpg name and a text type, then a WebP without any extension: neither hint
  // agrees with the content, so decoding by name or type would fail.
  server.serve("/photo.jpg", RED_BLUE_PNG, "text/plain");
  server.serve("/image", fixture("halves.webp"), "application/octet-stream");
  for (const std::string path : {"/photo.jpg", "/image"}) {
    SCOPED_TRACE(path);
    const QImage img =
        preview::fetch_preview_image(server.base_url() + path, test_support::local_fetch_options());
    ASSERT_EQ(img.size(), QSize(preview::PREVIEW_WIDTH, preview::PREVIEW_HEIGHT));
    ASSERT_EQ(img.format(), QImage::Format_RGB888);
    // Colours are taken at the far left and right of the middle row, away from the centre, where
    // enlarging may blend red into blue.
    const Colour left = at(img, 0, preview::PREVIEW_HEIGHT / 2);
    const Colour right = at(img, preview::PREVIEW_WIDTH - 1, preview::PREVIEW_HEIGHT / 2);
    EXPECT_EQ(left.r, 255);
    EXPECT_EQ(left.b, 0);
    EXPECT_EQ(right.r, 0);
    EXPECT_EQ(right.b, 255);
  }
}

TEST(PreviewImage, TinyImageIsEnlargedAndOutputSizeFollowsTheCaller) {
  test_support::LocalServer server;
  server.serve("/dot.gif",
               image_writers::make_gif(1, 1, {{{10, 200, 30}}, {{0, 0, 0}}}, 0,
                                       {image_writers::GifFrame{0, 0, 1, 1, {0}}}),
               "image/gif");
  const preview::FetchOptions options = test_support::local_fetch_options();
  const QImage normal = preview::fetch_preview_image(server.base_url() + "/dot.gif", options);
  // Without a size argument the result is 640 x 334, even from a single pixel.
  ASSERT_EQ(normal.size(), QSize(640, 334));
  // Two opposite corners and the centre show that the one colour fills the whole area, with no
  // border left around it.
  for (const auto& [x, y] : std::vector<std::pair<int, int>>{{0, 0}, {639, 333}, {320, 167}}) {
    const Colour c = at(normal, x, y);
    EXPECT_EQ(c.r, 10);
    EXPECT_EQ(c.g, 200);
    EXPECT_EQ(c.b, 30);
  }
  // A window on a screen with two device pixels per pixel asks for twice the size.
  EXPECT_EQ(preview::fetch_preview_image(server.base_url() + "/dot.gif", options, 1280, 668).size(),
            QSize(1280, 668));
}

// The image body may be larger than a page body (the page limit is the smaller one).
TEST(PreviewImage, ImageBodyLimitApplies) {
  test_support::LocalServer server;
  // The zeros follow a complete PNG, so the picture still decodes if the fetch lets the whole body
  // through.
  const std::string padding_12_mib(12u << 20, '\0');
  // The padding alone is one byte over the image limit, so the body exceeds it whatever the size
  // of the PNG in front.
  const std::string padding_over(preview::fetch_limits::MAX_IMAGE_BYTES + 1, '\0');
  server.serve("/12mib.png", RED_BLUE_PNG + padding_12_mib, "image/png");
  server.serve("/over.png", RED_BLUE_PNG + padding_over, "image/png");
  const preview::FetchOptions options = test_support::local_fetch_options();
  // Guards the premise: if the page limit were 12 MiB or more, the next expectation would no
  // longer show that images get a limit of their own.
  ASSERT_GT(padding_12_mib.size(), options.max_body_bytes);
  EXPECT_EQ(preview::fetch_preview_image(server.base_url() + "/12mib.png", options).size(),
            QSize(640, 334));
  EXPECT_THROW(preview::fetch_preview_image(server.base_url() + "/over.png", options),
               std::runtime_error);
}

// Callers can rely on one exception type, std::runtime_error, for failures of status, format,
// content and address alike.
TEST(PreviewImage, EveryFailureThrows) {
  test_support::LocalServer server;
  const std::string svg =
      "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"2\" height=\"1\"><rect width=\"2\" "
      "height=\"1\" fill=\"red\"/></svg>";
  const std::string photo = fixture("photo.jpg");
  // The body is a valid PNG, so nothing but the status can make this fetch fail.
  server.serve("/missing.png", RED_BLUE_PNG, "image/png", 404);
  server.serve("/drawing.png", svg, "image/png");
  server.serve("/document.png", fixture("halves.pdf"), "image/png");
  server.serve("/empty.png", "", "image/png");
  server.serve("/cut.jpg", photo.substr(0, photo.size() * 2 / 3), "image/jpeg");
  const std::string base = server.base_url();
  // Removes just "http:", so the two slashes stay in front of the host. The resulting address has
  // a host and a port but no scheme.
  const std::string host_and_port = base.substr(std::string("http:").size());
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"status 404", base + "/missing.png"},
      {"SVG served as PNG", base + "/drawing.png"},
      {"PDF served as PNG", base + "/document.png"},
      {"empty body", base + "/empty.png"},
      {"truncated JPEG", base + "/cut.jpg"},
      {"relative address", "/dot.png"},
      {"address without scheme", host_and_port + "/drawing.png"},
  };
  for (const auto& [name, url] : cases) {
    SCOPED_TRACE(name);
    EXPECT_THROW(preview::fetch_preview_image(url, test_support::local_fetch_options()),
                 std::runtime_error);
  }
}

}  // namespace
