/*
 * Splits HTML text into start tags, end tags, comments, doctypes and pieces of text, and hands
 * each to a TokenSink as soon as it is complete. tokenize turns carriage returns into line feeds,
 * then a Tokenizer runs one state function per step until one of them reports the end of the
 * input. The state functions share the read position p_, the next state in state_ and the
 * half-built tag, comment or doctype, so a character consumed in one state may still be owed to
 * the output by the next. Names and values stay views into the input where they can, and buffers
 * are reused from tag to tag. A sink that keeps a name or value past its callback must therefore
 * copy it.
 */
#include "preview/html/html_tokenizer.h"

#include "text/ascii.h"
#include "text/utf8.h"
#include "text/windows_1252.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <unordered_map>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace preview::html {

namespace {

using text::append_utf8;
using text::REPLACEMENT_CHARACTER;
using text::ascii::is_alpha;
using text::ascii::to_lower;

struct NamedReference {
  std::string_view name;  // without the '&'; ends in ';' unless it is a legacy name
  std::string_view value;
};

// Must be sorted by name in byte order, because find_named_reference does a binary search. A name
// without the semicolon sorts before the same name with it ("amp" before "amp;").
constexpr NamedReference NAMED_REFERENCES[] = {
#include "preview/html/html_entities.inc"
};

// Legacy names (no semicolon) are at most this long; longer candidates need the semicolon.
constexpr std::size_t LONGEST_LEGACY_NAME = 6;
// Bounds the run of letters and digits character_reference scans after '&', so a long run costs at
// most 32 steps. The semicolon is looked for behind the run, so it does not count towards the 32.
constexpr std::size_t LONGEST_NAME = 32;

const NamedReference* find_named_reference(std::string_view name) {
  const auto* first = std::begin(NAMED_REFERENCES);
  const auto* last = std::end(NAMED_REFERENCES);
  // lower_bound gives the first entry not less than name, which may be a different name or the end
  // of the table; the test on the next line settles both.
  const auto* it = std::lower_bound(
      first, last, name, [](const NamedReference& r, std::string_view n) { return r.name < n; });
  return it != last && it->name == name ? it : nullptr;
}

// Bytes below '0' wrap round to large values in the cast ('/' gives 255), so one comparison checks
// both ends of the range.
inline bool is_digit(char c) {
  return static_cast<unsigned char>(c - '0') < 10;
}
inline bool is_alnum(char c) {
  return is_alpha(c) || is_digit(c);
}
// Setting bit 0x20 folds capitals onto small letters: 'F' becomes 'f' and gives 5, which passes,
// while 'G' gives 6 and fails.
inline bool is_hex_digit(char c) {
  return is_digit(c) || static_cast<unsigned char>((c | 0x20) - 'a') < 6;
}
// Not text::ascii::is_space: CR never reaches the states, input has turned it into LF already.
inline bool is_space(char c) {
  return c == ' ' || c == '\n' || c == '\t' || c == '\f';
}

// Byte classes that end a run of name or value characters, so runs are copied in one piece.
struct StopSet {
  bool stops[256] = {};
  constexpr explicit StopSet(std::string_view chars) {
    for (const char c : chars)
      stops[static_cast<unsigned char>(c)] = true;
  }
  // The cast matters where char is signed: a UTF-8 byte such as 0xE9 would otherwise index before
  // the table.
  bool operator()(char c) const { return stops[static_cast<unsigned char>(c)]; }
};
// The length is given explicitly because the set ends in a NUL, which a string_view made from the
// bare literal would leave out. '=' is no stop here, so "<a=b>" has the tag name "a=b".
constexpr StopSet TAG_NAME_STOPS(std::string_view(" \t\n\f/>\0", 7));
constexpr StopSet ATTRIBUTE_NAME_STOPS(std::string_view(" \t\n\f/>=\0", 8));
// '/' is not a stop, so the value in href=/a/b/ keeps all its slashes.
constexpr StopSet UNQUOTED_VALUE_STOPS(std::string_view(" \t\n\f&>\0", 7));

// Like scan_until, and notes in has_upper whether an ASCII capital was passed.
inline const char* scan_name(const char* p, const char* end, const StopSet& stops,
                             bool& has_upper) {
  unsigned seen = 0;
  while (p < end && !stops(*p)) {
    // Collected without a branch, as this runs for each name byte. The cast wraps bytes below 'A'
    // to large values, so only 'A' to 'Z' give less than 26.
    seen |= static_cast<unsigned>(static_cast<unsigned char>(*p - 'A') < 26);
    ++p;
  }
  // Added to the old value, not written over it: read_name calls this again after a NUL, and a
  // capital seen earlier must still count.
  has_upper = has_upper || seen != 0;
  return p;
}

// Returns end when no stop comes, so the caller has to compare with end before it reads the byte
// there.
inline const char* scan_until(const char* p, const char* end, const StopSet& stops) {
  while (p < end && !stops(*p))
    ++p;
  return p;
}

// Appends [p, end) to out with ASCII upper case letters lowered.
inline void append_lowered(std::string& out, const char* p, const char* end) {
  // Taken before the append, so that only the new bytes are lowered. The iterator below is made
  // after it, since the append may move the string's storage.
  const std::size_t old_size = out.size();
  out.append(p, end);
  for (auto it = out.begin() + static_cast<std::ptrdiff_t>(old_size); it != out.end(); ++it)
    *it = to_lower(*it);
}

// The next lower_word.size() bytes at p, which the caller has checked exist, spell lower_word.
bool equals_ignoring_case(const char* p, std::string_view lower_word) {
  return text::ascii::equals_ignoring_case(std::string_view(p, lower_word.size()), lower_word);
}

// First position in [p, end) holding a, b or c; end when there is none.
inline const char* find_any(const char* p, const char* end, char a, char b, char c) {
#if defined(__SSE2__)
  const __m128i va = _mm_set1_epi8(a);
  const __m128i vb = _mm_set1_epi8(b);
  const __m128i vc = _mm_set1_epi8(c);
  // A block is loaded only while 16 bytes are left, so nothing past end is read; the load itself
  // needs no alignment.
  while (end - p >= 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, va), _mm_cmpeq_epi8(x, vb)),
                                     _mm_cmpeq_epi8(x, vc));
    const int mask = _mm_movemask_epi8(hit);
    // Bit i of the mask stands for byte i, so the lowest set bit is the first match: a mask of
    // 0x28 has bits 3 and 5 set and gives p + 3. The zero test has to come first because
    // __builtin_ctz is undefined for 0.
    if (mask != 0)
      return p + __builtin_ctz(static_cast<unsigned>(mask));
    p += 16;
  }
#endif
  // Handles the last 0 to 15 bytes, or the whole range without SSE2.
  while (p < end && *p != a && *p != b && *p != c)
    ++p;
  return p;
}

// The state also records characters that were consumed but not yet passed on. In comment_end, for
// example, "--" has been read but is not in comment_; if no '>' follows, the function for that
// state must put it back. A new transition has to keep this account straight or characters vanish
// or double.
enum class State {
  data,
  rcdata,
  rawtext,
  script_data,
  plaintext,
  tag_open,
  end_tag_open,
  tag_name,
  rcdata_less_than,
  rawtext_less_than,
  script_data_less_than,
  script_data_escape_start,
  script_data_escape_start_dash,
  script_data_escaped,
  script_data_escaped_dash,
  script_data_escaped_dash_dash,
  script_data_escaped_less_than,
  script_data_double_escape_start,
  // Script text inside "<!--" that has met a nested "<script": here "</script>" only leads back to
  // the escaped state and does not end the element.
  script_data_double_escaped,
  script_data_double_escaped_dash,
  script_data_double_escaped_dash_dash,
  script_data_double_escaped_less_than,
  script_data_double_escape_end,
  before_attribute_name,
  attribute_name,
  after_attribute_name,
  before_attribute_value,
  attribute_value_double_quoted,
  attribute_value_single_quoted,
  attribute_value_unquoted,
  after_attribute_value_quoted,
  self_closing_start_tag,
  bogus_comment,
  markup_declaration_open,
  comment_start,
  comment_start_dash,
  comment,
  comment_less_than,
  comment_less_than_bang,
  comment_less_than_bang_dash,
  comment_less_than_bang_dash_dash,
  comment_end_dash,
  comment_end,
  comment_end_bang,
  doctype,
  before_doctype_name,
  doctype_name,
  after_doctype_name,
  after_doctype_public_keyword,
  before_doctype_public_identifier,
  doctype_public_identifier_double_quoted,
  doctype_public_identifier_single_quoted,
  after_doctype_public_identifier,
  between_doctype_public_and_system_identifiers,
  after_doctype_system_keyword,
  before_doctype_system_identifier,
  doctype_system_identifier_double_quoted,
  doctype_system_identifier_single_quoted,
  after_doctype_system_identifier,
  bogus_doctype,
  cdata_section,
  cdata_section_bracket,
  cdata_section_end,
};

