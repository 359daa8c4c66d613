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

struct Form {
  Bucket lines;
  long heldBack = 0;
  Tick since = 0;  // the first line held back since the last summary
};

// Forms are the formats of the program's own messages: a few dozen at most.
std::unordered_map<const char*, Form> forms;
Bucket total;
long heldBackInAll = 0;
long formsHolding = 0;

}  // namespace

bool AdmitLine(const char* form, size_t bytes, Tick now) {
  Form& f = forms[form];
  // A line held back by the total still counts against its form: a form
  // must not save up while others flood.
  bool admitted = Take(f.lines, 1, FORM_RATE, FORM_BURST, now) &&
                  Take(total, static_cast<int64_t>(bytes), TOTAL_BYTES_RATE, TOTAL_BYTES_RATE, now);
  if (admitted) return true;
  if (f.heldBack++ == 0) {
    f.since = now;
    ++formsHolding;
  }
  ++heldBackInAll;
  return false;
}

std::string TakeDueSummaries(Tick now) {
  std::string due;
  if (formsHolding == 0) return due;
  for (auto& [form, f] : forms) {
    if (f.heldBack == 0 || now - f.since < SUMMARY_INTERVAL_MS) continue;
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
  total = Bucket{};
  heldBackInAll = 0;
  formsHolding = 0;
}
