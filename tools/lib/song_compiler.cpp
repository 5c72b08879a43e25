// The song source compiler (docs/song-format.md): lexer, statement parser, and the evaluation of
// patches, patterns, sections and the arrangement into the event lists of the image writer.
#include "tools/lib/song_compiler.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>

#include "player/song_image.h"
#include "player/song_writer.h"
#include "tools/lib/files.h"
#include "tools/lib/song_source.h"

namespace kalidor {

namespace {

// ---------------------------------------------------------------------------------------------
// Errors and locations

struct Loc {
  // Index into Compiler::files. -1 means no known place: locText then returns an empty string, and
  // resolvePitch takes it as a request to probe without failing.
  int file = -1;
  int line = 0, col = 0;
};

// Thrown through fail from whatever depth the parser is at, and caught in Compiler::run, which
// turns it into one line of the form path:line:col: message.
struct CompileError {
  Loc loc;
  std::string message;
};

[[noreturn]] void fail(Loc loc, const std::string& message) { throw CompileError{loc, message}; }

// Points inside a token. Tokens never span lines, so adding to the column is enough.
Loc shifted(Loc loc, size_t by) {
  loc.col += static_cast<int>(by);
  return loc;
}

// Levenshtein distance that ignores case, kept in a single row. diag holds the value up and to the
// left, which the row has already overwritten, and must be saved before row[j] changes. "kick" to
// "kcik" costs 2.
size_t editDistance(const std::string& a, const std::string& b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diag = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      size_t up = row[j];
      size_t cost = std::tolower(static_cast<unsigned char>(a[i - 1])) == std::tolower(static_cast<unsigned char>(b[j - 1])) ? 0 : 1;
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + cost});
      diag = up;
    }
  }
  return row[b.size()];
}

std::string suggestion(const std::string& word, const std::vector<std::string>& candidates) {
  std::string best;
  // One more than the largest distance accepted: words up to 8 letters allow 2 edits, a word of 12
  // letters allows 4. Among equally close candidates the first one stays.
  size_t bestDistance = std::max<size_t>(2, word.size() / 3) + 1;
  for (const std::string& c : candidates) {
    size_t d = editDistance(word, c);
    if (d < bestDistance) {
      bestDistance = d;
      best = c;
    }
  }
  // With no close candidate the result is empty, so callers can append it to their message without
  // a test.
  return best.empty() ? "" : " (did you mean " + best + "?)";
}

// ---------------------------------------------------------------------------------------------
// Exact fractions of ticks

struct Q {
  // Always reduced and with d above 0, because values are built by makeQ. Comparison and equality
  // depend on both rules.
  int64_t n = 0, d = 1;
};

// Brings a fraction to lowest terms with Euclid's algorithm and moves the sign to the numerator:
// 512/12 becomes 128/3. d must not be 0. The inputs are 128 bits wide, so products of two 64-bit
// values arrive whole and only the reduced result has to fit 64 bits.
Q makeQ(__int128 n, __int128 d) {
  if (d < 0) {
    n = -n;
    d = -d;
  }
  __int128 a = n < 0 ? -n : n, b = d;
  while (b != 0) {
    __int128 t = a % b;
    a = b;
    b = t;
  }
  if (a == 0) a = 1;
  n /= a;
  d /= a;
  // No source place is known here, so the message carries just the path that was given to run.
  if (n > INT64_MAX || n < INT64_MIN || d > INT64_MAX) throw CompileError{Loc{}, "a time value is too large"};
  return Q{static_cast<int64_t>(n), static_cast<int64_t>(d)};
}

Q operator+(Q a, Q b) { return makeQ(__int128(a.n) * b.d + __int128(b.n) * a.d, __int128(a.d) * b.d); }
Q operator-(Q a, Q b) { return makeQ(__int128(a.n) * b.d - __int128(b.n) * a.d, __int128(a.d) * b.d); }
Q operator*(Q a, Q b) { return makeQ(__int128(a.n) * b.n, __int128(a.d) * b.d); }
Q operator/(Q a, Q b) { return makeQ(__int128(a.n) * b.d, __int128(a.d) * b.n); }
// Multiplying crosswise keeps the order right only because both denominators are positive.
bool operator<(Q a, Q b) { return __int128(a.n) * b.d < __int128(b.n) * a.d; }
bool operator<=(Q a, Q b) { return !(b < a); }
// Comparing the fields is enough since both sides are reduced: 2/4 is never stored as such.
bool operator==(Q a, Q b) { return a.n == b.n && a.d == b.d; }
Q q(int64_t n, int64_t d = 1) { return makeQ(n, d); }

// C++ division cuts toward zero, so a negative quotient with a remainder needs one less: -1 / 2
// gives 0 and is corrected to -1. Bends and their ramps reach negative values.
int64_t floorDiv(__int128 a, __int128 b) {
  __int128 r = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --r;
  return static_cast<int64_t>(r);
}
// Nearest integer, halves up.
int64_t roundQ(Q x) { return floorDiv(__int128(2) * x.n + x.d, __int128(2) * x.d); }
// The negated floor of the negated value: 5/4 gives -floor(-5/4) = 2. Used to fill up started
// bars.
int64_t ceilQ(Q x) { return -floorDiv(-__int128(x.n), x.d); }

// ---------------------------------------------------------------------------------------------
// Lexer and statement parser

enum class Tk { Word, String, LBrace, RBrace, LBracket, RBracket, End, Eof };

// For line ends and the end of the file, text is a description meant for error messages.
// spaceBefore tells whether the token stood apart from the one before it, which decides whether a
// length belongs to a chord.
struct Token {
  Tk kind;
  std::string text;
  Loc loc;
  bool spaceBefore = true;
};

// One statement with its tokens, without the braces, and the statements of its block.
// parseStatements never stores one without tokens, so toks[0] may be read without a test.
struct Stmt {
  std::vector<Token> toks;
  bool hasBlock = false;
  std::vector<Stmt> block;
  Loc loc;
  Loc blockLoc;
};

// Splits a source into tokens in one pass, with line and column counted by advance, so characters
// must be consumed through it. The list always ends with an Eof token; the parser relies on that
// and reads ahead without checking the size.
std::vector<Token> lex(const std::string& s, int file) {
  std::vector<Token> out;
  int line = 1, col = 1;
  size_t i = 0;
  bool space = true;
  auto advance = [&]() {
    if (s[i] == '\n') {
      ++line;
      col = 1;
    } else {
      ++col;
    }
    ++i;
  };
  auto push = [&](Tk kind, std::string text, Loc loc, bool before) { out.push_back(Token{kind, std::move(text), loc, before}); };
  while (i < s.size()) {
    char c = s[i];
    Loc loc{file, line, col};
    if (c == '\n') {
      push(Tk::End, "end of line", loc, true);
      advance();
      space = true;
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\r') {
      advance();
      space = true;
      continue;
    }
    // A # opens a comment only after a blank, a separator or an opening bracket. Inside a word it
    // is never tested here, so F#2 keeps its sharp.
    if (c == '#' && space) {
      while (i < s.size() && s[i] != '\n') advance();
      continue;
    }
    unsigned char uc = static_cast<unsigned char>(c);
    if (uc < 32 || uc > 126) fail(loc, "unexpected character (sources are plain ASCII text)");
    bool before = space;
    if (c == ';') {
      push(Tk::End, ";", loc, before);
      advance();
      space = true;
      continue;
    }
    if (c == '{' || c == '}' || c == '[' || c == ']') {
      push(c == '{' ? Tk::LBrace : c == '}' ? Tk::RBrace : c == '[' ? Tk::LBracket : Tk::RBracket, std::string(1, c), loc, before);
      advance();
      // After ] the next token counts as attached, which lets [C4 E4]/2 carry its length. After
      // the other brackets a comment may follow at once.
      space = c != ']';
      continue;
    }
    if (c == '"') {
      advance();
      std::string text;
      // Strings have no escape sequences and must close on their own line.
      while (i < s.size() && s[i] != '"' && s[i] != '\n') {
        text += s[i];
        advance();
      }
      if (i >= s.size() || s[i] != '"') fail(loc, "this string has no closing \" on its line");
      advance();
      push(Tk::String, text, loc, before);
      space = false;
      continue;
    }
    // A word takes everything up to a blank, a semicolon, a bracket or a quote, so C4/8.@90 stays
    // one token and is split later by the statement that reads it.
    std::string word;
    while (i < s.size()) {
      char w = s[i];
      if (w == ' ' || w == '\t' || w == '\r' || w == '\n' || w == ';' || w == '{' || w == '}' || w == '[' ||
          w == ']' || w == '"')
        break;
      word += w;
      advance();
    }
    // split "->" out of words such as 0->127
    size_t start = 0;
    bool first = true;
    // 0->127 becomes the three tokens 0, -> and 127, the same as when written with blanks. Only
    // the first piece inherits the blank before the word.
    while (start < word.size()) {
      size_t arrow = word.find("->", start);
      if (arrow == std::string::npos) {
        push(Tk::Word, word.substr(start), shifted(loc, start), first ? before : false);
        break;
      }
      if (arrow > start) {
        push(Tk::Word, word.substr(start, arrow - start), shifted(loc, start), first ? before : false);
        first = false;
      }
      push(Tk::Word, "->", shifted(loc, arrow), first ? before : false);
      first = false;
      start = arrow + 2;
    }
    space = false;
  }
  out.push_back(Token{Tk::Eof, "end of file", Loc{file, line, col}, true});
  return out;
}

// Reads statements from position p on and leaves p behind what it used. Inside a block it also
// consumes the closing brace and calls itself for nested blocks; blockLoc is the opening brace,
// named when the file ends before the block does.
void parseStatements(const std::vector<Token>& t, size_t& p, bool inBlock, Loc blockLoc, std::vector<Stmt>& out) {
  for (;;) {
    while (t[p].kind == Tk::End) ++p;
    if (t[p].kind == Tk::Eof) {
      if (inBlock) fail(blockLoc, "this { has no closing }");
      return;
    }
    if (t[p].kind == Tk::RBrace) {
      if (!inBlock) fail(t[p].loc, "a } without an opening {");
      ++p;
      return;
    }
    if (t[p].kind == Tk::LBrace) fail(t[p].loc, "a { must stand at the end of the line that opens the block");
    Stmt st;
    st.loc = t[p].loc;
    // A closing brace also ends a statement, so the last statement of a block written on one line
    // needs no semicolon.
    while (t[p].kind != Tk::End && t[p].kind != Tk::Eof && t[p].kind != Tk::RBrace && t[p].kind != Tk::LBrace) {
      st.toks.push_back(t[p]);
      ++p;
    }
    if (t[p].kind == Tk::LBrace) {
      st.hasBlock = true;
      st.blockLoc = t[p].loc;
      ++p;
      parseStatements(t, p, true, st.blockLoc, st.block);
      // The token after the block is only looked at. The next turn of the loop consumes a line end
      // or handles the brace of the enclosing block.
      if (t[p].kind != Tk::End && t[p].kind != Tk::Eof && t[p].kind != Tk::RBrace)
        fail(t[p].loc, "nothing may follow the } of a block on its line");
    }
    out.push_back(std::move(st));
  }
}