// Maps the caller's choice of starting content to the matching text state; a value outside the
// cases also starts in data.
State state_for(ContentState s) {
  switch (s) {
    case ContentState::rcdata:
      return State::rcdata;
    case ContentState::rawtext:
      return State::rawtext;
    case ContentState::script_data:
      return State::script_data;
    case ContentState::plaintext:
      return State::plaintext;
    case ContentState::cdata_section:
      return State::cdata_section;
    case ContentState::data:
      break;
  }
  return State::data;
}

// The state functions are inlined into the one loop that runs them: called through a loop of
// function calls, the tokenizer ran about a fifth more instructions per page.
#define STATE_FUNCTION [[gnu::always_inline]] inline

// One pass over one input. It holds pointers into the text, not a copy, so the text must outlive
// the run, and it expects line breaks to be LF already. A state function may read *p_ only after
// it knows p_ is not end_; next_is, take and skip_spaces include that check.
class Tokenizer {
 public:
  Tokenizer(std::string_view input, TokenSink& sink, const TokenizerOptions& options)
      : begin_(input.data()),
        p_(input.data()),
        end_(input.data() + input.size()),
        sink_(sink),
        state_(state_for(options.initial_state)),
        last_start_tag_(options.last_start_tag),
        follow_content_model_(options.follow_content_model) {}

  void run();

 private:
  // Runs the function of the current state. Each state function (named as the WHATWG
  // tokenization states, one function for a family of like states) reads from p_ and sets state_
  // for the next step; it returns false when the input has ended and the tokenizer stops.
  STATE_FUNCTION bool step();
  STATE_FUNCTION bool data_state();
  STATE_FUNCTION bool rcdata_state();
  STATE_FUNCTION bool rawtext_state() {
    return text_without_references('<', State::rawtext_less_than);
  }
  STATE_FUNCTION bool script_data_state() {
    return text_without_references('<', State::script_data_less_than);
  }
  // With NUL as the stop character the shared function meets nothing but NULs, which it replaces
  // before it looks at after_stop, so this state lasts until the input ends.
  STATE_FUNCTION bool plaintext_state() { return text_without_references('\0', State::plaintext); }
  // RAWTEXT, script data and PLAINTEXT: text up to stop (then after_stop) with NUL as U+FFFD.
  STATE_FUNCTION bool text_without_references(char stop, State after_stop);
  STATE_FUNCTION bool tag_open_state();
  STATE_FUNCTION bool end_tag_open_state();
  STATE_FUNCTION bool tag_name_state();
  // The RCDATA, RAWTEXT and script data less-than sign states; text_state is where they return.
  STATE_FUNCTION bool text_less_than_sign_state(State text_state);
  STATE_FUNCTION bool script_data_less_than_sign_state();
  STATE_FUNCTION bool script_data_escape_start_states();  // escape start, escape start dash
  // Script data escaped or double escaped, and their dash and dash dash states.
  STATE_FUNCTION bool script_data_escaped_state(bool double_escaped);
  STATE_FUNCTION bool script_data_escaped_dash_states(bool double_escaped);
  STATE_FUNCTION void escaped_less_than_sign(bool double_escaped);
  STATE_FUNCTION bool script_data_escaped_less_than_sign_state();
  STATE_FUNCTION bool script_data_double_escape_start_or_end_state();
  STATE_FUNCTION bool script_data_double_escaped_less_than_sign_state();
  STATE_FUNCTION bool before_attribute_name_state();
  STATE_FUNCTION bool attribute_name_state();
  STATE_FUNCTION bool after_attribute_name_state();
  STATE_FUNCTION bool before_attribute_value_state();
  STATE_FUNCTION bool attribute_value_quoted_state(char quote);  // double- or single-quoted
  STATE_FUNCTION bool attribute_value_unquoted_state();
  STATE_FUNCTION bool after_attribute_value_quoted_state();
  STATE_FUNCTION bool self_closing_start_tag_state();
  STATE_FUNCTION bool bogus_comment_state();
  STATE_FUNCTION bool markup_declaration_open_state();
  STATE_FUNCTION bool comment_start_states();  // comment start, comment start dash
  STATE_FUNCTION bool comment_state();
  STATE_FUNCTION bool comment_less_than_sign_state();
  // Comment less-than sign bang (dash): a '-' leads to after_dash, anything else to otherwise.
  STATE_FUNCTION bool comment_less_than_sign_bang_states(State after_dash, State otherwise);
  STATE_FUNCTION bool comment_end_dash_state();
  STATE_FUNCTION bool comment_end_state();
  STATE_FUNCTION bool comment_end_bang_state();
  STATE_FUNCTION bool doctype_state();
  STATE_FUNCTION bool before_doctype_name_state();
  STATE_FUNCTION bool doctype_name_state();
  STATE_FUNCTION bool after_doctype_name_state();
  // After the PUBLIC or SYSTEM keyword and before the identifier it introduces.
  STATE_FUNCTION bool before_doctype_identifier_states(bool is_public);
  // The double- or single-quoted public or system identifier (id names which).
  STATE_FUNCTION bool doctype_identifier_quoted_state(std::string& id, char quote);
  // After the public identifier, and between the public and system identifiers.
  STATE_FUNCTION bool after_doctype_public_identifier_states();
  STATE_FUNCTION bool after_doctype_system_identifier_state();
  STATE_FUNCTION bool bogus_doctype_state();
  STATE_FUNCTION bool cdata_section_state();
  STATE_FUNCTION bool cdata_section_bracket_state();
  STATE_FUNCTION bool cdata_section_end_state();
  // Empty runs are not reported. Text arrives in pieces, split at references and at characters
  // that might start markup: "a&amp;b" comes as "a", "&" and "b", and joining them is up to the
  // sink.
  void text(const char* begin, const char* end) {
    if (begin != end)
      sink_.on_text(std::string_view(begin, static_cast<std::size_t>(end - begin)));
  }
  void text(std::string_view s) { sink_.on_text(s); }

  // Names and values are views into the input while they are written plainly; only one that
  // needs lowering, a reference resolved or a NUL replaced gets a buffer of its own.
  struct Field {
    const char* start = nullptr;
    // Says which of buffer and view holds the result. While it is false, buffer may still contain
    // text from an earlier tag.
    bool owned = false;
    bool has_upper = false;  // an ASCII capital was seen while the field was a view
    // Kept from tag to tag so that its storage is used again.
    std::string buffer;
    std::string_view view;

