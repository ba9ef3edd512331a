// The checker side: find the card module relative to our own executable and load it.
#include "check/cli/card_module.h"

#include <dlfcn.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

namespace {

std::vector<std::filesystem::path> module_candidates() {
  std::error_code error;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error)
    return {};
  const std::filesystem::path here = self.parent_path();
  // Beside the executable in a build tree; in the private library folder once installed.
  return {here / CARD_MODULE_FILE,
          (here / QP_CARD_MODULE_DIR_FROM_BIN / CARD_MODULE_FILE).lexically_normal()};
}

}  // namespace

CardModule::CardModule(int* argc, char** argv, bool light) {
  std::string reasons;
  for (const std::filesystem::path& candidate : module_candidates()) {
    if (!std::filesystem::exists(candidate))
      continue;
    library_ = dlopen(candidate.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library_ != nullptr)
      break;
    reasons += std::string(reasons.empty() ? "" : "; ") + dlerror();
  }
  if (library_ == nullptr)
    throw std::runtime_error("cannot load the card module " + std::string(CARD_MODULE_FILE) +
                             (reasons.empty() ? ": not installed" : ": " + reasons));
  api_ = static_cast<const CardModuleApi*>(dlsym(library_, CARD_MODULE_ENTRY));
  if (api_ == nullptr || (card_ = api_->open(argc, argv, light)) == nullptr) {
    dlclose(library_);
    throw std::runtime_error("the card module " + std::string(CARD_MODULE_FILE) +
                             " could not start");
  }
}

CardModule::~CardModule() {
  api_->close(card_);
  // The toolkit leaves handlers and threads behind that point into the module: keep it mapped
  // until the process ends.
}

bool CardModule::render_to_file(const preview::PageMeta& meta, const QImage& image,
                                const std::string& path) {
  return api_->render_to_file(card_, &meta, &image, path.c_str());
}