// ---------------------------------------------------------------------------------------------
// Small parsing helpers

bool isInteger(const std::string& s, bool allowSign = false) {
  size_t i = 0;
  if (allowSign && !s.empty() && (s[0] == '+' || s[0] == '-')) i = 1;
  if (i >= s.size()) return false;
  for (; i < s.size(); ++i)
    if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
  // At most 11 characters, sign included, so toInt cannot overflow. Longer digit strings are
  // reported as not being numbers.
  return s.size() < 12;
}

// Call it only on text already checked for digits and length: std::stoll throws other exceptions
// than CompileError, and run does not catch those.
int64_t toInt(const std::string& s) { return std::stoll(s); }

// Both limits are inclusive. A sign is accepted when the caller allows it or when the lower limit
// is negative.
int64_t intToken(const Token& t, int64_t lo, int64_t hi, const std::string& what, bool allowSign = false) {
  if (t.kind != Tk::Word || !isInteger(t.text, allowSign || lo < 0)) fail(t.loc, what + " must be a whole number, not \"" + t.text + "\"");
  int64_t v = toInt(t.text);
  if (v < lo || v > hi) fail(t.loc, what + " " + t.text + " is outside " + std::to_string(lo) + ".." + std::to_string(hi));
  return v;
}

bool isName(const std::string& s) {
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
  for (char c : s)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-') return false;
  return true;
}

// Returns a reference into the statement, valid as long as the statement is. When the name is
// missing, the error points just past the last token, where it should have been written.
const Token& nameToken(const Stmt& st, size_t i, const std::string& what) {
  if (i >= st.toks.size()) fail(st.toks.empty() ? st.loc : shifted(st.toks.back().loc, st.toks.back().text.size() + 1), what + " is missing");
  const Token& t = st.toks[i];
  if (t.kind != Tk::Word || !isName(t.text)) fail(t.loc, "\"" + t.text + "\" is not a valid " + what + " (letters, digits, _ and -, starting with a letter)");
  return t;
}

// i is the first token the caller has not read; anything left there is an error and is not
// skipped.
void expectEnd(const Stmt& st, size_t i) {
  if (i < st.toks.size()) fail(st.toks[i].loc, "unexpected \"" + st.toks[i].text + "\" at the end of the statement");
}

void expectNoBlock(const Stmt& st) {
  if (st.hasBlock) fail(st.blockLoc, "this statement takes no { } block");
}

// Duration from text: terms "/D[.]*[*N]" or ":TICKS", joined by '+'. Ticks at 128 per quarter.
Q parseDuration(const std::string& s, Loc loc) {
  if (s.empty()) fail(loc, "a duration is missing (for example /4, /8., /16*3 or :96)");
  Q total = q(0);
  size_t i = 0;
  for (;;) {
    Loc at = shifted(loc, i);
    // Reached with nothing left only after a +, as in /4+.
    if (i >= s.size()) fail(at, "a duration is missing after +");
    auto number = [&](const char* what) -> int64_t {
      size_t start = i;
      while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i;
      // Nine digits at most, so the conversion cannot overflow; the callers set narrower limits of
      // their own.
      if (start == i || i - start > 9) fail(shifted(loc, start), std::string("expected ") + what + " in the duration \"" + s + "\"");
      return std::stoll(s.substr(start, i - start));
    };
    Q term;
    if (s[i] == '/') {
      ++i;
      int64_t d = number("a note value (1, 2, 4, 8, ...)");
      if (d < 1 || d > 1024) fail(at, "a note value must be 1..1024");
      // A whole note is 512 ticks, so /4 is 128. /12 is 128/3 and stays a fraction, so three of
      // them fill a quarter exactly.
      term = q(512, d);
      Q part = term;
      // Each dot adds half of the part added before: /4. is 128 + 64 = 192 and /4.. is 224.
      while (i < s.size() && s[i] == '.') {
        ++i;
        part = part * q(1, 2);
        term = term + part;
      }
      if (i < s.size() && s[i] == '*') {
        ++i;
        int64_t m = number("a count after *");
        if (m < 1 || m > 100000) fail(at, "a multiple after * must be 1..100000");
        // The multiple applies to the dotted value of this term alone: /8.*2 is 96 * 2 = 192, and
        // in /4+/16*3 only the /16 is tripled. :0 is accepted here, so callers that need a
        // positive length test for it.
        term = term * q(m);
      }
    } else if (s[i] == ':') {
      ++i;
      int64_t ticks = number("a number of ticks after :");
      if (ticks > 100000000) fail(at, "too many ticks");
      term = q(ticks);
    } else {
      fail(at, "a duration is /D (a 1/D note, for example /4 or /8.), /D*N or :TICKS, not \"" + s.substr(i) + "\"");
    }
    total = total + term;
    if (i >= s.size()) break;
    if (s[i] != '+') fail(shifted(loc, i), "unexpected \"" + s.substr(i) + "\" in a duration");
    ++i;
  }
  return total;
}

// Looks at the first character only; parseDuration does the real check.
bool looksLikeDuration(const std::string& s) { return !s.empty() && (s[0] == '/' || s[0] == ':'); }

// ---------------------------------------------------------------------------------------------
// The song being compiled

struct FileInfo {
  std::string path;
  // Definitions elsewhere keep plain pointers to these statements, so the list must not change
  // once it has been collected.
  std::vector<Stmt> statements;
};

// program is the index in Compiler::patches and, with it, the program number in the song: patches
// count in the order their definitions are met, included files in place.
struct PatchAst {
  std::string name;
  Loc loc;
  const Stmt* stmt;
  int program;
};

// A patch while its statements are applied. Indexes 0..83 of bytes are left to the parameters and
// 84 holds the polyphony. explicitly marks the parameters that a statement has set; a derived
// patch copies the marks of its base along with the values, and finishPatch uses them to decide on
// the default routes.
struct PatchBuild {
  std::array<uint8_t, 85> bytes{};
  std::array<bool, 85> explicitly{};
  std::vector<ModRouteDef> routes;
  bool noDefaults = false;
};

struct NoteItem {
  Q start, length;  // length already shortened by the gate
  // The length before the gate. It decides where a pattern ends and is what a - in a step grid
  // extends.
  Q fullLength;
  int note, velocity;
  Loc loc;
};

enum class EvKind { Program, Controller, ControllerRamp, Bend, BendRamp };

struct EventItem {
  EvKind kind;
  Q start;
  std::optional<Q> length;  // ramps; empty until resolved: to the pattern end
  int controller = 0;       // 1..7
  int a = 0, b = 0;         // value, or ramp from a to b
  // Set by say and speechstep but not by a plain cc4, so only those two are tied to channel 16.
  bool speech = false;
  Loc loc;
};

// A pattern after evaluation, with times counted from its own start. Placements share it, so it
// must not change once it is stored.
struct PatternContent {
  Q length;
  std::vector<NoteItem> notes;
  std::vector<EventItem> events;
  bool speech = false;
  Loc speechLoc;
};

// One playing of a pattern inside a section; a repeat of four becomes four of these. offset counts
// from the section start, and transpose and velocityPercent are applied only when the notes are
// emitted.
struct Placement {
  int channel;  // 0..15
  Q offset;
  // Not owned: it points into Compiler::patterns, or for a channel block at content that lives
  // just until emit returns.
  const PatternContent* pattern;
  std::string patternName;
  int transpose = 0;
  int velocityPercent = 100;
  Loc loc;
};

struct TempoItem {
  Q at;
  uint32_t microseconds;
  Loc loc;
};

// Times count from the section start. length is what the arrangement advances by and can differ
// from where the placements end.
struct SectionContent {
  Q length;
  std::vector<Placement> placements;
  std::vector<TempoItem> tempos;
};

struct ChannelAst {
  int number;  // 1..16
  std::string name;
  const Stmt* stmt;
  Loc loc;
};

// Works in two stages. readFileInto and collect parse the files and register the definitions by
// name without evaluating their bodies. compile then evaluates them on demand through buildPatch,
// pattern and section, which store each result, and turns the arrangement into events. Names may
// therefore be used before they are defined. An object serves one run, as nothing is reset.
class Compiler {
 public:
  // A deque, because an include adds a file while the statements of the including one are still
  // being walked. Adding at the end leaves references to the existing elements valid.
  std::deque<FileInfo> files;
  std::string error;

  bool run(const std::string& path, const std::string* text, bool patchesOnly);
  // The position in the list is the program number. It needs only the collecting stage.
  std::vector<std::string> patchNames() const {
    std::vector<std::string> v;
    for (const auto& p : patches) v.push_back(p.name);
    return v;
  }
  // Filled by compile; use it only after run has returned true.
  std::vector<uint8_t> image;

 private:
  // collected definitions
  std::set<std::string> includedFiles;
  // The files being collected right now, outermost first. A file found here again is a cycle,
  // while one found only in includedFiles has been dealt with and is skipped.
  std::vector<std::string> includeStack;
  std::optional<std::string> title;
  Loc timeLoc;
  bool timeGiven = false;
  int meterNumerator = 4, meterDenominator = 4;
  std::vector<std::pair<const Stmt*, bool>> topTempos;
  std::vector<PatchAst> patches;
  std::map<std::string, int> patchIndex;
  std::map<std::string, std::pair<const Stmt*, Loc>> aliases;
  std::vector<std::string> texts;
  // The number is the position in texts and also the controller 4 value that selects the text.
  std::map<std::string, std::pair<int, Loc>> textIndex;
  std::map<int, ChannelAst> channels;
  std::map<std::string, int> channelByName;
  std::map<std::string, const Stmt*> patternAsts;
  std::map<std::string, const Stmt*> sectionAsts;
  std::vector<const Stmt*> arranges;
  const Stmt* globalsStmt = nullptr;

  // evaluated
  std::map<std::string, PatchBuild> builtPatches;
  // Names whose evaluation has begun but not ended. Meeting one again means that it depends on
  // itself; without this set the recursion would not stop. The sets for patterns and aliases do
  // the same.
  std::set<std::string> patchesInProgress;
  // The content sits on the heap and keeps its address, so placements can point at it while more
  // patterns are added.
  std::map<std::string, std::unique_ptr<PatternContent>> patterns;
  std::set<std::string> patternsInProgress;
  std::map<std::string, std::unique_ptr<SectionContent>> sections;
  std::map<std::string, int> aliasValues;
  std::set<std::string> aliasesInProgress;

  // 4/4 gives 512 ticks and 6/8 gives 384. Used only after collecting, so a time statement holds
  // for the whole song wherever it stands.
  Q barTicks() const { return q(512LL * meterNumerator, meterDenominator); }
  Q beatTicks() const { return q(512, meterDenominator); }