    // Leaves buffer as it is, because own, finish_name and own_name replace its content before
    // they set owned.
    void begin(const char* at) {
      start = at;
      owned = false;
      has_upper = false;
      // An attribute without '=' never reaches end_at, so this is what gives "<input disabled>" an
      // empty value and not the one an earlier tag left in the slot.
      view = {};
    }
    // Switches to the buffer, holding the input from start up to at.
    void own(const char* at) {
      // For the value x&amp;y this runs at the '&' and stores "x"; the resolved "&" and then "y"
      // are appended to it.
      buffer.assign(start, at);
      owned = true;
    }
    void end_at(const char* at) {
      // An owned field already has all its characters in buffer, so there is no view to set.
      if (!owned)
        view = std::string_view(start, static_cast<std::size_t>(at - start));
    }
    // Made afresh at each call, so a slot that moves when slots_ grows leaves no view of its old
    // buffer behind. The result is good until the field is changed or begun again.
    std::string_view value() const { return owned ? std::string_view(buffer) : view; }
  };
  struct AttributeSlot {
    Field name;
    Field value;
  };

  void begin_tag(bool end_tag, const char* name_start) {
    is_end_tag_ = end_tag;
    self_closing_ = false;
    tag_name_.begin(name_start);
    // Only the count goes back to 0. The slots stay in slots_, and their buffers serve the next
    // tag.
    attribute_count_ = 0;
  }
  void begin_attribute() {
    // The vector grows only when a tag has more attributes than there are slots so far. Growing
    // may move the slots, so a reference from attribute() must not be held across this call.
    if (attribute_count_ == slots_.size())
      slots_.emplace_back();
    AttributeSlot& slot = slots_[attribute_count_++];
    slot.name.begin(p_);
    slot.value.begin(p_);
  }
  // Needs at least one attribute begun in the current tag; with a count of 0 the index would wrap.
  AttributeSlot& attribute() { return slots_[attribute_count_ - 1]; }
  // A name read plainly from the input is lowered into its buffer when it holds capitals.
  static void finish_name(Field& name, const char* at) {
    // An owned name was lowered piece by piece as it was read.
    if (name.owned)
      return;
    name.end_at(at);
    if (name.has_upper) {
      name.buffer.clear();
      // Reads from the view of the input, not from the buffer just cleared: "DIV" stays as it is
      // in the input and "div" goes into the buffer.
      append_lowered(name.buffer, name.view.data(), name.view.data() + name.view.size());
      name.owned = true;
    }
  }
  // Moves a name into its buffer (lowered) so that replacement characters can follow.
  static void own_name(Field& name, const char* at) {
    if (name.owned)
      return;
    finish_name(name, at);
    // finish_name has already filled the buffer if the name held capitals; only a name without
    // them still has to be copied.
    if (!name.owned) {
      name.buffer.assign(name.view);
      name.owned = true;
    }
  }

  // Reads name characters up to a stop character other than NUL, or the end of the input; a
  // NUL stands for U+FFFD.
  void read_name(Field& name, const StopSet& stops) {
    // For the bytes a, NUL, B the first scan stops at the NUL, own_name stores "a", U+FFFD is
    // appended, and the second scan adds "b" lowered.
    for (;;) {
      const char* start = p_;
      p_ = scan_name(p_, end_, stops, name.has_upper);
      // Before the name is owned nothing is copied, as the view from start will cover it;
      // afterwards each run has to be added here.
      if (name.owned)
        append_lowered(name.buffer, start, p_);
      // The stop character is left unread, since the calling state decides on it.
      if (!next_is('\0'))
        return;
      own_name(name, p_);
      name.buffer.append(REPLACEMENT_CHARACTER);
      ++p_;
    }
  }

  void emit_tag();
  void keep_later_duplicates();
  void emit_comment() { sink_.on_comment(comment_); }
  // Called at the start of each doctype, so that no name, identifier or quirks flag of an earlier
  // one shows up in it.
  void begin_doctype() {
    doctype_name_.clear();
    public_id_.clear();
    system_id_.clear();
    has_doctype_name_ = has_public_id_ = has_system_id_ = force_quirks_ = false;
  }
  void emit_doctype();
  void emit_quirks_doctype() {
    force_quirks_ = true;
    emit_doctype();
  }
  // The public or the system identifier, quoted by quote, starts after the quote just read.
  void begin_identifier(bool is_public, char quote) {
    const bool double_quoted = quote == '"';
    if (is_public) {
      has_public_id_ = true;
      public_id_.clear();
      state_ = double_quoted ? State::doctype_public_identifier_double_quoted
                             : State::doctype_public_identifier_single_quoted;
    } else {
      has_system_id_ = true;
      system_id_.clear();
      state_ = double_quoted ? State::doctype_system_identifier_double_quoted
                             : State::doctype_system_identifier_single_quoted;
    }
  }

  // At the end of the input, an open doctype is emitted in quirks mode and an open comment as
  // far as it got; both return true then, and the tokenizer stops.
  bool doctype_ended_by_input() {
    if (p_ != end_)
      return false;
    emit_quirks_doctype();
    return true;
  }
  bool comment_ended_by_input() {
    if (p_ != end_)
      return false;
    emit_comment();
    return true;
  }

  // A '>' ends the comment or doctype: it is emitted and the text goes on.
  void end_comment() {
    emit_comment();
    state_ = State::data;
  }
  void end_doctype() {
    emit_doctype();
    state_ = State::data;
  }
  void end_quirks_doctype() {
    emit_quirks_doctype();
    state_ = State::data;
  }

  // False at the end of the input, so no separate bounds check is needed. A NUL byte in the input
  // is an ordinary match and does not mean the end.
  bool next_is(char c) const { return p_ < end_ && *p_ == c; }
  // Steps over c when it comes next.
  bool take(char c) {
    if (!next_is(c))
      return false;
    ++p_;
    return true;
  }
  void skip_spaces() {
    while (p_ < end_ && is_space(*p_))
      ++p_;
  }
  // Emits the text up to the first of a, b and c and stops there; false when the input ended
  // first.
  bool text_until(char a, char b, char c) {
    const char* start = p_;
    p_ = find_any(p_, end_, a, b, c);
    text(start, p_);
    return p_ != end_;
  }

  // p_ is just past '&'. Resolves a reference into out (or the text when out is nullptr);
  // when nothing is resolved, '&' stands for itself and p_ stays.
  void character_reference(std::string* out);
  // p_ is just past "</" inside RCDATA, RAWTEXT or script data: an end tag only when it closes
  // the last start tag; otherwise the characters are text of the state given.
  void maybe_end_tag(State text_state);

  // The origin for StartTag::end_offset.
  const char* const begin_;
  const char* p_;
  const char* const end_;
  TokenSink& sink_;
  State state_;
  // In lower case, as equals_ignoring_case expects of its second argument. A copy and not a view,
  // because the buffer of tag_name_ is overwritten by later tags.
  std::string last_start_tag_;
  // When false, emit_tag stays in the data state after each start tag, so the content of
  // "<script>" is then read as ordinary markup.
  bool follow_content_model_;

  Field tag_name_;
  bool is_end_tag_ = false;
  bool self_closing_ = false;
  // Only the first attribute_count_ slots belong to the current tag; the rest are left over for
  // reuse.
  std::vector<AttributeSlot> slots_;
  std::size_t attribute_count_ = 0;
  std::vector<Attribute> attributes_;  // what the sink sees, built from slots_ per tag
  std::size_t visible_count_ = 0;      // how many of attributes_ the current tag has

  std::string comment_;
  std::string doctype_name_, public_id_, system_id_;
  // Tell a part that is absent from one that is present but empty.
  bool has_doctype_name_ = false, has_public_id_ = false, has_system_id_ = false;
  bool force_quirks_ = false;

  std::string scratch_;  // decoded references headed for the text
};

