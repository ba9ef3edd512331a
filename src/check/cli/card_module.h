#pragma once
// The checker draws cards through a module of its own, loaded only when --card is given: checking
// pages then needs no widget library, and a CI machine without one can still run the checker.

#include "preview/html/page_meta.h"

#include <QImage>

#include <memory>
#include <string>

// What the module exports, under CARD_MODULE_ENTRY. Plain function pointers: the module and the
// checker are built together, so C++ types cross the boundary as they are.
struct CardModuleApi {
  // Makes the toolkit's application object (from argc/argv, which must outlive it) and a card in
  // the light or dark theme; null when that fails.
  void* (*open)(int* argc, char** argv, bool light);
  // The card for meta with image (already at the card's image size, or null for none) written to
  // path as PNG, whole or not at all (an earlier file stays as it was); false when it could not be.
  bool (*render_to_file)(void* card, const preview::PageMeta* meta, const QImage* image,
                         const char* path);
  void (*close)(void* card);
};

inline constexpr const char* CARD_MODULE_ENTRY = "quorvane_pilot_card_module";
inline constexpr const char* CARD_MODULE_FILE = "quorvane-pilot-card.so";

class CardModule {
 public:
  // Loads the module that lies beside the executable (a build tree) or in the folder it was
  // installed to, relative to the executable; never from a search path or the working folder.
  // Throws std::runtime_error with the loader's reason when neither can be loaded.
  CardModule(int* argc, char** argv, bool light);
  ~CardModule();
  CardModule(const CardModule&) = delete;
  CardModule& operator=(const CardModule&) = delete;

  bool render_to_file(const preview::PageMeta& meta, const QImage& image, const std::string& path);

 private:
  void* library_ = nullptr;
  const CardModuleApi* api_ = nullptr;
  void* card_ = nullptr;
};