  void readFileInto(const std::string& path, const std::string* text, Loc from);
  void collect(const std::vector<Stmt>& statements, int file);
  std::string locText(Loc loc) const;

  PatchBuild& buildPatch(const std::string& name, Loc use);
  PatchDef finishPatch(const PatchBuild& b);
  uint8_t parameterValue(const ParameterInfo& p, const Token& t);

  int resolvePitch(const std::string& text, Loc loc);
  int resolveAlias(const std::string& name, Loc loc);
  Q parsePosition(const Stmt& st, size_t& i, Q origin);
  Q parseLength(const Stmt& st, size_t& i, const std::string& what);
  uint32_t parseTempo(const Token& t);

  const PatternContent& pattern(const std::string& name, Loc use);
  void runPatternBody(const std::vector<Stmt>& body, PatternContent& content, bool allowNotes);
  const SectionContent& section(const std::string& name, Loc use);
  int programOf(const Token& t);

  void emit(SongData& song, const Placement& p, Q at);
  void compile();
};

// Gives an empty string when the place is unknown, which run replaces with the main path.
std::string Compiler::locText(Loc loc) const {
  if (loc.file < 0 || loc.file >= static_cast<int>(files.size())) return "";
  return files[loc.file].path + ":" + std::to_string(loc.line) + ":" + std::to_string(loc.col);
}

// Keeps the trailing slash so that a relative name can be appended directly. A path without a
// slash gives an empty string.
std::string directoryOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? "" : path.substr(0, slash + 1);
}

// Loads one source, parses it and registers its definitions. text supplies the content when the
// caller already has it; path then serves for messages, for relative includes and for noticing
// cycles. from is the include that asked for the file.
void Compiler::readFileInto(const std::string& path, const std::string* text, Loc from) {
  std::error_code ec;
  // The canonical form makes two spellings of one path count as the same file. The weak variant
  // accepts paths that do not exist, as may happen with sources given as text.
  std::string key = std::filesystem::weakly_canonical(std::filesystem::path(path), ec).string();
  if (ec) key = path;
  // Must come before the test for files already included: a file still being collected is in both
  // lists, and the other order would skip a cycle silently.
  if (std::find(includeStack.begin(), includeStack.end(), key) != includeStack.end()) fail(from, "\"" + path + "\" includes itself (an include cycle)");
  if (includedFiles.count(key)) return;
  includedFiles.insert(key);
  std::string source;
  if (text != nullptr) {
    source = *text;
  } else {
    std::vector<uint8_t> bytes;
    std::string message;
    if (!readFile(path, bytes, message)) {
      // For the main file no include can be blamed, so the message goes out without a place.
      if (from.file < 0) throw CompileError{Loc{}, message};
      fail(from, message);
    }
    source.assign(bytes.begin(), bytes.end());
  }
  int index = static_cast<int>(files.size());
  // Added before lexing, since locText needs the entry to name the file in lexer and parser
  // errors.
  files.push_back(FileInfo{path, {}});
  std::vector<Token> tokens = lex(source, index);
  size_t p = 0;
  parseStatements(tokens, p, false, Loc{}, files[index].statements);
  includeStack.push_back(key);
  collect(files[index].statements, index);
  includeStack.pop_back();
}

std::vector<std::string> keysOf(const std::map<std::string, const Stmt*>& m) {
  std::vector<std::string> v;
  for (const auto& [k, s] : m) v.push_back(k);
  return v;
}