void Tokenizer::keep_later_duplicates() {
  // Of two attributes with one name the later value wins (WHATWG keeps the first; pages that
  // repeat a property mean the last one). Order otherwise follows first appearance.
  std::size_t kept = 0;
  // The loops keep one invariant: the entries before kept have distinct names in order of first
  // appearance. For a=1 b=2 a=3 the third entry finds "a" at 0 and swaps values, which leaves a=3
  // b=2 and a count of 2.
  const std::size_t count = visible_count_;
  // For a few attributes a linear search is cheap and allocates nothing; above 32 the map keeps
  // the work from growing with the square of the count.
  if (count <= 32) {
    for (std::size_t i = 0; i < count; ++i) {
      std::size_t j = 0;
      // Names are never empty; comparing the first byte first skips most memcmp calls.
      const std::string_view name = attributes_[i].name;
      while (j < kept && (attributes_[j].name[0] != name[0] || attributes_[j].name != name))
        ++j;
      if (j < kept) {
        // The later value moves to the kept entry; the earlier one lands at i, past the kept
        // range, and is dropped.
        std::swap(attributes_[j].value, attributes_[i].value);
      } else {
        // The positions differ once a duplicate has been dropped, and then the entry moves down to
        // close the gap.
        if (kept != i)
          std::swap(attributes_[kept], attributes_[i]);
        ++kept;
      }
    }
  } else {
    std::unordered_map<std::string_view, std::size_t> index;
    for (std::size_t i = 0; i < count; ++i) {
      // Records where the name will be kept, or finds the earlier place if it is known. The keys
      // are views of the name bytes, not of the entries, so swapping entries does not disturb
      // them.
      const auto [it, inserted] = index.try_emplace(attributes_[i].name, kept);
      if (!inserted) {
        std::swap(attributes_[it->second].value, attributes_[i].value);
      } else {
        if (kept != i)
          std::swap(attributes_[kept], attributes_[i]);
        ++kept;
      }
    }
  }
  visible_count_ = kept;
}

// Callers have consumed the '>' and finished all fields. For a start tag the sink is called first
// and the content state chosen after it.
void Tokenizer::emit_tag() {
  // The default for what follows the tag; the switch below overrides it for elements whose content
  // is not ordinary markup.
  state_ = State::data;
  const std::string_view name = tag_name_.value();
  // Attributes on an end tag are read like those of a start tag but are not passed on.
  if (is_end_tag_) {
    sink_.on_end_tag(name);
    return;
  }
  // Only ever grown, so it may be longer than the current tag needs; visible_count_ gives the
  // valid part.
  if (attributes_.size() < attribute_count_)
    attributes_.resize(attribute_count_);
  visible_count_ = attribute_count_;
  // The views are taken only now, when no further slot can be added and no buffer will change
  // before the sink has run.
  for (std::size_t i = 0; i < attribute_count_; ++i)
    attributes_[i] = Attribute{slots_[i].name.value(), slots_[i].value.value()};
  if (attribute_count_ > 1)
    keep_later_duplicates();
  StartTag tag;
  tag.name = name;
  tag.attributes = attributes_.data();
  tag.attribute_count = visible_count_;
  tag.self_closing = self_closing_;
  // The offset just past the '>'. It counts in the text this object was given, where CR LF has
  // already become one LF.
  tag.end_offset = static_cast<std::size_t>(p_ - begin_);
  sink_.on_start_tag(tag);
  if (!follow_content_model_)
    return;
  // What a tree builder in HTML content would switch to after these start tags. Only there
  // does the last start tag matter: it decides which end tag leaves the state.
  switch (name.size()) {
    // Grouping by length means a name is compared with three words at most. The self-closing flag
    // plays no part: "<script/>" also switches to script data.
    case 3:
      if (name == "xmp")
        state_ = State::rawtext;
      break;
    case 5:
      if (name == "title")
        state_ = State::rcdata;
      else if (name == "style")
        state_ = State::rawtext;
      break;
    case 6:
      if (name == "iframe")
        state_ = State::rawtext;
      else if (name == "script")
        state_ = State::script_data;
      break;
    case 7:
      if (name == "noembed")
        state_ = State::rawtext;
      break;
    case 8:
      if (name == "textarea")
        state_ = State::rcdata;
      else if (name == "noframes" || name == "noscript")
        state_ = State::rawtext;
      break;
    case 9:
      if (name == "plaintext")
        state_ = State::plaintext;
      break;
    default:
      break;
  }
  // Tags that leave the state at data do not touch the stored name, so inside raw text it is still
  // the name of the element that opened it.
  if (state_ != State::data)
    last_start_tag_.assign(name);
}

void Tokenizer::emit_doctype() {
  Doctype d;
  d.name = doctype_name_;
  d.has_name = has_doctype_name_;
  d.public_id = public_id_;
  d.has_public_id = has_public_id_;
  d.system_id = system_id_;
  d.has_system_id = has_system_id_;
  d.force_quirks = force_quirks_;
  sink_.on_doctype(d);
}

