// quorvane-pilot-check: the link preview of pages, judged from a terminal or a CI job.
#include "check/cli/card_module.h"
#include "check/cli/options.h"
#include "check/cli/signals.h"
#include "check/judge/check.h"
#include "check/report/card_paths.h"
#include "check/report/exit_status.h"
#include "check/report/output_file.h"
#include "check/report/progress.h"
#include "check/report/report_formats.h"
#include "check/report/report_writer.h"
#include "check/run/cache.h"
#include "check/run/runner.h"
#include "check/sources/addresses.h"
#include "preview/net/retry.h"

#include <QCoreApplication>
#include <QString>
#include <QtGlobal>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include <malloc.h>
#include <unistd.h>

namespace {

using check::RunFault;
using check::cli::Options;
using check::cli::PROGRAM;
using check::cli::received_signal;

// The toolkit warns on standard error about what the checker never uses (the runtime folder of a
// desktop session, window hints the off-screen platform ignores), on every run that draws cards.
// The checker's own messages go to std::cerr directly; of the toolkit's, only those that say it
// broke down are kept.
QtMessageHandler toolkit_handler = nullptr;

void keep_toolkit_quiet() {
  toolkit_handler = qInstallMessageHandler(
      [](QtMsgType type, const QMessageLogContext& context, const QString& message) {
        if ((type == QtCriticalMsg || type == QtFatalMsg) && toolkit_handler != nullptr)
          toolkit_handler(type, context, message);
      });
}

int run(const Options& options, const std::optional<std::string>& step_summary, char** argv) {
  check::cli::stop_on_signals();
  check::AddressSource addresses;
  const auto positions = std::make_shared<check::Positions>();
  // A sitemap an index or robots.txt lists that could not be read hides its pages as an
  // unreachable page hides its record: the run ends as for one.
  std::atomic<bool> sitemap_skipped{false};
  // -H goes only to the hosts of the addresses given here, never to one a sitemap names.
  const auto given_hosts =
      options.headers.empty() ? nullptr : std::make_shared<preview::HeaderHosts>();
  // Nothing the run writes shows a header value or a password, even where a server echoes it.
  check::Secrets secrets;
  for (const std::string& header : options.headers)
    secrets.add_header(header);
  for (const check::Source& source : options.sources)
    if (source.kind != check::Source::Kind::file)
      secrets.add_password_of(source.value);
  try {
    addresses = check::only_shard(
        check::distinct_addresses(
            options.sources, preview::http_get,
            [&sitemap_skipped, &secrets](check::SitemapLoss loss, const std::string& note) {
              if (loss == check::SitemapLoss::whole_file)
                sitemap_skipped = true;
              std::cerr << PROGRAM << ": " << secrets.masked(note) << '\n';
            },
            given_hosts),
        options.shard, positions);
  } catch (const check::AddressError& e) {
    std::cerr << PROGRAM << ": " << e.what() << '\n';
    return check::exit_status({RunFault::input_unreadable});
  }
  const bool several = check::cli::several_addresses(options);

  // Whether there are several is decided from the sources, before any is read: a list or a
  // sitemap gives numbered cards even when it holds one address, so names never change with the
  // list's length.
  const check::CardPlace cards = check::cli::card_place(options);

  check::ReportSettings settings;
  settings.format = options.format;
  settings.output = options.output;
  settings.html = options.report;
  settings.light = options.light;
  settings.step_summary = step_summary;
  if (options.baseline) {
    std::ifstream in(*options.baseline);
    try {
      if (!in)
        throw std::runtime_error(std::strerror(errno));
      settings.baseline = check::Baseline::read(in);
    } catch (const std::exception& e) {
      std::cerr << PROGRAM << ": cannot read the baseline " << *options.baseline << ": " << e.what()
                << '\n';
      return check::exit_status({RunFault::input_unreadable});
    }
  }
  // Opened before the first check, so that a file that is no cache stops the run at once.
  std::unique_ptr<check::Cache> cache;
  if (options.cache) {
    try {
      cache = std::make_unique<check::Cache>(*options.cache, options.max_cache_age);
    } catch (const check::CacheError& e) {
      std::cerr << PROGRAM << ": " << e.what() << '\n';
      return check::exit_status({RunFault::input_unreadable});
    }
  }
  std::unique_ptr<check::ReportWriter> writer;
  try {
    writer = std::make_unique<check::ReportWriter>(std::move(settings));
  } catch (const std::exception& e) {
    std::cerr << PROGRAM << ": " << e.what() << '\n';
    return check::exit_status({RunFault::report_unwritten});
  }

  keep_toolkit_quiet();
  // Qt reads none of our arguments: it gets the program name alone.
  int qt_argc = 1;
  char* qt_argv[] = {argv[0], nullptr};
  std::unique_ptr<QCoreApplication> application;
  std::unique_ptr<CardModule> renderer;
  if (options.card || options.report) {
    // Cards are drawn without a display unless the caller chose a platform.
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    try {
      renderer = std::make_unique<CardModule>(&qt_argc, qt_argv, options.light);
    } catch (const std::exception& e) {
      std::cerr << PROGRAM << ": " << e.what() << '\n';
      return check::exit_status({RunFault::checker_failed});
    }
  } else {
    // Image format plugins are found through the application object.
    application = std::make_unique<QCoreApplication>(qt_argc, qt_argv);
  }

  bool card_failed = false;
  bool output_failed = false;
  bool cache_failed = false;
  check::ProgressLine progress(
      several &&
      check::progress_wanted(isatty(STDERR_FILENO) != 0, std::getenv("CI"), options.no_progress));
  preview::FetchOptions fetch_options;
  fetch_options.headers = options.headers;
  fetch_options.header_hosts = given_hosts;
  fetch_options.user_agent = options.user_agent;
  check::Politeness politeness;
  politeness.host_interval = options.host_interval;
  politeness.retry.retries = options.retries;
  check::Runner runner(std::move(addresses), options.jobs, renderer != nullptr, preview::http_get,
                       std::move(fetch_options), std::move(politeness));
  runner.recall_from(cache.get());
  runner.mask_with(&secrets);
  auto stops_on_signal = std::make_unique<check::cli::StopsOnSignal>(runner);
  try {
    const auto show_progress = [&](std::size_t written, std::size_t read, bool read_all) {
      progress.set_total(read, read_all);
      progress.show(written);
    };
    runner.run(show_progress, [&](std::size_t, check::Finished& finished) {
      progress.clear();
      // Numbered by the place in the whole list, so that shards never share a number.
      const std::size_t i = positions->take();
      finished.report.index = i + 1;
      const check::PageReport& report = finished.report;
      std::optional<std::string> card;
      if (renderer && !report.fetch_error) {
        const std::string path = check::card_path(cards, i);
        bool drawn = false;
        try {
          check::make_parent_folder(path);
          drawn = renderer->render_to_file(report.meta, finished.card_image, path);
        } catch (const std::exception& e) {
          std::cerr << PROGRAM << ": " << e.what() << '\n';
        }
        if (drawn) {
          card = path;
        } else {
          card_failed = true;
          std::cerr << PROGRAM << ": cannot write the card " << path << '\n';
        }
      }
      if (!writer->add(i, report, card)) {
        std::cerr << PROGRAM << ": " << writer->error() << '\n';
        output_failed = true;
        return false;
      }
      if (cache && !cache_failed) {
        // The cache only saves time: a run whose store fails still reports every page.
        try {
          cache->store(report);
        } catch (const check::CacheError& e) {
          progress.clear();
          std::cerr << PROGRAM << ": " << e.what() << "; the run goes on without storing\n";
          cache_failed = true;
        }
      }
      const check::RunTotals& totals = writer->totals();
      progress.found(totals.errors, totals.warnings);
      return true;
    });
  } catch (const check::AddressError& e) {
    stops_on_signal.reset();
    progress.clear();
    std::cerr << PROGRAM << ": " << secrets.masked(e.what()) << '\n';
    if (received_signal() != 0)
      return check::exit_status({}, received_signal());
    // What was read before the fault is reported whole, then the run fails as unreadable.
    check::RunFaults faults = {RunFault::input_unreadable};
    if (sitemap_skipped)
      faults.add(RunFault::page_unreachable);
    if (card_failed)
      faults.add(RunFault::card_unwritten);
    if (!output_failed && !writer->finish())
      std::cerr << PROGRAM << ": " << writer->error() << '\n';
    faults |= writer->faults();
    return check::exit_status(faults);
  } catch (...) {
    stops_on_signal.reset();
    throw;
  }
  stops_on_signal.reset();
  if (received_signal() != 0)
    return check::exit_status({}, received_signal());
  check::RunFaults faults;
  if (sitemap_skipped)
    faults.add(RunFault::page_unreachable);
  if (card_failed)
    faults.add(RunFault::card_unwritten);
  if (output_failed) {
    // The run stopped at the failed write: nothing more is written.
  } else if (positions->total() == 0) {
    std::cerr << PROGRAM << ": the address list is empty\n";
    faults.add(RunFault::input_unreadable);
  } else if (!writer->finish()) {
    std::cerr << PROGRAM << ": " << writer->error() << '\n';
  }
  faults |= writer->faults();
  return check::exit_status(faults);
}

}  // namespace

int main(int argc, char** argv) {
  // Every page and image body is a few megabytes that are freed soon after. Served from the heap
  // (not mapped and unmapped each time) they are reused without faulting fresh pages in, which
  // was a quarter of the checker's time on image-heavy runs. Memory stays bounded by the pages
  // in flight.
  mallopt(M_MMAP_THRESHOLD, 64 << 20);
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
  Options options;
  if (const std::optional<int> status = check::cli::parse(argc, argv, options))
    return *status;
  std::optional<std::string> step_summary;
  if (const char* summary = std::getenv("GITHUB_STEP_SUMMARY"); summary && *summary)
    step_summary = summary;
  // Told before anything is fetched, not after a long run.
  if (const auto fault = check::cli::output_fault(options, step_summary)) {
    if (fault->status == check::EXIT_USAGE)
      return check::cli::usage_error(fault->message);
    std::cerr << PROGRAM << ": " << fault->message << '\n';
    return fault->status;
  }
  try {
    return run(options, step_summary, argv);
  } catch (const std::exception& e) {
    std::cerr << PROGRAM << ": " << e.what() << '\n';
    return check::exit_status({RunFault::checker_failed});
  }
}
