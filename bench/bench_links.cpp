// Start-up with a large link list: reading and sorting 100,000 links, filling the list box, the
// whole App construction, and one save. Run with QT_QPA_PLATFORM=offscreen.
#include "app/app.h"
#include "app/dispatch.h"
#include "app/link_list_box.h"
#include "links/link_store.h"

#include <benchmark/benchmark.h>
#include <QDir>
#include <QTemporaryDir>
#include <QWidget>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

namespace {

constexpr int LINK_COUNT = 100'000;

// Names in no order, mixed case, some outside ASCII, as a long hand-kept list would be.
std::vector<links::LinkEntry> make_links() {
  // The third entry is split in two because a hex escape takes in every hex digit after it, and
  // the c would be read as part of \x89. The parentheses mark the two pieces as one entry.
  static const char* words[] = {"news",
                                "Blog",
                                ("\xC3\x89"
                                 "cole"),
                                "recipe",
                                "Docs",
                                "\xC4\xB0stanbul",
                                "weather",
                                "Zebra",
                                "caf\xC3\xA9",
                                "\xF0\x9F\x98\x80 fun"};
  // The fixed start value gives the same list on every call, so the benchmarks all work on equal
  // data.
  std::uint32_t state = 12345;
  std::vector<links::LinkEntry> links;
  links.reserve(LINK_COUNT);
  for (int i = 0; i < LINK_COUNT; ++i) {
    state = state * 1664525u + 1013904223u;
    const std::string word = words[(state >> 16) % std::size(words)];
    // Names can repeat because they are drawn at random, while the counter keeps each address
    // different.
    links.emplace_back(word + " " + std::to_string(state % 100000),
                       "https://example.com/" + std::to_string(i) + "/page");
  }
  return links;
}

// The temporary stream is flushed and closed at the end of the statement, so the file is complete
// before a benchmark loads it.
void write_config() {
  std::ofstream(links::CONFIG_FILE, std::ios::binary) << links::format_links(make_links());
}

void BM_LoadAndSort(benchmark::State& state) {
  write_config();
  links::LinkStore store(links::CONFIG_FILE);
  for (auto _ : state)
    benchmark::DoNotOptimize(store.load());
  state.SetItemsProcessed(state.iterations() * LINK_COUNT);
}

// The App needs the config file on disk when it is built, and its constructor fills the list once.
// Each timed pass therefore calls populate_links() on a list that already has rows.
void BM_PopulateList(benchmark::State& state) {
  write_config();
  QWidget root;
  app::App app(&root);
  for (auto _ : state) {
    app.populate_links();
    benchmark::DoNotOptimize(app.link_list->count());
  }
  state.SetItemsProcessed(state.iterations() * LINK_COUNT);
}

// The constructor: load + sort + build the window + populate + theme.
void BM_AppStartup(benchmark::State& state) {
  write_config();
  for (auto _ : state) {
    QWidget root;
    app::App app(&root);
    benchmark::DoNotOptimize(app.link_list->count());
    // The timer has to run again before the pass ends, so app and root are destroyed while it
    // counts. Emptying the list during the pause keeps the rows out of that time.
    state.PauseTiming();
    // Destroying 100,000 rows is not part of start-up.
    app.link_list->clear();
    state.ResumeTiming();
  }
}

// Construction through the first painted frame of the window.
void BM_AppStartupToFirstPaint(benchmark::State& state) {
  write_config();
  for (auto _ : state) {
    QWidget root;
    app::App app(&root);
    root.show();
    // repaint() paints at once. An ordinary update would wait for the event loop, which this
    // benchmark does not run.
    root.repaint();
    state.PauseTiming();
    app.link_list->clear();
    state.ResumeTiming();
  }
}

// The list is built before the loop, so only save() is timed, and it gets the links in generated
// order, not sorted.
void BM_Save(benchmark::State& state) {
  const std::vector<links::LinkEntry> links = make_links();
  links::LinkStore store(links::CONFIG_FILE);
  for (auto _ : state)
    store.save(links);
  state.SetItemsProcessed(state.iterations() * LINK_COUNT);
}

BENCHMARK(BM_LoadAndSort)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PopulateList)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AppStartup)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AppStartupToFirstPaint)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Save)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // Must come before the application object, which picks its platform plugin while it is
  // constructed. It replaces any value set in the environment.
  qputenv("QT_QPA_PLATFORM", "offscreen");
  app::PilotApplication qt_app(argc, argv);
  QTemporaryDir work_dir;
  // Relative paths now lead into the temporary folder, which is deleted when work_dir goes out of
  // scope at the end of main.
  QDir::setCurrent(work_dir.path());
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