// Numeric references are computed, named ones looked up in the table. A non-null out also marks an
// attribute value, where stricter rules hold for names without a semicolon.
void Tokenizer::character_reference(std::string* out) {
  const char* const start = p_;
  std::string& target = out != nullptr ? *out : scratch_;
  if (out == nullptr)
    scratch_.clear();

  if (p_ < end_ && *p_ == '#') {
    const char* q = p_ + 1;
    const bool hex = q < end_ && (*q == 'x' || *q == 'X');
    if (hex)
      ++q;
    // Marks the first digit, so that "&#;" and "&#x" can be told from a reference with digits.
    const char* digits = q;
    uint32_t code = 0;
    while (q < end_ && (hex ? is_hex_digit(*q) : is_digit(*q))) {
      const uint32_t digit = is_digit(*q) ? static_cast<uint32_t>(*q - '0')
                                          : static_cast<uint32_t>((*q | 0x20) - 'a' + 10);
      // Cannot overflow: code is at most 0x110000 before the step, and 16 times that plus 15 fits
      // in 32 bits. "&#x41;" gives 4, then 4 * 16 + 1 = 65, the letter A.
      code = code * (hex ? 16 : 10) + digit;
      if (code > 0x10FFFF)
        code = 0x110000;  // stays out of range however many digits follow
      ++q;
    }
    // Without digits only the '&' is output; p_ goes back so that the caller reads the '#' and
    // what follows as plain characters.
    if (q == digits) {
      p_ = start;
      target.push_back('&');
    } else {
      // The semicolon is consumed if present but not required.
      if (q < end_ && *q == ';')
        ++q;
      p_ = q;
      char32_t cp = code;
      // NUL, surrogates and values beyond Unicode have no valid UTF-8 form here and become U+FFFD.
      if (code == 0 || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
        cp = 0xFFFD;
      else if (code >= 0x80 && code <= 0x9F)
        cp = text::WINDOWS_1252_C1[code - 0x80];  // as HTML reads C1 controls
      append_utf8(target, cp);
    }
  } else {
    const char* q = p_;
    const char* limit =
        end_ - p_ > static_cast<std::ptrdiff_t>(LONGEST_NAME) ? p_ + LONGEST_NAME : end_;
    while (q < limit && is_alnum(*q))
      ++q;
    const NamedReference* match = nullptr;
    std::size_t length = 0;
    // The full name with its semicolon is tried first, so it wins over any shorter legacy name it
    // begins with.
    if (q > p_ && q < end_ && *q == ';') {
      match = find_named_reference(std::string_view(p_, static_cast<std::size_t>(q - p_) + 1));
      length = static_cast<std::size_t>(q - p_) + 1;
    }
    if (match == nullptr) {
      // Tries prefixes from long to short, so the longest legacy name wins. With "not" in the
      // table, "&notit;" fails as a whole, then at 5 and 4 letters, and matches at 3; "it;" is
      // left as text. A run shorter than 2 skips the loop.
      for (std::size_t k =
               std::min<std::size_t>(static_cast<std::size_t>(q - p_), LONGEST_LEGACY_NAME);
           k >= 2; --k) {
        match = find_named_reference(std::string_view(p_, k));
        if (match != nullptr) {
          length = k;
          break;
        }
      }
    }
    // Equal to p_ when nothing matched, as length is then still 0.
    const char* after = p_ + length;
    if (match == nullptr || (out != nullptr && match->name.back() != ';' && after < end_ &&
                             (*after == '=' || is_alnum(*after)))) {
      // Inside an attribute, "&amp=" or "&copyx" is kept as written (query strings in URLs).
      if (match != nullptr) {
        // In href="?a=1&copy=2" the '=' after "copy" keeps it literal. The name is copied along
        // with the '&' and stepped over, so it is not examined again.
        target.push_back('&');
        target.append(p_, length);
        p_ = after;
      } else {
        // Only the '&' is output; p_ has not moved, and the caller reads the characters after it
        // as usual.
        target.push_back('&');
      }
    } else {
      target.append(match->value);
      p_ = after;
    }
  }
  if (out == nullptr)
    text(scratch_);
}

// The two bytes before p_ must be "</", consumed but not yet sent as text, since the failing path
// sends them from there.
void Tokenizer::maybe_end_tag(State text_state) {
  const char* const name_start = p_;
  const char* q = p_;
  while (q < end_ && is_alpha(*q))
    ++q;
  const std::size_t length = static_cast<std::size_t>(q - name_start);
  // A name cut off by the end of the input is no end tag, and neither is a longer word: with
  // "script" open, "</scripts>" stays text.
  if (length > 0 && q < end_ && (is_space(*q) || *q == '/' || *q == '>') &&
      length == last_start_tag_.size() && equals_ignoring_case(name_start, last_start_tag_)) {
    begin_tag(true, name_start);
    // scan_name did not read this name, so the flag that makes finish_name lower it is set by
    // hand. It has to come after begin_tag, which clears it.
    tag_name_.has_upper = std::any_of(name_start, q, [](char c) { return c >= 'A' && c <= 'Z'; });
    finish_name(tag_name_, q);
    p_ = q + 1;
    if (*q == '>')
      emit_tag();
    else
      state_ = *q == '/' ? State::self_closing_start_tag : State::before_attribute_name;
    return;
  }
  // Starts two bytes back, so the "</" goes out in one piece with the letters after it.
  text(name_start - 2, q);
  p_ = q;
  state_ = text_state;
}

// Nothing is sent to the sink to mark the end of the input; the return of tokenize is the sign. A
// tag still open at that point is dropped, while an open comment or doctype is emitted.
void Tokenizer::run() {
  while (step()) {
  }
}

bool Tokenizer::step() {
  switch (state_) {
    case State::data:
      return data_state();
    case State::rcdata:
      return rcdata_state();
    case State::rawtext:
      return rawtext_state();
    case State::script_data:
      return script_data_state();
    case State::plaintext:
      return plaintext_state();
    case State::tag_open:
      return tag_open_state();
    case State::end_tag_open:
      return end_tag_open_state();
    case State::tag_name:
      return tag_name_state();
    case State::rcdata_less_than:
      return text_less_than_sign_state(State::rcdata);
    case State::rawtext_less_than:
      return text_less_than_sign_state(State::rawtext);
    case State::script_data_less_than:
      return script_data_less_than_sign_state();
    case State::script_data_escape_start:
    case State::script_data_escape_start_dash:
      return script_data_escape_start_states();
    case State::script_data_escaped:
      return script_data_escaped_state(false);
    case State::script_data_double_escaped:
      return script_data_escaped_state(true);
    case State::script_data_escaped_dash:
    case State::script_data_escaped_dash_dash:
      return script_data_escaped_dash_states(false);
    case State::script_data_double_escaped_dash:
    case State::script_data_double_escaped_dash_dash:
      return script_data_escaped_dash_states(true);
    case State::script_data_escaped_less_than:
      return script_data_escaped_less_than_sign_state();
    case State::script_data_double_escape_start:
    case State::script_data_double_escape_end:
      return script_data_double_escape_start_or_end_state();
    case State::script_data_double_escaped_less_than:
      return script_data_double_escaped_less_than_sign_state();
    case State::before_attribute_name:
      return before_attribute_name_state();
    case State::attribute_name:
      return attribute_name_state();
    case State::after_attribute_name:
      return after_attribute_name_state();
    case State::before_attribute_value:
      return before_attribute_value_state();
    case State::attribute_value_double_quoted:
      return attribute_value_quoted_state('"');
    case State::attribute_value_single_quoted:
      return attribute_value_quoted_state('\'');
    case State::attribute_value_unquoted:
      return attribute_value_unquoted_state();
    case State::after_attribute_value_quoted:
      return after_attribute_value_quoted_state();
    case State::self_closing_start_tag:
      return self_closing_start_tag_state();
    case State::bogus_comment:
      return bogus_comment_state();
    case State::markup_declaration_open:
      return markup_declaration_open_state();
    case State::comment_start:
    case State::comment_start_dash:
      return comment_start_states();
    case State::comment:
      return comment_state();
    case State::comment_less_than:
      return comment_less_than_sign_state();
    case State::comment_less_than_bang:
      return comment_less_than_sign_bang_states(State::comment_less_than_bang_dash, State::comment);
    case State::comment_less_than_bang_dash:
      // If no second '-' follows, one dash is still owed to the comment, and comment_end_dash is
      // the state that adds it: "<!-x" inside a comment is kept whole.
      return comment_less_than_sign_bang_states(State::comment_less_than_bang_dash_dash,
                                                State::comment_end_dash);
    case State::comment_less_than_bang_dash_dash:
      // Consumes nothing. The two dashes just read count as a possible comment end, so "<!--
      // <!-->" closes here with the text " <!".
      state_ = State::comment_end;
      return true;
    case State::comment_end_dash:
      return comment_end_dash_state();
    case State::comment_end:
      return comment_end_state();
    case State::comment_end_bang:
      return comment_end_bang_state();
    case State::doctype:
      return doctype_state();
    case State::before_doctype_name:
      return before_doctype_name_state();
    case State::doctype_name:
      return doctype_name_state();
    case State::after_doctype_name:
      return after_doctype_name_state();
    case State::after_doctype_public_keyword:
    case State::before_doctype_public_identifier:
      return before_doctype_identifier_states(true);
    case State::after_doctype_system_keyword:
    case State::before_doctype_system_identifier:
      return before_doctype_identifier_states(false);
    case State::doctype_public_identifier_double_quoted:
      return doctype_identifier_quoted_state(public_id_, '"');
    case State::doctype_public_identifier_single_quoted:
      return doctype_identifier_quoted_state(public_id_, '\'');
    case State::doctype_system_identifier_double_quoted:
      return doctype_identifier_quoted_state(system_id_, '"');
    case State::doctype_system_identifier_single_quoted:
      return doctype_identifier_quoted_state(system_id_, '\'');
    case State::after_doctype_public_identifier:
    case State::between_doctype_public_and_system_identifiers:
      return after_doctype_public_identifier_states();
    case State::after_doctype_system_identifier:
      return after_doctype_system_identifier_state();
    case State::bogus_doctype:
      return bogus_doctype_state();
    case State::cdata_section:
      return cdata_section_state();
    case State::cdata_section_bracket:
      return cdata_section_bracket_state();
    case State::cdata_section_end:
      return cdata_section_end_state();
  }
  // Reached only if state_ matches no case; returning false ends the loop instead of repeating the
  // same step for ever.
  return false;
}

bool Tokenizer::data_state() {
  // Only two stops are needed, so '<' is passed twice. NUL is not among them: in this state it
  // goes to the sink unchanged.
  if (!text_until('<', '&', '<'))
    return false;
  // The character is consumed before the branch because character_reference expects p_ just past
  // the '&'.
  if (*p_++ == '&')
    character_reference(nullptr);
  else
    state_ = State::tag_open;
  return true;
}

bool Tokenizer::rcdata_state() {
  // Unlike the data state this one stops at NUL too, to replace it. References are resolved, but a
  // '<' can only lead to the matching end tag.
  if (!text_until('<', '&', '\0'))
    return false;
  const char c = *p_++;
  if (c == '&')
    character_reference(nullptr);
  else if (c == '<')
    state_ = State::rcdata_less_than;
  else
    text(REPLACEMENT_CHARACTER);
  return true;
}

bool Tokenizer::text_without_references(char stop, State after_stop) {
  const char* start = p_;
  p_ = find_any(p_, end_, stop, '\0', stop);
  text(start, p_);
  if (p_ == end_)
    return false;
  // NUL is tested first, so it is replaced even when it is also the stop character, as for
  // PLAINTEXT.
  if (*p_++ == '\0')
    text(REPLACEMENT_CHARACTER);
  else
    state_ = after_stop;
  return true;
}

bool Tokenizer::tag_open_state() {
  if (p_ == end_) {
    // The '<' was consumed by the data state without being sent, so it has to be sent here when no
    // tag can follow.
    text("<");
    return false;
  }
  const char c = *p_;
  if (take('!')) {
    state_ = State::markup_declaration_open;
  } else if (take('/')) {
    state_ = State::end_tag_open;
  } else if (is_alpha(c)) {
    begin_tag(false, p_);
    state_ = State::tag_name;
  } else if (c == '?') {
    // The '?' is not consumed and so becomes part of the comment: "<?xml?>" gives "?xml?".
    comment_.clear();
    state_ = State::bogus_comment;
  } else {
    // In "a < b" the '<' is text, and the space after it is left for the data state to read.
    text("<");
    state_ = State::data;
  }
  return true;
}

bool Tokenizer::end_tag_open_state() {
  if (p_ == end_) {
    text("</");
    return false;
  }
  const char c = *p_;
  if (is_alpha(c)) {
    begin_tag(true, p_);
    state_ = State::tag_name;
  } else if (take('>')) {
    // "</>" produces nothing at all.
    state_ = State::data;
  } else {
    // The current character stays unread and opens the comment: "</ x>" gives the comment " x".
    comment_.clear();
    state_ = State::bogus_comment;
  }
  return true;
}

bool Tokenizer::tag_name_state() {
  read_name(tag_name_, TAG_NAME_STOPS);
  if (p_ == end_)
    return false;
  // Has to run before the next line steps over the delimiter, since p_ marks the end of the name.
  finish_name(tag_name_, p_);
  const char c = *p_++;
  if (is_space(c))
    state_ = State::before_attribute_name;
  else if (c == '/')
    state_ = State::self_closing_start_tag;
  else
    emit_tag();
  return true;
}

bool Tokenizer::text_less_than_sign_state(State text_state) {
  if (take('/')) {
    maybe_end_tag(text_state);
  } else {
    text("<");
    state_ = text_state;
  }
  return true;
}

bool Tokenizer::script_data_less_than_sign_state() {
  if (take('!')) {
    // "<!" cannot begin an end tag, so it is sent at once and later states need not remember it.
    text("<!");
    state_ = State::script_data_escape_start;
    return true;
  }
  return text_less_than_sign_state(State::script_data);
}

bool Tokenizer::script_data_escape_start_states() {
  if (take('-')) {
    text("-");
    // Two dashes in a row lead to the dash dash state and not to the plain escaped one, so "<!-->"
    // enters and leaves the escape at once.
    state_ = state_ == State::script_data_escape_start ? State::script_data_escape_start_dash
                                                       : State::script_data_escaped_dash_dash;
  } else {
    // Nothing is consumed, so the script data state reads this character again.
    state_ = State::script_data;
  }
  return true;
}

bool Tokenizer::script_data_escaped_state(bool double_escaped) {
  if (!text_until('-', '<', '\0'))
    return false;
  const char c = *p_++;
  if (c == '-') {
    // Dashes are sent at once; the state only counts them, because "-->" ends the escaped part.
    text("-");
    state_ =
        double_escaped ? State::script_data_double_escaped_dash : State::script_data_escaped_dash;
  } else if (c == '<') {
    escaped_less_than_sign(double_escaped);
  } else {
    text(REPLACEMENT_CHARACTER);
  }
  return true;
}

void Tokenizer::escaped_less_than_sign(bool double_escaped) {
  // In escaped text a '<' may begin the end tag that closes the script, so it waits; in
  // double-escaped text it is text at once.
  if (double_escaped) {
    text("<");
    state_ = State::script_data_double_escaped_less_than;
  } else {
    state_ = State::script_data_escaped_less_than;
  }
}

bool Tokenizer::script_data_escaped_dash_states(bool double_escaped) {
  if (p_ == end_)
    return false;
  // Worked out before state_ changes. A '>' returns to script data only after at least two dashes;
  // further dashes stay in the dash dash state, so "--->" works too.
  const bool dash_dash = state_ == State::script_data_escaped_dash_dash ||
                         state_ == State::script_data_double_escaped_dash_dash;
  const char c = *p_++;
  if (c == '-') {
    text("-");
    state_ = double_escaped ? State::script_data_double_escaped_dash_dash
                            : State::script_data_escaped_dash_dash;
  } else if (c == '<') {
    escaped_less_than_sign(double_escaped);
  } else if (c == '>' && dash_dash) {
    text(">");
    state_ = State::script_data;
  } else {
    // The plain state emits this character with the run it starts, so that no text piece ends
    // inside a multi-byte character.
    --p_;
    // The plain state reads the character again, which also gets a NUL replaced there.
    state_ = double_escaped ? State::script_data_double_escaped : State::script_data_escaped;
  }
  return true;
}

bool Tokenizer::script_data_escaped_less_than_sign_state() {
  if (take('/')) {
    // The '<' has not been sent yet, as maybe_end_tag requires. If the name does not match, the
    // text goes on in the escaped state.
    maybe_end_tag(State::script_data_escaped);
    return true;
  }
  text("<");
  // A letter may begin a nested "<script"; it is only looked at here and read by the next state.
  state_ = p_ < end_ && is_alpha(*p_) ? State::script_data_double_escape_start
                                      : State::script_data_escaped;
  return true;
}

// Trace of <!--<script>x</script>--></script>: the first "script" enters double-escaped text, the
// second leaves it for escaped text, "-->" returns to script data, and only the last "</script>"
// becomes an end tag. Everything before that is sent as text.
bool Tokenizer::script_data_double_escape_start_or_end_state() {
  // A "script" word decides whether the escaped text is double-escaped or not any more.
  const bool starting = state_ == State::script_data_double_escape_start;
  const char* start = p_;
  while (p_ < end_ && is_alpha(*p_))
    ++p_;
  text(start, p_);
  const State unchanged = starting ? State::script_data_escaped : State::script_data_double_escaped;
  // The word counts only if it is complete, that is, followed by a space, '/' or '>'; "scripts"
  // changes nothing.
  if (p_ < end_ && (is_space(*p_) || *p_ == '/' || *p_ == '>')) {
    const bool is_script =
        p_ - start == 6 && equals_ignoring_case(start, std::string_view("script"));
    state_ = is_script ? (starting ? State::script_data_double_escaped : State::script_data_escaped)
                       : unchanged;
    text(p_, p_ + 1);
    ++p_;
  } else {
    state_ = unchanged;
  }
  return true;
}

bool Tokenizer::script_data_double_escaped_less_than_sign_state() {
  if (take('/')) {
    // The '<' before it was already sent by escaped_less_than_sign.
    text("/");
    state_ = State::script_data_double_escape_end;
  } else {
    state_ = State::script_data_double_escaped;
  }
  return true;
}

bool Tokenizer::before_attribute_name_state() {
  skip_spaces();
  if (p_ == end_ || *p_ == '/' || *p_ == '>') {
    // Nothing is consumed; after_attribute_name deals with '/', '>' and the end of the input
    // alike.
    state_ = State::after_attribute_name;
  } else {
    // No space, '/' or '>' can be next here, so the name gets at least one character.
    // keep_later_duplicates relies on that when it reads name[0].
    begin_attribute();
    // Stepped over after the name has begun, so it belongs to the name: "<a =b>" has an attribute
    // named "=b". Left in place, it would stop read_name at once with an empty name.
    if (*p_ == '=')
      ++p_;  // a name may start with '='
    state_ = State::attribute_name;
  }
  return true;
}

bool Tokenizer::attribute_name_state() {
  Field& name = attribute().name;
  read_name(name, ATTRIBUTE_NAME_STOPS);
  finish_name(name, p_);
  if (take('=')) {
    state_ = State::before_attribute_value;
  } else {
    state_ = State::after_attribute_name;
  }
  return true;
}

bool Tokenizer::after_attribute_name_state() {
  skip_spaces();
  if (p_ == end_)
    return false;
  if (take('/')) {
    state_ = State::self_closing_start_tag;
  } else if (take('=')) {
    // An attribute has always been begun when '=' is met here, because before_attribute_name comes
    // to this state only at '/', '>' or the end of the input.
    state_ = State::before_attribute_value;
  } else if (take('>')) {
    emit_tag();
  } else {
    begin_attribute();
    state_ = State::attribute_name;
  }
  return true;
}

bool Tokenizer::before_attribute_value_state() {
  skip_spaces();
  if (take('"')) {
    // Begun anew because begin_attribute set the start to where the name begins.
    attribute().value.begin(p_);
    state_ = State::attribute_value_double_quoted;
  } else if (next_is('\'')) {
    ++p_;
    attribute().value.begin(p_);
    state_ = State::attribute_value_single_quoted;
  } else if (take('>')) {
    // "<a b=>" is emitted with an empty value for b, the one begin_attribute set up.
    emit_tag();
  } else {
    // Also taken at the end of the input; the unquoted state then finds nothing to read and stops.
    attribute().value.begin(p_);
    state_ = State::attribute_value_unquoted;
  }
  return true;
}

bool Tokenizer::attribute_value_quoted_state(char quote) {
  Field& value = attribute().value;
  for (;;) {
    const char* start = p_;
    p_ = find_any(p_, end_, quote, '&', '\0');
    // Once the value has a buffer each further run must be added; until then the final view covers
    // everything.
    if (value.owned)
      value.buffer.append(start, p_);
    if (p_ == end_)
      return false;
    // The first '&' or NUL forces a buffer, as the value no longer equals the input. This happens
    // before p_ moves, so the special character itself is not copied.
    if (!value.owned && *p_ != quote)
      value.own(p_);
    const char c = *p_++;
    if (c == quote) {
      // p_ is already past the closing quote, so the value ends one byte earlier.
      value.end_at(p_ - 1);
      state_ = State::after_attribute_value_quoted;
      return true;
    }
    if (c == '&')
      character_reference(&value.buffer);
    else
      value.buffer.append(REPLACEMENT_CHARACTER);
  }
}

bool Tokenizer::attribute_value_unquoted_state() {
  Field& value = attribute().value;
  for (;;) {
    const char* start = p_;
    p_ = scan_until(p_, end_, UNQUOTED_VALUE_STOPS);
    if (value.owned)
      value.buffer.append(start, p_);
    if (p_ == end_)
      return false;
    const char c = *p_;
    if (is_space(c) || c == '>') {
      // The end is set before p_ steps over the delimiter, which is not part of the value.
      value.end_at(p_);
      ++p_;
      if (c == '>')
        emit_tag();
      else
        state_ = State::before_attribute_name;
      return true;
    }
    // Copies what precedes the '&' or NUL, so it has to come before p_ moves on.
    if (!value.owned)
      value.own(p_);
    ++p_;
    if (c == '&')
      character_reference(&value.buffer);
    else
      value.buffer.append(REPLACEMENT_CHARACTER);
  }
}

bool Tokenizer::after_attribute_value_quoted_state() {
  if (p_ == end_)
    return false;
  const char c = *p_;
  if (is_space(c)) {
    ++p_;
    state_ = State::before_attribute_name;
  } else if (take('/')) {
    state_ = State::self_closing_start_tag;
  } else if (take('>')) {
    emit_tag();
  } else {
    // A missing space between attributes is tolerated: in a="1"b="2" the 'b' is left unread and
    // starts the next name.
    state_ = State::before_attribute_name;
  }
  return true;
}

bool Tokenizer::self_closing_start_tag_state() {
  if (p_ == end_)
    return false;
  if (take('>')) {
    self_closing_ = true;
    emit_tag();
  } else {
    // A '/' not followed by '>' is dropped: "<a/b>" is a tag with an attribute b.
    state_ = State::before_attribute_name;
  }
  return true;
}

bool Tokenizer::bogus_comment_state() {
  for (;;) {
    const char* start = p_;
    p_ = find_any(p_, end_, '>', '\0', '>');
    comment_.append(start, p_);
    // Checked after the run is added, so a comment cut off by the input still has all its text,
    // and before the next line reads *p_.
    if (comment_ended_by_input())
      return false;
    if (*p_++ == '>') {
      end_comment();
      return true;
    }
    comment_.append(REPLACEMENT_CHARACTER);
  }
}

bool Tokenizer::markup_declaration_open_state() {
  // Each test below checks this length first, so no comparison reads past the end. "doctype"
  // matches in any case, "[CDATA[" only as written.
  const std::ptrdiff_t left = end_ - p_;
  if (left >= 2 && p_[0] == '-' && p_[1] == '-') {
    p_ += 2;
    comment_.clear();
    state_ = State::comment_start;
  } else if (left >= 7 && equals_ignoring_case(p_, "doctype")) {
    p_ += 7;
    state_ = State::doctype;
  } else if (left >= 7 && std::memcmp(p_, "[CDATA[", 7) == 0) {
    // Without a tree there is no foreign content: CDATA is a bogus comment as in HTML.
    p_ += 7;
    // The opening is put back as comment text: "<![CDATA[x]]>" gives the comment "[CDATA[x]]".
    comment_.assign("[CDATA[");
    state_ = State::bogus_comment;
  } else {
    comment_.clear();
    state_ = State::bogus_comment;
  }
  return true;
}

// Handles the short forms: "<!-->", "<!--->" and "<!---->" are all empty comments.
bool Tokenizer::comment_start_states() {
  if (take('-')) {
    state_ = state_ == State::comment_start ? State::comment_start_dash : State::comment_end;
  } else if (take('>')) {
    end_comment();
  } else if (p_ == end_) {
    emit_comment();
    return false;
  } else {
    // One dash was consumed on the way here; since it turned out not to belong to the end, it is
    // added now.
    if (state_ == State::comment_start_dash)
      comment_.push_back('-');
    state_ = State::comment;
  }
  return true;
}

bool Tokenizer::comment_state() {
  for (;;) {
    const char* start = p_;
    p_ = find_any(p_, end_, '<', '-', '\0');
    comment_.append(start, p_);
    if (comment_ended_by_input())
      return false;
    const char c = *p_++;
    if (c == '<') {
      // Added at once, whereas a '-' is held back, because it may belong to the closing "-->".
      comment_.push_back('<');
      state_ = State::comment_less_than;
      return true;
    }
    if (c == '-') {
      state_ = State::comment_end_dash;
      return true;
    }
    comment_.append(REPLACEMENT_CHARACTER);
  }
}

bool Tokenizer::comment_less_than_sign_state() {
  if (take('!')) {
    comment_.push_back('!');
    state_ = State::comment_less_than_bang;
  } else if (take('<')) {
    // The state stays the same, so in "<<!--" the second '<' can still begin the sequence.
    comment_.push_back('<');
  } else {
    state_ = State::comment;
  }
  return true;
}

bool Tokenizer::comment_less_than_sign_bang_states(State after_dash, State otherwise) {
  if (take('-')) {
    state_ = after_dash;
  } else {
    state_ = otherwise;
  }
  return true;
}

bool Tokenizer::comment_end_dash_state() {
  // A dash held back at the end of the input is not added: "<!--a-" gives "a".
  if (comment_ended_by_input())
    return false;
  if (take('-')) {
    state_ = State::comment_end;
  } else {
    comment_.push_back('-');
    state_ = State::comment;
  }
  return true;
}

bool Tokenizer::comment_end_state() {
  if (comment_ended_by_input())
    return false;
  if (take('>')) {
    end_comment();
  } else if (take('!')) {
    state_ = State::comment_end_bang;
  } else if (take('-')) {
    // Of three or more dashes the last two stay held back and each extra one becomes text: "a--->"
    // gives "a-".
    comment_.push_back('-');
  } else {
    // The two dashes held back were no end after all; the next character is left for the comment
    // state.
    comment_.append("--");
    state_ = State::comment;
  }
  return true;
}

bool Tokenizer::comment_end_bang_state() {
  if (comment_ended_by_input())
    return false;
  if (take('-')) {
    // The "--!" held back becomes text, while the dash just read is now the one held back, which
    // is what comment_end_dash assumes.
    comment_.append("--!");
    state_ = State::comment_end_dash;
  } else if (take('>')) {
    // "--!>" closes a comment just as "-->" does, and the '!' is not part of its text.
    end_comment();
  } else {
    comment_.append("--!");
    state_ = State::comment;
  }
  return true;
}

bool Tokenizer::doctype_state() {
  begin_doctype();
  if (doctype_ended_by_input())
    return false;
  // The space is optional, so "<!doctypehtml>" also yields the name "html".
  if (is_space(*p_))
    ++p_;
  state_ = State::before_doctype_name;
  return true;
}

bool Tokenizer::before_doctype_name_state() {
  skip_spaces();
  if (doctype_ended_by_input())
    return false;
  if (take('>')) {
    end_quirks_doctype();
  } else {
    // The next character is neither a space nor '>', so the name will have at least one character.
    has_doctype_name_ = true;
    state_ = State::doctype_name;
  }
  return true;
}

bool Tokenizer::doctype_name_state() {
  for (;;) {
    if (doctype_ended_by_input())
      return false;
    const char c = *p_++;
    if (is_space(c)) {
      state_ = State::after_doctype_name;
      return true;
    }
    if (c == '>') {
      end_doctype();
      return true;
    }
    if (c == '\0')
      doctype_name_.append(REPLACEMENT_CHARACTER);
    else
      doctype_name_.push_back(to_lower(c));
  }
}

bool Tokenizer::after_doctype_name_state() {
  skip_spaces();
  if (doctype_ended_by_input())
    return false;
  if (take('>')) {
    end_doctype();
  } else if (end_ - p_ >= 6 && equals_ignoring_case(p_, "public")) {
    p_ += 6;
    state_ = State::after_doctype_public_keyword;
  } else if (end_ - p_ >= 6 && equals_ignoring_case(p_, "system")) {
    p_ += 6;
    state_ = State::after_doctype_system_keyword;
  } else {
    // Any word other than PUBLIC or SYSTEM makes this a quirks doctype; the rest up to '>' is
    // skipped.
    force_quirks_ = true;
    state_ = State::bogus_doctype;
  }
  return true;
}

bool Tokenizer::before_doctype_identifier_states(bool is_public) {
  // The keyword states differ from the "before" states only in which errors they report.
  skip_spaces();
  if (doctype_ended_by_input())
    return false;
  const char c = *p_;
  if (c == '"' || c == '\'') {
    ++p_;
    begin_identifier(is_public, c);
  } else if (take('>')) {
    end_quirks_doctype();
  } else {
    force_quirks_ = true;
    state_ = State::bogus_doctype;
  }
  return true;
}

bool Tokenizer::doctype_identifier_quoted_state(std::string& id, char quote) {
  // Tells the two identifiers apart by address, so id must be the member public_id_ or system_id_
  // itself, never a copy.
  const bool is_public = &id == &public_id_;
  for (;;) {
    if (doctype_ended_by_input())
      return false;
    const char c = *p_++;
    if (c == quote) {
      state_ = is_public ? State::after_doctype_public_identifier
                         : State::after_doctype_system_identifier;
      return true;
    }
    // A '>' ends the doctype even inside the quotes, so a forgotten quote cannot swallow the page.
    // The identifier keeps what was read so far.
    if (c == '>') {
      end_quirks_doctype();
      return true;
    }
    if (c == '\0')
      id.append(REPLACEMENT_CHARACTER);
    else
      id.push_back(c);
  }
}

bool Tokenizer::after_doctype_public_identifier_states() {
  skip_spaces();
  if (doctype_ended_by_input())
    return false;
  const char c = *p_;
  if (take('>')) {
    // A public identifier alone is complete; the system identifier may be missing without setting
    // quirks.
    end_doctype();
  } else if (c == '"' || c == '\'') {
    ++p_;
    begin_identifier(false, c);
  } else {
    force_quirks_ = true;
    state_ = State::bogus_doctype;
  }
  return true;
}

bool Tokenizer::after_doctype_system_identifier_state() {
  skip_spaces();
  if (doctype_ended_by_input())
    return false;
  if (take('>')) {
    end_doctype();
  } else {
    // Unlike the other ways into bogus_doctype this one leaves force_quirks_ alone: extra text
    // after a full doctype is just ignored.
    state_ = State::bogus_doctype;
  }
  return true;
}

bool Tokenizer::bogus_doctype_state() {
  p_ = find_any(p_, end_, '>', '>', '>');
  if (p_ == end_) {
    // Uses emit_doctype and not the quirks form, so the flag stays as the state that led here set
    // it.
    emit_doctype();
    return false;
  }
  ++p_;
  end_doctype();
  return true;
}

// Entered when the caller chose it as the initial state; markup_declaration_open treats
// "<![CDATA[" as a comment instead.
bool Tokenizer::cdata_section_state() {
  if (!text_until(']', ']', ']'))
    return false;
  ++p_;
  state_ = State::cdata_section_bracket;
  return true;
}

bool Tokenizer::cdata_section_bracket_state() {
  if (take(']')) {
    state_ = State::cdata_section_end;
  } else {
    // The bracket held back is sent as text. This also happens at the end of the input, so it is
    // not lost there.
    text("]");
    state_ = State::cdata_section;
  }
  return true;
}

bool Tokenizer::cdata_section_end_state() {
  if (take(']')) {
    // With "a]]]>" the first bracket becomes text and the last two stay held back, so the '>'
    // still ends the section.
    text("]");
  } else if (take('>')) {
    state_ = State::data;
  } else {
    text("]]");
    state_ = State::cdata_section;
  }
  return true;
}

// The input stream reads CR LF and lone CR as LF.
std::string normalize_newlines(std::string_view input) {
  std::string out;
  // The result is never longer than the input, so one allocation is enough.
  out.reserve(input.size());
  const char* p = input.data();
  const char* end = p + input.size();
  while (p < end) {
    const char* cr =
        static_cast<const char*>(std::memchr(p, '\r', static_cast<std::size_t>(end - p)));
    if (cr == nullptr) {
      out.append(p, end);
      break;
    }
    out.append(p, cr);
    out.push_back('\n');
    p = cr + 1;
    // Skips the LF of a CR LF pair: CR CR LF gives two line feeds, one for the lone CR and one for
    // the pair.
    if (p < end && *p == '\n')
      ++p;
  }
  return out;
}

}  // namespace

// Compares exact bytes, so attribute_name must be in lower case, as the tokenizer's names are for
// ASCII letters. The pointer refers to the tag's own array and is good only as long as that is.
const Attribute* StartTag::find(std::string_view attribute_name) const {
  for (std::size_t i = 0; i < attribute_count; ++i)
    if (attributes[i].name == attribute_name)
      return &attributes[i];
  return nullptr;
}

void tokenize(std::string_view input, TokenSink& sink, const TokenizerOptions& options) {
  // The copy is made only if there is a CR; otherwise the tokenizer reads the caller's text
  // directly.
  if (std::memchr(input.data(), '\r', input.size()) != nullptr) {
    // Lives until run has finished and goes away on return, together with the views the sink was
    // given into it.
    const std::string normalized = normalize_newlines(input);
    Tokenizer(normalized, sink, options).run();
    return;
  }
  Tokenizer(input, sink, options).run();
}

}  // namespace preview::html
