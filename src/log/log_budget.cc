#include "log/log_budget.h"

#include <cstring>
#include <unordered_map>

namespace {

using platform::Tick;

struct Bucket {
  int64_t scaled = 0;  // tokens times 1000
  Tick refilled = 0;
  bool started = false;
};

// Refills at `rate` a second up to `burst`, then takes `amount` if there.
bool Take(Bucket& bucket, int64_t amount, int64_t rate, int64_t burst, Tick now) {
  if (!bucket.started) {
    bucket = Bucket{burst * 1000, now, true};
  } else {
    Tick elapsed = now - bucket.refilled;
    if (elapsed > 1000000) elapsed = 1000000;
    bucket.refilled = now;
    bucket.scaled = std::min(burst * 1000, bucket.scaled + static_cast<int64_t>(elapsed) * rate);
  }
  if (bucket.scaled < amount * 1000) return false;
  bucket.scaled -= amount * 1000;
  return true;
}

// RARE_LINES_A_MINUTE in any minute: a bucket counted in sixtieths of a
// line, so that it refills by the millisecond without losing a fraction.
bool TakeRare(Bucket& bucket, Tick now) {
  constexpr int64_t UNIT = 60000;  // one line
  if (!bucket.started) {
    bucket = Bucket{RARE_LINES_A_MINUTE * UNIT, now, true};
  } else {
    Tick elapsed = now - bucket.refilled;
    if (elapsed > UNIT) elapsed = UNIT;
    bucket.refilled = now;
    bucket.scaled =
        std::min(RARE_LINES_A_MINUTE * UNIT, bucket.scaled + static_cast<int64_t>(elapsed) * RARE_LINES_A_MINUTE);
  }
  if (bucket.scaled < UNIT) return false;
  bucket.scaled -= UNIT;
  return true;
}

struct Form {
  Bucket lines;
  Bucket rare;
  long heldBack = 0;
  Tick since = 0;  // the first line held back since the last summary
};

// Forms are the formats of the program's own messages: a few dozen at most.
std::unordered_map<const char*, Form> forms;

// The bytes admitted in each of the last WINDOW_SLOTS slots of 10 ms: the
// sum never passes TOTAL_BYTES_A_SECOND, so no second of the file does.
class Window {
 public:
  // Admits `bytes` when the window then holds no more than `limit`.
  bool Take(int64_t bytes, Tick now, int64_t limit) {
    // Slots are counted from the ticks that pass, which wrap; a slot number
    // of its own never does.
    if (started_) elapsedMs_ += now - last_;
    last_ = now;
    uint64_t slot = elapsedMs_ / SLOT_MS;
    if (!started_ || slot - current_ >= WINDOW_SLOTS) {
      Clear(slot);
    } else {
      for (; current_ != slot; ++current_) {
        int64_t& leaving = bytes_[(current_ + 1) % WINDOW_SLOTS];
        sum_ -= leaving;
        leaving = 0;
      }
    }
    if (sum_ + bytes > limit) return false;
    bytes_[slot % WINDOW_SLOTS] += bytes;
    sum_ += bytes;
    return true;
  }
  void Clear(uint64_t slot) {
    for (int64_t& b : bytes_) b = 0;
    sum_ = 0;
    current_ = slot;
    started_ = true;
  }
  void Reset() { started_ = false; }

 private:
  static constexpr uint64_t SLOT_MS = 1000 / WINDOW_SLOTS;
  int64_t bytes_[WINDOW_SLOTS] = {};
  int64_t sum_ = 0;
  uint64_t current_ = 0;
  uint64_t elapsedMs_ = 0;
  Tick last_ = 0;
  bool started_ = false;
};

Window total;
long heldBackInAll = 0;
long formsHolding = 0;
// The earliest moment a summary can be due: until then nothing is looked
// at, so that a flood does not walk the forms once a line.
Tick nextDue = 0;

bool Before(Tick a, Tick b) { return static_cast<int32_t>(a - b) < 0; }

}  // namespace

namespace {

bool HoldBack(Form& f, Tick now) {
  if (f.heldBack++ == 0) {
    f.since = now;
    if (formsHolding++ == 0 || Before(now + SUMMARY_INTERVAL_MS, nextDue)) nextDue = now + SUMMARY_INTERVAL_MS;
  }
  ++heldBackInAll;
  return false;
}

}  // namespace

bool AdmitForm(const char* form, Tick now) {
  Form& f = forms[form];
  // A line held back by the total still counts against its form: a form
  // must not save up while others flood.
  return Take(f.lines, 1, FORM_RATE, FORM_BURST, now) || HoldBack(f, now);
}

bool AdmitBytes(const char* form, size_t bytes, Tick now) {
  Form& f = forms[form];
  // A form's first lines in a minute may use the room common lines leave.
  int64_t limit = TakeRare(f.rare, now) ? TOTAL_BYTES_A_SECOND : COMMON_BYTES_A_SECOND;
  return total.Take(static_cast<int64_t>(bytes), now, limit) || HoldBack(f, now);
}

bool AdmitLine(const char* form, size_t bytes, Tick now) {
  return AdmitForm(form, now) && AdmitBytes(form, bytes, now);
}

bool SummariesDue(Tick now) { return formsHolding != 0 && !Before(now, nextDue); }

bool NextSummaryAt(Tick* at) {
  if (formsHolding == 0) return false;
  *at = nextDue;
  return true;
}

std::string TakeDueSummaries(Tick now) {
  std::string due;
  if (!SummariesDue(now)) return due;
  bool first = true;
  for (auto& [form, f] : forms) {
    if (f.heldBack == 0) continue;
    Tick at = f.since + SUMMARY_INTERVAL_MS;
    if (Before(now, at)) {
      // Still holding: the next summary due among those left.
      if (first || Before(at, nextDue)) nextDue = at;
      first = false;
      continue;
    }
    const char* variable = std::strchr(form, '%');
    size_t length = variable == nullptr ? std::strlen(form) : static_cast<size_t>(variable - form);
    due += "Suppressed " + std::to_string(f.heldBack) + " lines like: " + std::string(form, length) + "\n";
    f.heldBack = 0;
    --formsHolding;
  }
  return due;
}

long LinesHeldBack() { return heldBackInAll; }

void ResetLogBudgetsForTesting() {
  forms.clear();
  total.Reset();
  heldBackInAll = 0;
  formsHolding = 0;
  nextDue = 0;
}
