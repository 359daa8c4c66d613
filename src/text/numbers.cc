#include "text/numbers.h"

namespace {

constexpr int64_t INT32_MAX_VALUE = 2147483647;

}  // namespace

int32_t LeadingNumber(const char* text) {
  int64_t value = 0;
  for (const char* p = text; *p >= '0' && *p <= '9'; ++p) {
    value = value * 10 + (*p - '0');
    // Clamped at each digit, so the next step reaches at most 21474836479 and no run, however
    // long, overflows 64 bits.
    if (value > INT32_MAX_VALUE) value = INT32_MAX_VALUE;
  }
  return static_cast<int32_t>(value);
}

int64_t SignedLeadingNumber(const char* text, std::string_view blanks) {
  const char* p = text;
  while (*p != '\0' && blanks.find(*p) != std::string_view::npos) ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  int64_t value = LeadingNumber(p);
  return negative ? -value : value;
}

bool WholeNumber(std::string_view text, int64_t* value) {
  // Eighteen nines are below the signed 64-bit limit, so the loop needs no overflow check.
  if (text.empty() || text.size() > 18) return false;
  int64_t result = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    result = result * 10 + (c - '0');
  }
  *value = result;
  return true;
}
