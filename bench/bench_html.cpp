// Throughput of tokenizing a page and reading its OpenGraph record (extract_og), one core.
//
//   bench_html --generate DIR     writes the synthetic pages used for comparison into DIR
//   bench_html FILE...            prints "<file> <bytes> <seconds per pass> <MB/s>" per file
//   bench_html --records FILE...  prints each file's record as JSON, to compare with the peer's
//
// bench/run_html.sh runs the same files through bench/bs4_extract.py and prints both side by side.

#include "preview/html/og_extract.h"

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Binary mode keeps every byte, so page.size() in main is the file's own size, line endings
// included. A path that cannot be opened gives an empty string, just as an empty file does.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// An older file of the same name is replaced. The folder must already exist, since opening a
// stream does not create one.
void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// Deterministic pseudo-random numbers, so every run measures the same pages.
struct Lcg {
  // Each page function makes its own Lcg from this fixed seed, so a page's text does not depend on
  // which pages were built before it.
  uint64_t state = 0x9E3779B97F4A7C15ULL;
  uint32_t next() {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    // Drops the low 33 bits and returns the upper 31. The low bits of a generator that wraps at a
    // power of two repeat after short cycles, and the callers take remainders, which would show
    // that.
    return static_cast<uint32_t>(state >> 33);
  }
};

// sentence() picks from this list by remainder, so adding, removing or moving an entry changes
// every generated page. Two entries carry multi-byte UTF-8, so the pages are not plain ASCII.
const char* const WORDS[] = {
    "preview", "card",  "the",         "of",       "link",  "page", "and",
    "image",   "title", "caf\xC3\xA9", "window",   "share", "news", "\xE6\x97\xA5\xE6\x9C\xAC",
    "data",    "post",  "reader",      "metadata", "a",     "is"};

// Joins the words with single spaces, none at either end; zero words give an empty string. Each
// word moves rng on by one step.
std::string sentence(Lcg& rng, int words) {
  std::string s;
  for (int i = 0; i < words; ++i) {
    if (i > 0)
      s += ' ';
    s += WORDS[rng.next() % (sizeof(WORDS) / sizeof(WORDS[0]))];
  }
  return s;
}

// The shared opening holds things a naive reader trips over: entities and outer spaces in the
// values, a '>' inside the style, and a script whose strings contain a closing div and an og:title
// meta. Those must be read as script text, not as elements.
std::string head() {
  return "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">\n"
         "<title>  Synthetic page &amp; friends  </title>\n"
         "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
         "<meta name=\"description\" content=\" A page made for measuring. \">\n"
         "<meta property=\"og:title\" content=\"Synthetic &ndash; page\">\n"
         "<meta property=\"og:image\" content=\"https://img.example.test/a.jpg?w=640&amp;h=334\">\n"
         "<link rel=\"stylesheet\" href=\"/s.css\"><style>body{margin:0}a>b{color:red}</style>\n"
         "<script>var a = 1 < 2 && \"</div>\"; window.x = {y: '<meta "
         "property=\"og:title\">'};</script>\n"
         "</head><body>\n";
}

// An article page: paragraphs of text with links, images and the odd script and comment.
std::string article_page(std::size_t size) {
  Lcg rng;
  std::string page = head();
  int n = 0;
  // The length is tested in bytes before each block, so the page runs past size by up to one block
  // plus the closing line.
  while (page.size() < size) {
    ++n;
    // The attributes mix double quotes, entities and a single-quoted value that itself contains
    // double quotes. The class cycles through seven names: block 8 gets post-1 again.
    page += "<div class=\"post post-" + std::to_string(n % 7) + "\" id=\"p" + std::to_string(n) +
            "\" data-track='{\"id\":" + std::to_string(n) +
            "}'>\n<h2><a href=\"https://example.test/a/" + std::to_string(n) +
            "?ref=home&amp;s=1\" title=\"" + sentence(rng, 4) + "\">" + sentence(rng, 6) +
            " &mdash; " + sentence(rng, 3) + "</a></h2>\n<p>";
    for (int k = 0; k < 4; ++k)
      page += sentence(rng, 18) + ", <em>" + sentence(rng, 2) + "</em> &amp; <a href=/t/" +
              std::to_string(rng.next() % 1000) + ">" + sentence(rng, 2) + "</a>. ";
    page += "</p>\n<img src=\"/img/" + std::to_string(n) +
            ".jpg\" alt=\"picture\" width=640 height=334 loading=lazy>\n";
    // Every tenth block carries a comment with an og:title inside, which must not replace the real
    // one from head(). Block 50 gets both this and the script below.
    if (n % 10 == 0)
      page +=
          "<!-- block " + std::to_string(n) + " <meta property=\"og:title\" content=\"no\"> -->\n";
    if (n % 25 == 0)
      page +=
          "<script type=\"text/javascript\">for (var i = 0; i < 10; i++) { if (i<5) f('<b>'); }"
          "</script>\n";
    page += "</div>\n";
  }
  // Stands after all the blocks, so og:description is found only by reading to the end of the
  // page.
  page += "<meta property=\"og:description\" content=\"Late description\"></body></html>\n";
  return page;
}

