#include "links/link_store.h"

std::vector<LinkEntry> LinkStore::load() {
  return {};
}

void LinkStore::save(const std::vector<LinkEntry>&) {}
