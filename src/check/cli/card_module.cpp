// The module side: the window's own card widget, drawn offscreen.
#include "check/cli/card_module.h"
#include "preview/card/card_renderer.h"

#include <QApplication>
#include <QBuffer>
#include <QByteArray>
#include <QString>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

namespace {

struct CardSession {
  std::unique_ptr<QApplication> application;
  std::unique_ptr<preview::CardRenderer> renderer;
};

// Writes bytes to a temporary file beside path and renames it over path once every byte is
// written and closed: a full disk or a file size limit leaves the earlier file, or none, never a
// truncated PNG. (QSaveFile was not enough: a write cut short by the size limit went unnoticed.)
bool write_whole(const char* path, const QByteArray& bytes) {
  std::string temporary = std::string(path) + ".tmp-XXXXXX";
  const int fd = mkstemp(temporary.data());
  if (fd < 0)
    return false;
  // mkstemp makes the file private; a card is meant to be shared, as a new file would be.
  bool written = fchmod(fd, 0644) == 0;
  for (qsizetype at = 0; written && at < bytes.size();) {
    const ssize_t n =
        write(fd, bytes.constData() + at, static_cast<std::size_t>(bytes.size() - at));
    if (n < 0 && errno == EINTR)
      continue;
    written = n > 0;
    at += n > 0 ? n : 0;
  }
  written = close(fd) == 0 && written;
  if (written && std::rename(temporary.c_str(), path) == 0)
    return true;
  unlink(temporary.c_str());
  return false;
}

void* open_card(int* argc, char** argv, bool light) {
  try {
    auto session = std::make_unique<CardSession>();
    session->application = std::make_unique<QApplication>(*argc, argv);
    session->renderer = std::make_unique<preview::CardRenderer>(light);
    return session.release();
  } catch (const std::exception&) {
    return nullptr;
  }
}

bool render_to_file(void* card, const preview::PageMeta* meta, const QImage* image,
                    const char* path) {
  auto* session = static_cast<CardSession*>(card);
  const QImage pixels = session->renderer->render(*meta, *image);
  QByteArray png;
  QBuffer buffer(&png);
  buffer.open(QIODevice::WriteOnly);
  if (!pixels.save(&buffer, "PNG"))
    return false;
  return write_whole(path, png);
}

void close_card(void* card) {
  delete static_cast<CardSession*>(card);
}

constexpr CardModuleApi API{open_card, render_to_file, close_card};

}  // namespace

extern "C" __attribute__((visibility("default"))) const CardModuleApi quorvane_pilot_card_module =
    API;
