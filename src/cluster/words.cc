/*
 * Turns a moderation word into its two stored forms, a tab-separated hash value and a flat list of
 * keys and values for the stream, and back again. Each decoder splits its raw form into the Word
 * it is handed and ends in the same Valid, so both forms are held to the same rules. A decoder
 * that returns false may already have written some fields, so that Word is not to be used.
 */
#include "cluster/words.h"

#include <algorithm>

#include "cluster/records.h"
#include "registry/ban_pattern.h"
#include "text/glob.h"
#include "text/numbers.h"
#include "text/printable.h"

namespace words {

namespace {

const char* KindText(Kind kind) {
  switch (kind) {
    case Kind::kAddress:
      return "address";
    case Kind::kName:
      return "name";
    case Kind::kRemove:
      return "remove";
  }
  return "address";
}

const char* WhatText(const Word& word) {
  if (word.kind == Kind::kRemove) return "remove";
  return word.lifted ? "unban" : "ban";
}

bool Printable(const std::string& text, size_t longest) { return text.size() <= longest && IsPrintable(text); }

// A master's name that goes into the log, `bans`, `why` and kalvorn.bans
// as it is: plain ASCII only.
bool ValidOrigin(const std::string& origin) { return records::ValidNode(origin) && IsPrintableAscii(origin); }

// Compares against KindText, so the spellings read are the ones written; `*kind` stays as it was
// when none matches.
bool ParseKind(const std::string& text, Kind* kind) {
  for (Kind k : {Kind::kAddress, Kind::kName, Kind::kRemove}) {
    if (text == KindText(k)) {
      *kind = k;
      return true;
    }
  }
  return false;
}

// The subject as its kind has it, and the rest of the word in range.
bool Valid(const std::string& what, Word* word) {
  if (word->kind == Kind::kRemove ? what != "remove" : what != "ban" && what != "unban") return false;
  word->lifted = what == "unban";
  std::string canonical;
  ServerAddress address;
  bool subject = false;
  switch (word->kind) {
    case Kind::kAddress:
      // Key uses the subject as it stands, so a second spelling of one pattern would make a second
      // key for it; only the canonical one is let through.
      subject = CanonicalPattern(word->subject, &canonical) && canonical == word->subject;
      break;
    case Kind::kName:
      subject = IsNameGlob(word->subject);
      break;
    case Kind::kRemove:
      subject =
          records::ParseAddressPort(word->subject, &address) && records::AddressPortText(address) == word->subject;
      break;
  }
  // The bounds are in seconds and the word in milliseconds, hence the factor; both ends are
  // allowed.
  if (!subject || word->ms < records::EARLIEST * 1000 || word->ms > records::LATEST * 1000 ||
      !ValidOrigin(word->origin) || !Printable(word->reason, REASON_BYTES)) {
    return false;
  }
  // Given as UTF-8 or Latin-1 on its master, it is shown here as plain
  // ASCII: another master's bytes never reach a terminal to act on it.
  word->reason = PrintableAscii(word->reason, REASON_BYTES);
  return true;
}

}  // namespace

std::string Key(const Word& word) { return std::string(KindText(word.kind)) + " " + word.subject; }

std::string HashValue(const Word& word) {
  return std::string(WhatText(word)) + "\t" + std::to_string(word.ms) + "\t" + word.origin + "\t" + word.reason;
}

// "k" has to stay first: IsWord looks at the first element alone, though DecodeStream takes the
// pairs in whatever order they come.
std::vector<std::string> StreamFields(const Word& word) {
  return {"k", KindText(word.kind),     "p", word.subject, "w", WhatText(word),
          "t", std::to_string(word.ms), "o", word.origin,  "r", word.reason};
}

bool IsWord(const resp::Reply& fields) {
  return fields.type == resp::Reply::kArray && !fields.elements.empty() &&
         fields.elements[0].type == resp::Reply::kString && fields.elements[0].text == "k";
}

bool DecodeHash(const std::string& field, const std::string& value, Word* word) {
  // The first space ends the kind, so a glob may hold spaces: "name big bad*" gives the subject
  // "big bad*".
  size_t space = field.find(' ');
  if (space == std::string::npos || !ParseKind(field.substr(0, space), &word->kind)) return false;
  word->subject = field.substr(space + 1);
  // WHAT, MS, ORIGIN, REASON: no field of a valid word holds a tab.
  std::vector<std::string> parts;
  for (size_t from = 0; parts.size() < 4;) {
    // The fourth part takes all that is left. A value that ends at its third tab still has four
    // parts, the reason empty; a value with one tab has two and is refused below.
    size_t tab = parts.size() < 3 ? value.find('\t', from) : std::string::npos;
    parts.push_back(value.substr(from, tab == std::string::npos ? std::string::npos : tab - from));
    if (tab == std::string::npos) break;
    from = tab + 1;
  }
  if (parts.size() != 4 || !WholeNumber(parts[1], &word->ms)) return false;
  word->origin = parts[2];
  word->reason = parts[3];
  return Valid(parts[0], word);
}

bool DecodeStream(const resp::Reply& fields, Word* word) {
  if (fields.type != resp::Reply::kArray || fields.elements.size() != 12) return false;
  std::string kind, what, ms;
  // A key outside the six is ignored and a repeated one takes its later value; a missing "k" or
  // "w" leaves an empty string that ParseKind or Valid refuses.
  for (size_t f = 0; f + 1 < fields.elements.size(); f += 2) {
    const resp::Reply& key = fields.elements[f];
    const resp::Reply& value = fields.elements[f + 1];
    if (key.type != resp::Reply::kString || value.type != resp::Reply::kString) return false;
    if (key.text == "k") kind = value.text;
    if (key.text == "p") word->subject = value.text;
    if (key.text == "w") what = value.text;
    if (key.text == "t") ms = value.text;
    if (key.text == "o") word->origin = value.text;
    if (key.text == "r") word->reason = value.text;
  }
  return ParseKind(kind, &word->kind) && WholeNumber(ms, &word->ms) && Valid(what, word);
}

// Strict, so a word met again, in the hash and then in the stream, does not replace itself. At one
// millisecond "beta" beats "alpha", whichever is read first.
bool Newer(const Word& a, const Word& b) {
  if (a.ms != b.ms) return a.ms > b.ms;
  if (a.origin != b.origin) return a.origin > b.origin;
  return a.lifted && !b.lifted;
}

}  // namespace words