// Registers the definitions of one file and checks their outer form. Bodies are mostly left alone,
// as they may name things that are defined further down. file is the index of the source, needed
// to resolve its includes.
void Compiler::collect(const std::vector<Stmt>& statements, int file) {
  static const std::vector<std::string> topKeywords = {"title", "time", "tempo", "include", "patch", "alias", "text",
                                                       "channel", "pattern", "section", "arrange", "globals"};
  for (const Stmt& st : statements) {
    const Token& k = st.toks[0];
    if (k.kind != Tk::Word) fail(k.loc, "a statement starts with a keyword, not " + k.text);
    const std::string& w = k.text;
    // Does not return, as fail throws, so the code after a call sees a new name.
    auto alreadyDefined = [&](const std::string& kind, const std::string& name, Loc loc, Loc previous) {
      fail(loc, kind + " \"" + name + "\" is already defined at " + locText(previous));
    };
    if (w == "title") {
      expectNoBlock(st);
      if (st.toks.size() != 2 || st.toks[1].kind != Tk::String) fail(k.loc, "write title \"The Title\"");
      title = st.toks[1].text;
    } else if (w == "time") {
      expectNoBlock(st);
      if (timeGiven) fail(k.loc, "the meter is already set at " + locText(timeLoc) + " (one meter for the whole song)");
      if (st.toks.size() != 2) fail(k.loc, "write time N/D, for example time 4/4");
      const std::string& m = st.toks[1].text;
      size_t slash = m.find('/');
      if (slash == std::string::npos || !isInteger(m.substr(0, slash)) || !isInteger(m.substr(slash + 1)))
        fail(st.toks[1].loc, "write the meter as N/D, for example 4/4 or 6/8");
      int n = static_cast<int>(toInt(m.substr(0, slash))), d = static_cast<int>(toInt(m.substr(slash + 1)));
      if (n < 1 || n > 32) fail(st.toks[1].loc, "the meter's numerator must be 1..32");
      if (d != 1 && d != 2 && d != 4 && d != 8 && d != 16 && d != 32 && d != 64)
        fail(shifted(st.toks[1].loc, slash + 1), "the meter's denominator must be 1, 2, 4, 8, 16, 32 or 64");
      meterNumerator = n;
      meterDenominator = d;
      timeGiven = true;
      timeLoc = k.loc;
    } else if (w == "tempo") {
      expectNoBlock(st);
      topTempos.push_back({&st, true});
    } else if (w == "include") {
      expectNoBlock(st);
      if (st.toks.size() != 2 || st.toks[1].kind != Tk::String) fail(k.loc, "write include \"file\"");
      std::string rel = st.toks[1].text;
      // Relative names count from the directory of the including file, not from the working
      // directory.
      std::string path = !rel.empty() && rel[0] == '/' ? rel : directoryOf(files[file].path) + rel;
      // The included statements are collected right here, so patches of a library included at the
      // top get the lower program numbers.
      readFileInto(path, nullptr, st.toks[1].loc);
    } else if (w == "patch") {
      const Token& name = nameToken(st, 1, "patch name");
      size_t i = 2;
      if (i < st.toks.size()) {
        if (st.toks[i].text != "from") fail(st.toks[i].loc, "write patch NAME [from BASE] {");
        // With a base the statement has four tokens, patch NAME from BASE. buildPatch recognises a
        // derived patch by that count and reads the base from the fourth.
        nameToken(st, i + 1, "base patch name");
        i += 2;
      }
      expectEnd(st, i);
      if (!st.hasBlock) fail(name.loc, "a patch needs a { } block (it may be empty)");
      auto it = patchIndex.find(name.text);
      if (it != patchIndex.end()) alreadyDefined("patch", name.text, name.loc, patches[it->second].loc);
      // Program numbers are 0..127.
      if (patches.size() >= 128) fail(name.loc, "a song has at most 128 patches");
      patchIndex[name.text] = static_cast<int>(patches.size());
      patches.push_back(PatchAst{name.text, name.loc, &st, static_cast<int>(patches.size())});
    } else if (w == "alias") {
      expectNoBlock(st);
      const Token& name = nameToken(st, 1, "alias name");
      if (st.toks.size() != 3) fail(k.loc, "write alias NAME PITCH, for example alias kick C2");
      // The empty location makes resolvePitch probe without failing. It also gives a result of 0
      // or more for pitches out of range, so n200 is refused as an alias name as well as C4; r is
      // taken by the rest.
      if (name.text == "r" || resolvePitch(name.text, Loc{}) >= 0) fail(name.loc, "\"" + name.text + "\" is a pitch and cannot be an alias name");
      auto it = aliases.find(name.text);
      if (it != aliases.end()) alreadyDefined("alias", name.text, name.loc, it->second.second);
      aliases[name.text] = {&st, name.loc};
    } else if (w == "text") {
      expectNoBlock(st);
      const Token& name = nameToken(st, 1, "text name");
      if (st.toks.size() != 3 || st.toks[2].kind != Tk::String) fail(k.loc, "write text NAME \"phonemes\"");
      auto it = textIndex.find(name.text);
      if (it != textIndex.end()) alreadyDefined("text", name.text, name.loc, it->second.second);
      // Values from 64 up on the same controller carry the speech step, so the text numbers have
      // to stay below.
      if (texts.size() >= 63) fail(name.loc, "a song has at most 63 speech texts (controller 4 selects 0..62)");
      textIndex[name.text] = {static_cast<int>(texts.size()), name.loc};
      texts.push_back(st.toks[2].text);
    } else if (w == "channel") {
      if (st.toks.size() < 3) fail(k.loc, "write channel NUMBER NAME { ... }");
      int number = static_cast<int>(intToken(st.toks[1], 1, 16, "the channel number"));
      const Token& name = nameToken(st, 2, "channel name");
      expectEnd(st, 3);
      if (channels.count(number)) fail(st.toks[1].loc, "channel " + std::to_string(number) + " is already declared at " + locText(channels[number].loc));
      if (channelByName.count(name.text)) alreadyDefined("channel", name.text, name.loc, channels[channelByName[name.text]].loc);
      channels[number] = ChannelAst{number, name.text, &st, st.toks[1].loc};
      channelByName[name.text] = number;
    } else if (w == "pattern") {
      const Token& name = nameToken(st, 1, "pattern name");
      if (!st.hasBlock) fail(name.loc, "a pattern needs a { } block");
      if (patternAsts.count(name.text)) alreadyDefined("pattern", name.text, name.loc, patternAsts[name.text]->toks[1].loc);
      // The remaining header, from BASE and the length, is read by pattern when the body is
      // evaluated. Sections work the same way.
      patternAsts[name.text] = &st;
    } else if (w == "section") {
      const Token& name = nameToken(st, 1, "section name");
      if (!st.hasBlock) fail(name.loc, "a section needs a { } block");
      if (sectionAsts.count(name.text)) alreadyDefined("section", name.text, name.loc, sectionAsts[name.text]->toks[1].loc);
      sectionAsts[name.text] = &st;
    } else if (w == "arrange") {
      expectNoBlock(st);
      if (st.toks.size() < 2) fail(k.loc, "write arrange SECTION ...");
      arranges.push_back(&st);
    } else if (w == "globals") {
      if (globalsStmt != nullptr) fail(k.loc, "the globals are already given at " + locText(globalsStmt->loc));
      if (!st.hasBlock) fail(k.loc, "write globals { NAME VALUE ... }");
      expectEnd(st, 1);
      globalsStmt = &st;
    } else {
      fail(k.loc, "unknown statement \"" + w + "\"" + suggestion(w, topKeywords));
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Patches

uint8_t Compiler::parameterValue(const ParameterInfo& p, const Token& t) {
  // Accepts three forms. A signed number counts from the centre and is stored as 64 + n, so +8
  // becomes 72 and -64 becomes 0. A plain number 0..127 is stored as it is, for centred parameters
  // too. Other text must be one of the parameter's symbols.
  const std::string& v = t.text;
  if (t.kind != Tk::Word) fail(t.loc, std::string(p.name) + " needs a value");
  // A sign decides the meaning, so it is looked at first: 8 and +8 on a centred parameter are
  // different values.
  if (!v.empty() && (v[0] == '+' || v[0] == '-')) {
    if (!p.centred)
      fail(t.loc, std::string(p.name) + " is not a centred parameter: give a value 0..127, not " + v);
    if (!isInteger(v, true)) fail(t.loc, "\"" + v + "\" is not a signed number");
    int64_t n = toInt(v);
    if (n < -64 || n > 63) fail(t.loc, std::string(p.name) + " " + v + " is outside -64..+63");
    return static_cast<uint8_t>(64 + n);
  }
  if (isInteger(v)) {
    int64_t n = toInt(v);
    if (n > 127) fail(t.loc, std::string(p.name) + " " + v + " is outside 0..127");
    return static_cast<uint8_t>(n);
  }
  std::vector<std::string> names;
  for (const auto& [name, value] : symbolValues(p.symbols)) {
    if (v == name) return static_cast<uint8_t>(value);
    names.push_back(name);
  }
  std::string list;
  for (const auto& n : names) list += (list.empty() ? "" : ", ") + n;
  if (names.empty()) fail(t.loc, std::string(p.name) + " takes a number 0..127" + std::string(p.centred ? " or -64..+63" : "") + ", not \"" + v + "\"");
  fail(t.loc, "unknown value \"" + v + "\" for " + p.name + " (" + list + " or a number)" + suggestion(v, names));
}

// The result points into the table passed in, so that table must outlive its use. Names must match
// exactly; nullptr means unknown.
const ParameterInfo* findParameter(const std::vector<ParameterInfo>& table, const std::string& name) {
  for (const auto& p : table)
    if (name == p.name) return &p;
  return nullptr;
}

std::vector<std::string> parameterNames(const std::vector<ParameterInfo>& table) {
  std::vector<std::string> v;
  for (const auto& p : table) v.push_back(p.name);
  return v;
}

// Evaluates a patch once and stores it. A derived patch starts as a full copy of its base, with
// values, marks, routes and the nodefaults flag; then its own statements apply in order, so the
// last value given for a parameter wins while routes add up. use is the place to blame when the
// name is unknown or closes a cycle.
PatchBuild& Compiler::buildPatch(const std::string& name, Loc use) {
  auto done = builtPatches.find(name);
  if (done != builtPatches.end()) return done->second;
  auto it = patchIndex.find(name);
  if (it == patchIndex.end()) {
    std::vector<std::string> names;
    for (const auto& p : patches) names.push_back(p.name);
    fail(use, "patch \"" + name + "\" is not defined" + suggestion(name, names));
  }
  if (patchesInProgress.count(name)) fail(use, "patch \"" + name + "\" is built from itself (a from cycle)");
  patchesInProgress.insert(name);
  const Stmt& st = *patches[it->second].stmt;
  PatchBuild b;
  if (st.toks.size() >= 4) {
    b = buildPatch(st.toks[3].text, st.toks[3].loc);
  } else {
    for (const auto& p : patchParameters()) b.bytes[p.index] = p.defaultValue;
    // Polyphony has no entry among the parameters applied above, so its default of 8 is set by
    // hand.
    b.bytes[84] = 8;
  }
  static const std::vector<std::pair<const char*, int>> sources = {
      {"velocity", 0}, {"cc1", 1}, {"cc2", 2},   {"cc3", 3},   {"cc4", 4},   {"cc5", 5},
      {"cc6", 6},      {"cc7", 7}, {"env1", 8}, {"env2", 9}, {"lfo1", 10}, {"lfo2", 11}, {"note", 12}};
  for (const Stmt& s : st.block) {
    expectNoBlock(s);
    const Token& k = s.toks[0];
    if (k.text == "route") {
      if (s.toks.size() < 5 || s.toks[2].text != "->") fail(k.loc, "write route SOURCE -> DESTINATION AMOUNT, for example route lfo1 -> osc1Fine +8");
      expectEnd(s, 5);
      int source = -1;
      std::vector<std::string> sourceNames;
      for (const auto& [n, v] : sources) {
        sourceNames.push_back(n);
        if (s.toks[1].text == n) source = v;
      }
      if (source < 0) fail(s.toks[1].loc, "unknown route source \"" + s.toks[1].text + "\" (velocity, cc1..cc7, env1, env2, lfo1, lfo2, note)" + suggestion(s.toks[1].text, sourceNames));
      const ParameterInfo* dest = findParameter(patchParameters(), s.toks[3].text);
      if (dest == nullptr) fail(s.toks[3].loc, "unknown route destination \"" + s.toks[3].text + "\"" + suggestion(s.toks[3].text, parameterNames(patchParameters())));
      // Parameters from index 59 up belong to the channel and not to a single voice. Only sources
      // 1..7, the controllers, may drive them.
      if (dest->index >= 59 && (source == 0 || source >= 8))
        fail(s.toks[1].loc, "a route from " + s.toks[1].text + " to the channel parameter " + dest->name + " has no effect in the engine (channel routes take cc1..cc7 only)");
      int amount = static_cast<int>(intToken(s.toks[4], -64, 63, "the route amount", true));
      // Routes copied from the base count toward the limit.
      if (b.routes.size() >= 255) fail(k.loc, "a patch has at most 255 routes");
      // The amount is stored around 64: +8 becomes 72 and 0 becomes 64.
      b.routes.push_back(ModRouteDef{static_cast<uint8_t>(source), static_cast<uint8_t>(64 + amount), static_cast<uint8_t>(dest->index)});
    } else if (k.text == "polyphony") {
      if (s.toks.size() < 2) fail(k.loc, "write polyphony N (1..32)");
      b.bytes[84] = static_cast<uint8_t>(intToken(s.toks[1], 1, 32, "polyphony"));
      expectEnd(s, 2);
    } else if (k.text == "nodefaults") {
      expectEnd(s, 1);
      b.noDefaults = true;
    } else {
      const ParameterInfo* p = findParameter(patchParameters(), k.text);
      if (p == nullptr) {
        std::vector<std::string> names = parameterNames(patchParameters());
        names.push_back("route");
        names.push_back("polyphony");
        names.push_back("nodefaults");
        fail(k.loc, "unknown voice or channel parameter \"" + k.text + "\"" + suggestion(k.text, names));
      }
      if (s.toks.size() < 2) fail(shifted(k.loc, k.text.size() + 1), std::string(p->name) + " needs a value");
      b.bytes[p->index] = parameterValue(*p, s.toks[1]);
      b.explicitly[p->index] = true;
      expectEnd(s, 2);
    }
  }
  patchesInProgress.erase(name);
  // References into a std::map stay valid when other patches are added, so callers may keep the
  // result.
  return builtPatches[name] = b;
}

// Makes the form that goes into the image. Unless nodefaults is given, controller 7 is routed to
// parameter 59 and velocity to parameter 37, each with amount 127. Setting the parameter or
// routing anything to it, in the patch or in its base, turns that default off.
PatchDef Compiler::finishPatch(const PatchBuild& b) {
  PatchDef def;
  def.bytes = b.bytes;
  def.routes.reserve(b.routes.size() + 2);
  if (!b.noDefaults) {
    auto routed = [&](int d) {
      for (const auto& r : b.routes)
        if (r.destination == d) return true;
      return false;
    };
    if (!b.explicitly[59] && !routed(59)) def.routes.push_back(ModRouteDef{7, 127, 59});
    if (!b.explicitly[37] && !routed(37)) def.routes.push_back(ModRouteDef{0, 127, 37});
  }
  def.routes.insert(def.routes.end(), b.routes.begin(), b.routes.end());
  // The two defaults can lift a full list of 255 to 257; the cut then takes the last routes of the
  // patch.
  if (def.routes.size() > 255) def.routes.resize(255);
  return def;
}

// ---------------------------------------------------------------------------------------------
// Pitches, positions, lengths, tempo

int parsePitchName(const std::string& s) {
  // Returns the note 0..127, -1 when the text is no pitch at all, or -2 when it is one outside the
  // range. Callers need the difference: -1 may still be an alias, -2 may not. The n form gives the
  // note number directly, n60 being C4.
  if (s.size() >= 2 && s[0] == 'n' && isInteger(s.substr(1))) {
    int64_t n = toInt(s.substr(1));
    return n <= 127 ? static_cast<int>(n) : -2;
  }
  if (s.empty()) return -1;
  static const int classes[7] = {9, 11, 0, 2, 4, 5, 7};  // A B C D E F G
  // The letter may be written in either case, while the flat sign must be a small b: bb3 and Bb3
  // are the same note.
  char c = static_cast<char>(std::toupper(static_cast<unsigned char>(s[0])));
  if (c < 'A' || c > 'G') return -1;
  int pc = classes[c - 'A'];
  size_t i = 1;
  if (i < s.size() && s[i] == '#') {
    ++pc;
    ++i;
  } else if (i < s.size() && s[i] == 'b' && i + 1 < s.size()) {
    --pc;
    ++i;
  }
  std::string octave = s.substr(i);
  int oct;
  if (octave == "-1") oct = -1;
  else if (octave.size() == 1 && std::isdigit(static_cast<unsigned char>(octave[0]))) oct = octave[0] - '0';
  else return -1;
  // C4 is (4 + 1) * 12 + 0 = 60 and F#2 is 3 * 12 + 6 = 42. A sharp or flat may cross the octave,
  // so Cb4 is 59. G#9 comes to 128 and is out of range.
  int note = (oct + 1) * 12 + pc;
  return note >= 0 && note <= 127 ? note : -2;
}

// Returns -1 for a name that is no alias. The target may be another alias; it is resolved through
// resolvePitch, which calls back here, and aliasesInProgress stops a chain that returns to its
// start.
int Compiler::resolveAlias(const std::string& name, Loc loc) {
  auto done = aliasValues.find(name);
  if (done != aliasValues.end()) return done->second;
  auto it = aliases.find(name);
  if (it == aliases.end()) return -1;
  if (aliasesInProgress.count(name)) fail(loc, "alias \"" + name + "\" refers to itself");
  aliasesInProgress.insert(name);
  const Token& t = it->second.first->toks[2];
  // The target carries its own place, so an error in it points at the alias statement and not at
  // the note that used it.
  int v = resolvePitch(t.text, t.loc);
  if (v < 0) fail(t.loc, "\"" + t.text + "\" is not a pitch (write C4, F#2, Bb3, n60 or an alias)");
  aliasesInProgress.erase(name);
  return aliasValues[name] = v;
}

// A pitch or -1 when the text is none; with a valid loc, out-of-range pitches and unknown names fail.
int Compiler::resolvePitch(const std::string& text, Loc loc) {
  int v = parsePitchName(text);
  if (v == -2) {
    // While probing, a pitch out of range still counts as a pitch; the 0 stands for yes and not
    // for a note.
    if (loc.file < 0) return 0;
    fail(loc, "the pitch " + text + " is outside the note range C-1..G9 (0..127)");
  }
  if (v >= 0) return v;
  // Probing ends before the aliases are searched, as it happens while they are still being
  // collected.
  if (loc.file < 0) return -1;
  int a = resolveAlias(text, loc);
  if (a >= 0) return a;
  std::vector<std::string> names;
  for (const auto& [n, s] : aliases) names.push_back(n);
  fail(loc, "\"" + text + "\" is not a pitch or an alias (write C4, F#2, Bb3, n60)" + suggestion(text, names));
}

// Reads a position at token i, moves i past it and adds origin. Bars and beats count from 1: in
// 4/4, 3:2.5 is 2 * 512 + 1.5 * 128 = 1216 ticks.
Q Compiler::parsePosition(const Stmt& st, size_t& i, Q origin) {
  if (i >= st.toks.size()) fail(st.toks.back().loc, "a position is missing (for example 3:2 or tick 96)");
  const Token& t = st.toks[i];
  if (t.text == "tick") {
    if (i + 1 >= st.toks.size()) fail(t.loc, "write tick N");
    int64_t n = intToken(st.toks[i + 1], 0, 1LL << 31, "the tick");
    i += 2;
    return origin + q(n);
  }
  const std::string& s = t.text;
  size_t p = 0;
  while (p < s.size() && std::isdigit(static_cast<unsigned char>(s[p]))) ++p;
  // The digit limits here and below keep the conversions in range without a further test.
  if (p == 0 || p > 7) fail(t.loc, "a position is BAR, BAR:BEAT, BAR:BEAT+DURATION or tick N, not \"" + s + "\"");
  int64_t bar = toInt(s.substr(0, p));
  if (bar < 1) fail(t.loc, "bars count from 1");
  Q pos = barTicks() * q(bar - 1);
  if (p < s.size() && s[p] == ':') {
    size_t b = ++p;
    while (p < s.size() && std::isdigit(static_cast<unsigned char>(s[p]))) ++p;
    if (b == p || p - b > 4) fail(shifted(t.loc, b), "a beat number is missing after :");
    Q beat = q(toInt(s.substr(b, p - b)));
    if (p < s.size() && s[p] == '.') {
      size_t f = ++p;
      while (p < s.size() && std::isdigit(static_cast<unsigned char>(s[p]))) ++p;
      if (f == p || p - f > 6) fail(shifted(t.loc, f), "digits are missing after the decimal point");
      int64_t scale = 1;
      for (size_t k = f; k < p; ++k) scale *= 10;
      // The decimals become an exact fraction, .25 being 25/100, so no rounding enters the
      // position.
      beat = beat + q(toInt(s.substr(f, p - f)), scale);
    }
    // The upper limit is open and lies one above the numerator: 4.75 is valid in 4/4, 5 is not.
    if (beat < q(1) || !(beat < q(meterNumerator + 1))) fail(shifted(t.loc, b), "a bar has beats 1.." + std::to_string(meterNumerator) + " in " + std::to_string(meterNumerator) + "/" + std::to_string(meterDenominator));
    pos = pos + beatTicks() * (beat - q(1));
  }
  if (p < s.size()) {
    if (s[p] != '+') fail(shifted(t.loc, p), "unexpected \"" + s.substr(p) + "\" in a position");
    // An offset may follow a beat or a bare bar: 3+/8 is 1024 + 64 = 1088. It may reach beyond the
    // bar.
    pos = pos + parseDuration(s.substr(p + 1), shifted(t.loc, p + 1));
  }
  ++i;
  return origin + pos;
}

// Reads a length at token i and moves i past one token for a duration or two for a number with its
// unit. A length of 0 is refused.
Q Compiler::parseLength(const Stmt& st, size_t& i, const std::string& what) {
  if (i >= st.toks.size()) fail(shifted(st.toks.back().loc, st.toks.back().text.size() + 1), what + " is missing (N bars, N beats or a duration)");
  const Token& t = st.toks[i];
  if (isInteger(t.text) && i + 1 < st.toks.size()) {
    const std::string& unit = st.toks[i + 1].text;
    if (unit == "bar" || unit == "bars" || unit == "beat" || unit == "beats") {
      int64_t n = intToken(t, 1, 100000, what);
      i += 2;
      // The second letter tells bar from beat: 2 bars in 6/8 are 768 ticks, 2 beats are 128.
      return (unit[1] == 'a' ? barTicks() : beatTicks()) * q(n);
    }
  }
  if (isInteger(t.text)) fail(t.loc, "give the unit: " + t.text + " bars or " + t.text + " beats");
  if (!looksLikeDuration(t.text)) fail(t.loc, what + " is N bars, N beats or a duration such as /2, not \"" + t.text + "\"");
  Q d = parseDuration(t.text, t.loc);
  ++i;
  if (d == q(0)) fail(t.loc, what + " must not be 0");
  return d;
}

// Returns microseconds per quarter note. Text ending in us gives them directly; other text is a
// decimal BPM.
uint32_t Compiler::parseTempo(const Token& t) {
  const std::string& s = t.text;
  if (s.size() > 2 && s.substr(s.size() - 2) == "us") {
    std::string n = s.substr(0, s.size() - 2);
    if (!isInteger(n)) fail(t.loc, "write the tempo in microseconds as 371519us");
    int64_t v = toInt(n);
    if (v < 1000 || v > 9739154) fail(t.loc, "a tempo of " + s + " is outside 1000us..9739154us");
    return static_cast<uint32_t>(v);
  }
  size_t dot = s.find('.');
  std::string whole = s.substr(0, dot), frac = dot == std::string::npos ? "" : s.substr(dot + 1);
  if (!isInteger(whole) || (dot != std::string::npos && (!isInteger(frac) || frac.size() > 6)))
    fail(t.loc, "a tempo is quarter notes per minute (for example 120 or 161.5) or microseconds per quarter (371519us), not \"" + s + "\"");
  int64_t scale = 1;
  for (size_t k = 0; k < frac.size(); ++k) scale *= 10;
  Q bpm = q(toInt(whole)) + q(frac.empty() ? 0 : toInt(frac), scale);
  if (bpm < q(7) || q(60000) < bpm) fail(t.loc, "a tempo of " + s + " BPM is outside 7..60000");
  // Divided exactly and rounded once: 120 gives 500000 and 161.5 gives 371517. The lower limit of
  // 7 also rules out a division by 0.
  return static_cast<uint32_t>(roundQ(q(60000000) / bpm));
}

// ---------------------------------------------------------------------------------------------
// Patterns

int Compiler::programOf(const Token& t) {
  // A number must be that of a defined patch. All files have been collected by now, so patches
  // defined later in the source count too.
  if (isInteger(t.text)) return static_cast<int>(intToken(t, 0, static_cast<int64_t>(patches.size()) - 1, "the program number"));
  auto it = patchIndex.find(t.text);
  if (it == patchIndex.end()) {
    std::vector<std::string> names;
    for (const auto& p : patches) names.push_back(p.name);
    fail(t.loc, "patch \"" + t.text + "\" is not defined" + suggestion(t.text, names));
  }
  return it->second;
}

// Evaluates a pattern once and stores it; later uses share the result. A derived pattern starts as
// a copy of its base and runs its own statements on top, so clear and drop can remove inherited
// notes.
const PatternContent& Compiler::pattern(const std::string& name, Loc use) {
  auto done = patterns.find(name);
  if (done != patterns.end()) return *done->second;
  auto it = patternAsts.find(name);
  if (it == patternAsts.end()) fail(use, "pattern \"" + name + "\" is not defined" + suggestion(name, keysOf(patternAsts)));
  if (patternsInProgress.count(name)) fail(use, "pattern \"" + name + "\" is built from itself (a from cycle)");
  patternsInProgress.insert(name);
  const Stmt& st = *it->second;
  auto content = std::make_unique<PatternContent>();
  size_t i = 2;
  bool haveBase = false;
  if (i < st.toks.size() && st.toks[i].text == "from") {
    const Token& base = nameToken(st, i + 1, "base pattern name");
    *content = pattern(base.text, base.loc);
    haveBase = true;
    i += 2;
  }
  std::optional<Q> length;
  if (i < st.toks.size()) length = parseLength(st, i, "the pattern length");
  expectEnd(st, i);
  runPatternBody(st.block, *content, true);
  // A written length wins, then the base's length, which the copy already holds. Without either
  // the content is rounded up to whole bars: an end at 640 ticks in 4/4 is 5/4 bars and gives 2.
  if (length) {
    content->length = *length;
  } else if (!haveBase) {
    Q end = q(0);
    // Uses the length before the gate, so a short gate on the last note does not take a bar away.
    for (const auto& n : content->notes) end = std::max(end, n.start + n.fullLength, [](Q a, Q b) { return a < b; });
    for (const auto& e : content->events) {
      // A ramp without a length counts only with its start here, as its end depends on the result.
      Q x = e.start + (e.length ? *e.length : q(0));
      if (end < x) end = x;
    }
    int64_t bars = ceilQ(end / barTicks());
    // At least one bar, so an empty pattern still takes up time.
    content->length = barTicks() * q(std::max<int64_t>(bars, 1));
  }
  // Ramps without a length run to the end of the pattern, so this step has to wait until the
  // length is known. Ramps copied from a base were resolved there and keep their length, even if
  // the derived pattern is longer.
  for (auto& e : content->events) {
    if (e.length || (e.kind != EvKind::ControllerRamp && e.kind != EvKind::BendRamp)) continue;
    if (!(e.start < content->length)) fail(e.loc, "this ramp starts at or after the end of its pattern; give its length with over");
    e.length = content->length - e.start;
  }
  patternsInProgress.erase(name);
  return *(patterns[name] = std::move(content));
}

// Runs the statements of a pattern or channel block in order and appends to c. Settings such as
// vel, len and gate affect what follows them. They start from the defaults below for each body, so
// a derived pattern does not take over the settings of its base.
void Compiler::runPatternBody(const std::vector<Stmt>& body, PatternContent& c, bool allowNotes) {
  // at sets both. Notes move only the cursor; grids, programs, controllers and bends are placed at
  // the mark, so they do not shift when notes come before them.
  Q mark = q(0), cursor = q(0);
  int vel = 100, accent = 127, gate = 100;
  // Quarter notes and sixteenth steps.
  Q len = q(128), step = q(32);
  static const std::vector<std::string> keywords = {"at", "vel", "accent", "len", "step", "gate", "notes", "steps",
                                                    "program", "cc1", "cc2", "cc3", "cc4", "cc5", "cc6", "cc7",
                                                    "bend", "say", "speechstep", "clear", "drop"};
  // Reads gate when called, so a changed gate affects later notes only. At 50% a /4 sounds for 64
  // ticks.
  auto gated = [&](Q l) { return l * q(gate, 100); };
  auto velocityToken = [&](const std::string& s, Loc loc) -> int {
    std::string v = s.substr(1);
    if (!isInteger(v)) fail(loc, "a velocity is @1..@127, not \"" + s + "\"");
    int64_t n = toInt(v);
    if (n < 1 || n > 127) fail(loc, "velocity " + v + " is outside 1..127");
    return static_cast<int>(n);
  };
  for (const Stmt& st : body) {
    expectNoBlock(st);
    const Token& k = st.toks[0];
    const std::string& w = k.text;
    bool noteStatement = w == "notes" || w == "steps" || w == "vel" || w == "accent" || w == "len" || w == "step" ||
                         w == "gate" || w == "clear" || w == "drop";
    // A channel block cannot move the mark, so its events start at tick 0.
    if (!allowNotes && (noteStatement || w == "at"))
      fail(k.loc, "\"" + w + "\" belongs in a pattern; a channel block holds only program, controller, bend and speech settings for the song start");
    if (w == "at") {
      size_t i = 1;
      mark = cursor = parsePosition(st, i, q(0));
      expectEnd(st, i);
    } else if (w == "vel" || w == "accent") {
      if (st.toks.size() != 2) fail(k.loc, "write " + w + " N (1..127)");
      int v = static_cast<int>(intToken(st.toks[1], 1, 127, "the velocity"));
      (w == "vel" ? vel : accent) = v;
    } else if (w == "len" || w == "step") {
      if (st.toks.size() != 2) fail(k.loc, "write " + w + " DURATION, for example " + w + " /8");
      Q d = parseDuration(st.toks[1].text, st.toks[1].loc);
      if (d == q(0)) fail(st.toks[1].loc, "the " + w + " must not be 0");
      (w == "len" ? len : step) = d;
    } else if (w == "gate") {
      if (st.toks.size() != 2 || st.toks[1].text.empty() || st.toks[1].text.back() != '%') fail(k.loc, "write gate N% (1..100)");
      // A copy, so the percent sign can be cut off and the rest checked as a number.
      Token t = st.toks[1];
      t.text.pop_back();
      gate = static_cast<int>(intToken(t, 1, 100, "the gate"));
    } else if (w == "notes") {
      size_t i = 1;
      if (st.toks.size() < 2) fail(k.loc, "notes needs at least one note or rest");
      while (i < st.toks.size()) {
        const Token& t = st.toks[i];
        std::vector<std::pair<int, Loc>> pitches;
        std::string suffix;
        Loc suffixLoc = t.loc;
        bool rest = false;
        if (t.kind == Tk::LBracket) {
          ++i;
          while (i < st.toks.size() && st.toks[i].kind != Tk::RBracket) {
            const Token& p = st.toks[i];
            if (p.kind != Tk::Word) fail(p.loc, "a chord holds pitches only");
            // In a chord one length holds for all the notes, so a suffix on a single pitch is
            // refused.
            if (p.text.find_first_of("/:@") != std::string::npos)
              fail(p.loc, "give the chord's length and velocity after the ], for example [C4 E4 G4]/2@90");
            pitches.push_back({resolvePitch(p.text, p.loc), p.loc});
            ++i;
          }
          if (i >= st.toks.size()) fail(t.loc, "this [ has no closing ] on its line");
          if (pitches.empty()) fail(t.loc, "an empty chord");
          ++i;
          // Only a suffix written against the ] belongs to the chord. After a blank it would be
          // read as the next note, and fail there for want of a pitch.
          if (i < st.toks.size() && st.toks[i].kind == Tk::Word && !st.toks[i].spaceBefore) {
            suffix = st.toks[i].text;
            suffixLoc = st.toks[i].loc;
            ++i;
          }
        } else if (t.kind == Tk::Word) {
          // C4/8@90 splits into the pitch C4 and the suffix /8@90. Without a suffix the whole word
          // is the pitch.
          size_t cut = t.text.find_first_of("/:@");
          std::string pitch = t.text.substr(0, cut);
          if (cut != std::string::npos) {
            suffix = t.text.substr(cut);
            suffixLoc = shifted(t.loc, cut);
          }
          if (pitch.empty()) fail(t.loc, "a pitch is missing before \"" + suffix + "\"");
          if (pitch == "r") rest = true;
          else pitches.push_back({resolvePitch(pitch, t.loc), t.loc});
          ++i;
        } else {
          fail(t.loc, "unexpected \"" + t.text + "\" in a note list");
        }
        // suffix: [DURATION][@VELOCITY]
        int v = vel;
        size_t at = suffix.find('@');
        std::string dur = suffix.substr(0, at);
        if (!dur.empty()) {
          // A length stays in force for the following notes and rests, while a velocity holds for
          // this note or chord alone.
          len = parseDuration(dur, suffixLoc);
          if (len == q(0)) fail(suffixLoc, "a note length must not be 0");
        }
        if (at != std::string::npos) {
          if (rest) fail(shifted(suffixLoc, at), "a rest has no velocity");
          v = velocityToken(suffix.substr(at), shifted(suffixLoc, at));
        }
        for (const auto& [p, loc] : pitches) c.notes.push_back(NoteItem{cursor, gated(len), len, p, v, loc});
        // Moves by the length before the gate, so a gate shortens the sound and not the rhythm: /8
        // at 50% sounds for 32 ticks and the next note still starts 64 later.
        cursor = cursor + len;
      }
    } else if (w == "steps") {
      if (st.toks.size() < 3) fail(k.loc, "write steps PITCH [@VELOCITY] [DURATION] x...x...");
      int pitch = resolvePitch(st.toks[1].text, st.toks[1].loc);
      size_t i = 2;
      int lineVel = vel;
      Q lineStep = step;
      // Velocity and step may come in either order and hold for this line only.
      while (i < st.toks.size() && (st.toks[i].text[0] == '@' || looksLikeDuration(st.toks[i].text))) {
        if (st.toks[i].text[0] == '@') lineVel = velocityToken(st.toks[i].text, st.toks[i].loc);
        else lineStep = parseDuration(st.toks[i].text, st.toks[i].loc);
        if (lineStep == q(0)) fail(st.toks[i].loc, "the step must not be 0");
        ++i;
      }
      if (i >= st.toks.size()) fail(k.loc, "the grid is missing (x for a hit, . for an empty step)");
      // Counts on across the words of the grid, so blanks and bars merely group the steps.
      int stepIndex = 0;
      // An index, because adding to the list can move its elements.
      int lastHit = -1;  // index in c.notes of the hit that '-' extends
      bool extendable = false;
      for (; i < st.toks.size(); ++i) {
        const Token& g = st.toks[i];
        if (g.kind != Tk::Word) fail(g.loc, "unexpected \"" + g.text + "\" in a step grid");
        for (size_t j = 0; j < g.text.size(); ++j) {
          char ch = g.text[j];
          Loc at = shifted(g.loc, j);
          if (ch == '|') continue;
          if (ch == '.') {
            extendable = false;
          } else if (ch == '-') {
            if (!extendable) fail(at, "a - holds the hit before it, but there is none");
            // The hit grows by one step and the gate is applied again to the whole: x-- at the
            // default step has a full length of 96 ticks.
            NoteItem& n = c.notes[lastHit];
            n.fullLength = n.fullLength + lineStep;
            n.length = gated(n.fullLength);
          } else if (ch == 'x' || ch == 'X' || (ch >= '1' && ch <= '9')) {
            // Digits spread 1..127 over nine levels, with the 4 rounding to the nearest: 1 gives
            // 14, 5 gives 71 and 9 gives 127.
            int v = ch == 'x' ? lineVel : ch == 'X' ? accent : static_cast<int>((127 * (ch - '0') + 4) / 9);
            // Counted from the mark, which stays where it is, so several steps lines after one
            // another sound together. The start is multiplied and not summed up.
            c.notes.push_back(NoteItem{mark + lineStep * q(stepIndex), gated(lineStep), lineStep, pitch, v, at});
            lastHit = static_cast<int>(c.notes.size()) - 1;
            extendable = true;
          } else {
            fail(at, std::string("unknown step character '") + ch + "' (x, X, 1..9 hits, - holds, . is empty, | is ignored)");
          }
          ++stepIndex;
        }
      }
    } else if (w == "program") {
      if (st.toks.size() != 2) fail(k.loc, "write program PATCH");
      c.events.push_back(EventItem{EvKind::Program, mark, std::nullopt, 0, programOf(st.toks[1]), 0, false, k.loc});
    } else if (w.size() == 3 && w[0] == 'c' && w[1] == 'c' && w[2] >= '1' && w[2] <= '7') {
      int controller = w[2] - '0';
      if (st.toks.size() < 2) fail(k.loc, "write " + w + " VALUE or " + w + " A -> B over LENGTH");
      int a = static_cast<int>(intToken(st.toks[1], 0, 127, "the controller value"));
      if (st.toks.size() == 2) {
        c.events.push_back(EventItem{EvKind::Controller, mark, std::nullopt, controller, a, 0, false, k.loc});
      } else {
        if (st.toks[2].text != "->" || st.toks.size() < 4) fail(st.toks[2].loc, "write " + w + " A -> B over LENGTH");
        int b = static_cast<int>(intToken(st.toks[3], 0, 127, "the controller value"));
        // Stays empty without over; pattern fills it in, while compile refuses it in a channel
        // block.
        std::optional<Q> l;
        size_t i = 4;
        if (i < st.toks.size()) {
          if (st.toks[i].text != "over") fail(st.toks[i].loc, "write over LENGTH after the ramp's values");
          ++i;
          l = parseLength(st, i, "the ramp length");
        }
        expectEnd(st, i);
        c.events.push_back(EventItem{EvKind::ControllerRamp, mark, l, controller, a, b, false, k.loc});
      }
    } else if (w == "bend") {
      if (st.toks.size() < 2) fail(k.loc, "write bend VALUE (-8192..+8191) or bend A -> B over LENGTH");
      int a = static_cast<int>(intToken(st.toks[1], -8192, 8191, "the bend", true));
      if (st.toks.size() == 2) {
        c.events.push_back(EventItem{EvKind::Bend, mark, std::nullopt, 0, a, 0, false, k.loc});
      } else {
        if (st.toks[2].text != "->" || st.toks.size() < 4) fail(st.toks[2].loc, "write bend A -> B over LENGTH");
        int b = static_cast<int>(intToken(st.toks[3], -8192, 8191, "the bend", true));
        std::optional<Q> l;
        size_t i = 4;
        if (i < st.toks.size()) {
          if (st.toks[i].text != "over") fail(st.toks[i].loc, "write over LENGTH after the bend's values");
          ++i;
          l = parseLength(st, i, "the bend length");
        }
        expectEnd(st, i);
        c.events.push_back(EventItem{EvKind::BendRamp, mark, l, 0, a, b, false, k.loc});
      }
    } else if (w == "say") {
      const Token& name = nameToken(st, 1, "text name");
      expectEnd(st, 2);
      auto it = textIndex.find(name.text);
      if (it == textIndex.end()) {
        std::vector<std::string> names;
        for (const auto& [n, v] : textIndex) names.push_back(n);
        fail(name.loc, "text \"" + name.text + "\" is not defined" + suggestion(name.text, names));
      }
      // Text numbers are below 63, so they never meet the speech steps on the same controller.
      c.events.push_back(EventItem{EvKind::Controller, mark, std::nullopt, 4, it->second.first, 0, true, k.loc});
      c.speech = true;
      c.speechLoc = k.loc;
    } else if (w == "speechstep") {
      if (st.toks.size() != 2) fail(k.loc, "write speechstep N (1..64)");
      int n = static_cast<int>(intToken(st.toks[1], 1, 64, "the speech step"));
      // A step of 1 is sent as 64 and a step of 64 as 127.
      c.events.push_back(EventItem{EvKind::Controller, mark, std::nullopt, 4, 63 + n, 0, true, k.loc});
      c.speech = true;
      c.speechLoc = k.loc;
    } else if (w == "clear") {
      size_t i = 1;
      if (i >= st.toks.size() || st.toks[i].text != "from") fail(k.loc, "write clear from POSITION [to POSITION]");
      ++i;
      Q from = parsePosition(st, i, q(0));
      std::optional<Q> to;
      if (i < st.toks.size()) {
        if (st.toks[i].text != "to") fail(st.toks[i].loc, "write clear from POSITION to POSITION");
        ++i;
        to = parsePosition(st, i, q(0));
      }
      expectEnd(st, i);
      // The range includes its start and excludes its end; without to it has no end. Only the
      // start of an item counts, so a note that begins earlier and sounds into the range is kept.
      auto inside = [&](Q x) { return from <= x && (!to || x < *to); };
      c.notes.erase(std::remove_if(c.notes.begin(), c.notes.end(), [&](const NoteItem& n) { return inside(n.start); }), c.notes.end());
      c.events.erase(std::remove_if(c.events.begin(), c.events.end(), [&](const EventItem& e) { return inside(e.start); }), c.events.end());
    } else if (w == "drop") {
      if (st.toks.size() != 2) fail(k.loc, "write drop PITCH");
      int p = resolvePitch(st.toks[1].text, st.toks[1].loc);
      // Removes what has been gathered so far, inherited notes included; later statements may add
      // the pitch again.
      c.notes.erase(std::remove_if(c.notes.begin(), c.notes.end(), [&](const NoteItem& n) { return n.note == p; }), c.notes.end());
    } else {
      fail(k.loc, "unknown pattern statement \"" + w + "\"" + suggestion(w, keywords));
    }
  }
  // Worked out again from the events that are left, as clear may have removed speech that was set
  // or inherited before.
  c.speech = std::any_of(c.events.begin(), c.events.end(), [](const EventItem& e) { return e.speech; });
  for (const auto& e : c.events)
    if (e.speech) {
      c.speechLoc = e.loc;
      break;
    }
}

// ---------------------------------------------------------------------------------------------
// Sections

bool isRepeat(const std::string& s) { return s.size() >= 2 && s[0] == 'x' && isInteger(s.substr(1)); }
// The sign is required, which keeps a transposition apart from a plain number.
bool isTranspose(const std::string& s) { return s.size() >= 2 && (s[0] == '+' || s[0] == '-') && isInteger(s, true); }
bool isVelocityScale(const std::string& s) { return s.size() >= 3 && s[0] == '@' && s.back() == '%' && isInteger(s.substr(1, s.size() - 2)); }

// Evaluates a section once and stores it. There is no test for cycles, since a section names only
// patterns.
const SectionContent& Compiler::section(const std::string& name, Loc use) {
  auto done = sections.find(name);
  if (done != sections.end()) return *done->second;
  auto it = sectionAsts.find(name);
  if (it == sectionAsts.end()) fail(use, "section \"" + name + "\" is not defined" + suggestion(name, keysOf(sectionAsts)));
  const Stmt& st = *it->second;
  auto content = std::make_unique<SectionContent>();
  size_t i = 2;
  std::optional<Q> length;
  if (i < st.toks.size()) length = parseLength(st, i, "the section length");
  expectEnd(st, i);
  // The end of the longest line, used when the section gives no length of its own.
  Q longest = q(0);
  for (const Stmt& s : st.block) {
    expectNoBlock(s);
    size_t j = 0;
    if (s.toks[0].text == "tempo") {
      if (s.toks.size() < 2) fail(s.toks[0].loc, "write tempo BPM [at POSITION]");
      uint32_t us = parseTempo(s.toks[1]);
      Q at = q(0);
      j = 2;
      if (j < s.toks.size()) {
        if (s.toks[j].text != "at") fail(s.toks[j].loc, "write tempo BPM at POSITION");
        ++j;
        at = parsePosition(s, j, q(0));
      }
      expectEnd(s, j);
      content->tempos.push_back(TempoItem{at, us, s.toks[0].loc});
      continue;
    }
    // Each line starts at the beginning of the section or at its own position, so the lines run
    // side by side, also two lines of one channel.
    Q cursor = q(0);
    if (s.toks[0].text == "at") {
      j = 1;
      cursor = parsePosition(s, j, q(0));
    }
    // The colon must be attached to the channel name.
    if (j >= s.toks.size() || s.toks[j].text.size() < 2 || s.toks[j].text.back() != ':')
      fail(j < s.toks.size() ? s.toks[j].loc : s.loc, "a section line is CHANNEL: PATTERN ... (for example bass: riff x4), or tempo");
    std::string channelName = s.toks[j].text.substr(0, s.toks[j].text.size() - 1);
    auto ch = channelByName.find(channelName);
    if (ch == channelByName.end()) {
      std::vector<std::string> names;
      for (const auto& [n, v] : channelByName) names.push_back(n);
      fail(s.toks[j].loc, "channel \"" + channelName + "\" is not declared (channel NUMBER NAME)" + suggestion(channelName, names));
    }
    ++j;
    if (j >= s.toks.size()) fail(s.toks[j - 1].loc, "the line names no pattern");
    while (j < s.toks.size()) {
      const Token& t = s.toks[j];
      if (t.kind != Tk::Word) fail(t.loc, "unexpected \"" + t.text + "\"");
      if (t.text == "rest") {
        ++j;
        cursor = cursor + parseLength(s, j, "the rest length");
        continue;
      }
      // An underscore rests for one bar, and _ x4 for four.
      bool isRest = t.text == "_";
      if (!isRest && !isName(t.text)) fail(t.loc, "expected a pattern name, rest or _, not \"" + t.text + "\"");
      ++j;
      int repeats = 1, transpose = 0, percent = 100;
      // Modifiers may stand in any order, and a repeated one replaces the earlier. They are tested
      // before names, so directly after a pattern x2 is read as a repeat and not as a pattern of
      // that name.
      while (j < s.toks.size()) {
        const Token& m = s.toks[j];
        if (isRepeat(m.text)) {
          repeats = static_cast<int>(intToken(Token{Tk::Word, m.text.substr(1), m.loc}, 1, 10000, "the repeat count"));
        } else if (isTranspose(m.text)) {
          if (isRest) fail(m.loc, "a rest cannot be transposed");
          transpose = static_cast<int>(intToken(m, -127, 127, "the transposition", true));
        } else if (isVelocityScale(m.text)) {
          if (isRest) fail(m.loc, "a rest has no velocity");
          percent = static_cast<int>(intToken(Token{Tk::Word, m.text.substr(1, m.text.size() - 2), m.loc}, 1, 1000, "the velocity scale"));
        } else {
          break;
        }
        ++j;
      }
      if (isRest) {
        cursor = cursor + barTicks() * q(repeats);
        continue;
      }
      const PatternContent& p = pattern(t.text, t.loc);
      // Checked at the placement because a pattern does not know its channel until then.
      if (p.speech && ch->second != 16)
        fail(t.loc, "pattern \"" + t.text + "\" selects speech (at " + locText(p.speechLoc) + ") but is placed on channel " +
                        std::to_string(ch->second) + "; speech is controlled on channel 16");
      // Repeats follow each other by the length of the pattern, even if its last notes sound
      // longer.
      for (int r = 0; r < repeats; ++r) {
        content->placements.push_back(Placement{ch->second - 1, cursor, &p, t.text, transpose, percent, t.loc});
        cursor = cursor + p.length;
      }
    }
    if (longest < cursor) longest = cursor;
  }
  if (length) {
    // A length shorter than the content cuts nothing: the rest sounds on into what follows. A
    // longer one leaves a pause.
    content->length = *length;
  } else {
    int64_t bars = ceilQ(longest / barTicks());
    content->length = barTicks() * q(std::max<int64_t>(bars, 1));
  }
  return *(sections[name] = std::move(content));
}

// ---------------------------------------------------------------------------------------------
// Emission

constexpr int64_t maxTick = 0x7FFFFFFF;

// The only place where times are rounded to whole ticks. As the exact absolute time is rounded,
// errors do not add up: notes of /12 fall on 0, 43, 85 and 128.
uint32_t tickAt(Q x, Loc loc) {
  int64_t t = roundQ(x);
  if (t < 0 || t > maxTick) fail(loc, "an event falls outside the song's time range");
  return static_cast<uint32_t>(t);
}

// Calls put for the start and then only where the rounded value changes. 0 to 2 over 4 ticks gives
// 0 at tick 0, 1 at tick 1 and 2 at tick 3. Both end values are reached. A ramp without any extent
// puts just its final value.
template <typename Put>
void expandRamp(uint32_t start, uint32_t end, int a, int b, Put put) {
  if (end <= start) {
    put(start, b);
    return;
  }
  int64_t n = end - start;
  // No ramp value can equal this, so the first one is always put.
  int last = INT32_MIN;
  for (int64_t t = 0; t <= n; ++t) {
    // Rounds a + (b - a) * t / n to the nearest integer, halves up, in whole numbers. floorDiv is
    // needed since bends can be negative.
    int v = static_cast<int>(floorDiv(__int128(2) * (a * n + (b - a) * t) + n, __int128(2) * n));
    if (v != last) {
      put(static_cast<uint32_t>(start + t), v);
      last = v;
    }
  }
}

// Copies one placed pattern into the event lists of its channel, with at as the start of the
// section in the song. Events are appended in the order of the pattern and not of time; compile
// sorts them once everything has been emitted.
void Compiler::emit(SongData& song, const Placement& p, Q at) {
  ChannelEvents& ch = song.channels[p.channel];
  Q base = at + p.offset;
  for (const NoteItem& n : p.pattern->notes) {
    int note = n.note + p.transpose;
    if (note < 0 || note > 127)
      fail(p.loc, "pattern \"" + p.patternName + "\" transposed by " + (p.transpose > 0 ? "+" : "") + std::to_string(p.transpose) +
                      " puts the note " + pitchName(n.note) + " (at " + locText(n.loc) + ") out of the note range");
    // The lower limit matters: a velocity scaled down to 0 would be read as a note-off.
    int vel = static_cast<int>(std::clamp<int64_t>(roundQ(q(n.velocity * p.velocityPercent, 100)), 1, 127));
    uint32_t on = tickAt(base + n.start, p.loc);
    // Rounded from the exact end and not from the rounded start, so a note that touches the next
    // one ends on the tick where that one begins.
    uint32_t off = tickAt(base + n.start + n.length, p.loc);
    // Offs sort before ons on the same tick, so a note without extent would be ended before it
    // starts.
    if (off <= on) off = on + 1;
    ch.notes.push_back(NoteEvent{on, static_cast<uint8_t>(note), static_cast<uint8_t>(vel)});
    ch.notes.push_back(NoteEvent{off, static_cast<uint8_t>(note), 0});
  }
  for (const EventItem& e : p.pattern->events) {
    uint32_t t = tickAt(base + e.start, p.loc);
    switch (e.kind) {
      case EvKind::Program: ch.programs.push_back(ValueEvent{t, static_cast<uint8_t>(e.a)}); break;
      case EvKind::Controller: ch.controllers[e.controller - 1].push_back(ValueEvent{t, static_cast<uint8_t>(e.a)}); break;
      case EvKind::Bend: {
        // -8192..8191 becomes 0..16383, split into the low and the high 7 bits. No bend gives
        // 8192, stored as 0 and 64.
        int v = e.a + 8192;
        ch.bends.push_back(BendEvent{t, static_cast<uint8_t>(v & 127), static_cast<uint8_t>(v >> 7)});
        break;
      }
      case EvKind::ControllerRamp:
      case EvKind::BendRamp: {
        // The length is set by now: pattern has filled in the open ramps, and compile has refused
        // them in channel blocks.
        uint32_t end = tickAt(base + e.start + *e.length, p.loc);
        if (e.kind == EvKind::ControllerRamp) {
          expandRamp(t, end, e.a, e.b, [&](uint32_t tick, int v) { ch.controllers[e.controller - 1].push_back(ValueEvent{tick, static_cast<uint8_t>(v)}); });
        } else {
          expandRamp(t, end, e.a, e.b, [&](uint32_t tick, int v) {
            int u = v + 8192;
            ch.bends.push_back(BendEvent{tick, static_cast<uint8_t>(u & 127), static_cast<uint8_t>(u >> 7)});
          });
        }
        break;
      }
    }
  }
}

// Evaluates the definitions, emits the channel blocks and then the arrangement, sorts the events
// and writes the image. The order of emission matters, because among events of one kind on the
// same tick the later written stays behind the earlier.
void Compiler::compile() {
  SongData song;
  // Must match the 512 ticks per whole note that the parser counts with.
  song.timeDivision = 128;

  // patches, in definition order
  std::vector<PatchDef> defs;
  // The place in defs is the program number, so unused patches are kept as well.
  for (const PatchAst& p : patches) defs.push_back(finishPatch(buildPatch(p.name, p.loc)));
  // every pattern and section is checked, also those that are never played
  for (const auto& [name, st] : patternAsts) pattern(name, st->toks[1].loc);
  for (const auto& [name, st] : sectionAsts) section(name, st->toks[1].loc);

  std::vector<TempoItem> tempos;
  for (const auto& [st, top] : topTempos) {
    (void)top;
    if (st->toks.size() < 2) fail(st->toks[0].loc, "write tempo BPM [at POSITION]");
    uint32_t us = parseTempo(st->toks[1]);
    size_t j = 2;
    Q at = q(0);
    if (j < st->toks.size()) {
      if (st->toks[j].text != "at") fail(st->toks[j].loc, "write tempo BPM at POSITION");
      ++j;
      at = parsePosition(*st, j, q(0));
    }
    expectEnd(*st, j);
    tempos.push_back(TempoItem{at, us, st->toks[0].loc});
  }

  // channel blocks: events at the song start
  for (const auto& [number, ch] : channels) {
    // A channel may be declared without a block, just to give it a name.
    if (!ch.stmt->hasBlock) continue;
    auto content = std::make_unique<PatternContent>();
    runPatternBody(ch.stmt->block, *content, false);
    content->length = q(0);
    // There is no pattern end here for such a ramp to run to.
    for (auto& e : content->events)
      if (!e.length && (e.kind == EvKind::ControllerRamp || e.kind == EvKind::BendRamp)) fail(e.loc, "a ramp in a channel block needs its length (over LENGTH)");
    if (content->speech && number != 16)
      fail(content->speechLoc, "speech is controlled on channel 16, not on channel " + std::to_string(number));
    Placement p{number - 1, q(0), content.get(), ch.name, 0, 100, ch.loc};
    // Emitted before the arrangement, so that a section setting the same controller at tick 0
    // comes after the channel's own value. emit copies what it needs, so the content may go at the
    // end of this turn.
    emit(song, p, q(0));
  }

  // Index 0 is the main file, and the error points at its start.
  if (arranges.empty()) fail(Loc{0, 1, 1}, "the song has no arrange statement (arrange SECTION ...)");
  Q position = q(0);
  for (const Stmt* st : arranges) {
    size_t j = 1;
    while (j < st->toks.size()) {
      const Token& t = st->toks[j];
      if (!isName(t.text)) fail(t.loc, "expected a section name, not \"" + t.text + "\"");
      const SectionContent& s = section(t.text, t.loc);
      ++j;
      int repeats = 1;
      if (j < st->toks.size() && isRepeat(st->toks[j].text)) {
        repeats = static_cast<int>(intToken(Token{Tk::Word, st->toks[j].text.substr(1), st->toks[j].loc}, 1, 10000, "the repeat count"));
        ++j;
      }
      for (int r = 0; r < repeats; ++r) {
        // The whole section is emitted again for each repeat, and the position moves on by its
        // length.
        for (const Placement& p : s.placements) emit(song, p, position);
        for (const TempoItem& tempo : s.tempos) tempos.push_back(TempoItem{position + tempo.at, tempo.microseconds, tempo.loc});
        position = position + s.length;
      }
    }
  }

  // tempo entries: one per tick (the last written wins), always one at tick 0
  std::map<uint32_t, uint32_t> tempoAt;
  // The tempos at the top level come first in the list, so one from a section replaces them on the
  // same tick. Rounding comes first: two tempos that fall on one tick count as the same place.
  for (const TempoItem& t : tempos) tempoAt[tickAt(t.at, t.loc)] = t.microseconds;
  // 500000 microseconds per quarter are 120 BPM.
  if (!tempoAt.count(0)) tempoAt[0] = 500000;
  for (const auto& [tick, us] : tempoAt)
    song.tempos.push_back(TempoEvent{tick, us, static_cast<uint8_t>(meterNumerator), static_cast<uint8_t>(meterDenominator), 8});

  // notes of one tick: offs first, then by note number (ties keep their order)
  for (int c = 0; c < 16; ++c) {
    ChannelEvents& ch = song.channels[c];
    std::stable_sort(ch.notes.begin(), ch.notes.end(), [](const NoteEvent& a, const NoteEvent& b) {
      if (a.tick != b.tick) return a.tick < b.tick;
      bool aOn = a.velocity != 0, bOn = b.velocity != 0;
      // Lets a repeated pitch end its old note before the new one starts on the same tick.
      if (aOn != bOn) return !aOn;
      return a.note < b.note;
    });
    // Together with the stable sort this keeps the order of writing within a tick.
    auto byTick = [](const auto& a, const auto& b) { return a.tick < b.tick; };
    std::stable_sort(ch.programs.begin(), ch.programs.end(), byTick);
    std::stable_sort(ch.bends.begin(), ch.bends.end(), byTick);
    for (auto& track : ch.controllers) std::stable_sort(track.begin(), track.end(), byTick);
    if (ch.notes.empty()) ch = ChannelEvents{};  // the image carries a channel only through its notes
  }

  // globals
  song.globals.assign(22, 0);
  // Every known parameter gets its default first, so a globals block needs to name only what
  // differs. A parameter named twice keeps the last value.
  for (const auto& g : globalParameters()) song.globals[g.index] = g.defaultValue;
  if (globalsStmt != nullptr) {
    for (const Stmt& s : globalsStmt->block) {
      expectNoBlock(s);
      const ParameterInfo* p = findParameter(globalParameters(), s.toks[0].text);
      if (p == nullptr) fail(s.toks[0].loc, "unknown global parameter \"" + s.toks[0].text + "\"" + suggestion(s.toks[0].text, parameterNames(globalParameters())));
      if (s.toks.size() < 2) fail(s.toks[0].loc, std::string(p->name) + " needs a value");
      song.globals[p->index] = parameterValue(*p, s.toks[1]);
      expectEnd(s, 2);
    }
  }
  song.patchMap = writePatchMap(defs);
  song.texts = texts;

  std::string message;
  if (!writeSongImage(song, image, &message)) fail(Loc{0, 1, 1}, message);
  SongIndex index{};
  ReadError readError;
  // Reads the finished image back, so a disagreement between writer and reader shows up here as an
  // error and not when the song is played.
  if (!readSongImage(image.data(), image.size(), index, &readError))
    fail(Loc{0, 1, 1}, "internal error: the written image is rejected by the reader: " + readError.message);
}

// Returns false with error set when the source is at fault. Only CompileError is caught; other
// exceptions pass through to the caller. With patchesOnly it stops after collecting.
bool Compiler::run(const std::string& path, const std::string* text, bool patchesOnly) {
  try {
    readFileInto(path, text, Loc{});
    if (!patchesOnly) compile();
    return true;
  } catch (const CompileError& e) {
    std::string where = locText(e.loc);
    // Errors without a place are reported against the main path.
    if (where.empty() && e.loc.file < 0) where = path;
    error = where + ": " + e.message;
    return false;
  }
}

}  // namespace

// On failure image keeps its old content, on success error does.
bool compileSongFile(const std::string& path, std::vector<uint8_t>& image, std::string& error) {
  Compiler c;
  if (!c.run(path, nullptr, false)) {
    error = c.error;
    return false;
  }
  image = std::move(c.image);
  return true;
}

// path is not read: it names the source in messages and gives the directory for its includes.
bool compileSongText(const std::string& text, const std::string& path, std::vector<uint8_t>& image, std::string& error) {
  Compiler c;
  if (!c.run(path, &text, false)) {
    error = c.error;
    return false;
  }
  image = std::move(c.image);
  return true;
}

// Stops after the definitions are collected, so the file needs no arrange statement and errors
// inside patch bodies are not noticed here.
bool listPatchNames(const std::string& path, std::vector<std::string>& names, std::string& error) {
  Compiler c;
  if (!c.run(path, nullptr, true)) {
    error = c.error;
    return false;
  }
  names = c.patchNames();
  return true;
}

}  // namespace kalidor