// Markup-dense page: small elements, many attributes, little text (navigation, tables, forms).
std::string tag_heavy_page(std::size_t size) {
  Lcg rng;
  std::string page = head();
  int n = 0;
  while (page.size() < size) {
    ++n;
    // One row mixes unquoted, single-quoted, double-quoted and valueless attributes, so most of
    // its bytes are markup rather than text.
    page += "<tr class=\"row\" data-i=\"" + std::to_string(n) +
            "\"><td class=c1><input type=checkbox name=\"s" + std::to_string(n) +
            "\" checked></td><td class='c2' style=\"width:10%\"><span>" +
            std::to_string(rng.next() % 100000) + "</span></td><td><a href=\"/item/" +
            std::to_string(n) + "\" rel=\"nofollow noopener\" target=_blank>" + sentence(rng, 2) +
            "</a></td><td>&nbsp;</td></tr>\n";
  }
  return page + "</body></html>\n";
}

// Text-dense page: long paragraphs, few tags.
std::string text_heavy_page(std::size_t size) {
  Lcg rng;
  std::string page = head();
  while (page.size() < size)
    page += "<p>" + sentence(rng, 400) + "</p>\n";
  return page + "</body></html>\n";
}

int generate(const std::string& dir) {
  // 2 << 20 is 2,097,152 bytes, the lower bound for each of the three pages.
  constexpr std::size_t SIZE = 2 << 20;  // BeautifulSoup needs seconds per pass already
  write_file(dir + "/synthetic-article.html", article_page(SIZE));
  write_file(dir + "/synthetic-tag-heavy.html", tag_heavy_page(SIZE));
  write_file(dir + "/synthetic-text-heavy.html", text_heavy_page(SIZE));
  return 0;
}

// Seconds per extract_og pass over page: the best of several timed rounds of at least 0.2 s.
double seconds_per_pass(const std::string& page, std::size_t& sink) {
  using clock = std::chrono::steady_clock;
  double best = 1e30;
  for (int round = 0; round < 5; ++round) {
    int passes = 0;
    const auto start = clock::now();
    double elapsed = 0;
    // The body runs at least once, so a page slower than 0.2 s still gets a figure. With passes of
    // 0.03 s the loop stops after the seventh, at 0.21 s, and the round counts as 0.21 / 7 = 0.03
    // s.
    do {
      const preview::PageMeta meta = preview::extract_og(page, "https://example.test/");
      // Using the lengths of the result keeps the compiler from dropping the work; main reads the
      // sum at the end.
      sink += meta.title.size() + meta.description.size() + meta.image.size() + meta.url.size();
      ++passes;
      elapsed = std::chrono::duration<double>(clock::now() - start).count();
    } while (elapsed < 0.2);
    // Other load on the machine can only lengthen a round, so the smallest average lies closest to
    // the real cost.
    best = std::min(best, elapsed / passes);
  }
  return best;
}

// Escapes quotes, backslashes and control characters only. Bytes from 0x80 up pass through
// unchanged, so UTF-8 text stays UTF-8 in the output.
std::string json_string(const std::string& s) {
  std::string out = "\"";
  for (const char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", c);
      out += escape;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

int print_records(int argc, char** argv) {
  for (int i = 2; i < argc; ++i) {
    // Uses the same base address as the timed passes, so the records printed are those of the work
    // being measured.
    const preview::PageMeta meta = preview::extract_og(read_file(argv[i]), "https://example.test/");
    std::printf("[%s, %s, %s, %s, %s]\n", json_string(argv[i]).c_str(),
                json_string(meta.title).c_str(), json_string(meta.description).c_str(),
                json_string(meta.image).c_str(), json_string(meta.url).c_str());
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--generate")
    return generate(argv[2]);
  if (argc >= 2 && std::string(argv[1]) == "--records")
    return print_records(argc, argv);
  if (argc < 2) {
    std::cerr << "usage: bench_html --generate DIR | bench_html FILE...\n";
    return 2;
  }
  std::size_t sink = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string page = read_file(argv[i]);
    const double seconds = seconds_per_pass(page, sink);
    // MB means a million bytes here: 2,097,152 bytes in 0.01 s print as 209.7.
    std::printf("%s %zu %.9f %.1f\n", argv[i], page.size(), seconds,
                static_cast<double>(page.size()) / seconds / 1e6);
  }
  // Exit code 1 means that no file gave any text in the four summed fields, so the timings did not
  // measure a useful extraction.
  return sink == 0 ? 1 : 0;
}
