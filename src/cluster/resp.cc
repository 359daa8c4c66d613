#include "cluster/resp.h"

#include <charconv>

namespace resp {

namespace {

// A whole number as the protocol writes one; false for anything else.
bool ParseInteger(const char* first, const char* last, int64_t* value) {
  if (first == last || last - first > 20) return false;
  auto [end, error] = std::from_chars(first, last, *value);
  return error == std::errc() && end == last;
}

// Builds the reply that starts at `at` of a frame Reader already checked;
// a string longer than `keep` is marked, not copied.
size_t Build(const std::string& frame, size_t at, size_t keep, Reply* reply) {
  size_t eol = frame.find("\r\n", at);
  const char* line = frame.data() + at + 1;
  const char* end = frame.data() + eol;
  int64_t number = 0;
  switch (frame[at]) {
    case '+':
    case '-':
      reply->type = frame[at] == '+' ? Reply::kStatus : Reply::kError;
      reply->text.assign(line, end);
      return eol + 2;
    case ':':
      reply->type = Reply::kInteger;
      ParseInteger(line, end, &reply->integer);
      return eol + 2;
    case '$':
      ParseInteger(line, end, &number);
      if (number < 0) return reply->type = Reply::kNil, eol + 2;
      reply->type = static_cast<size_t>(number) > keep ? Reply::kOversized : Reply::kString;
      if (reply->type == Reply::kString) reply->text.assign(frame, eol + 2, static_cast<size_t>(number));
      return eol + 2 + static_cast<size_t>(number) + 2;
    default:
      break;
  }
  ParseInteger(line, end, &number);
  if (number < 0) return reply->type = Reply::kNil, eol + 2;
  reply->type = Reply::kArray;
  reply->elements.resize(static_cast<size_t>(number));
  size_t next = eol + 2;
  for (Reply& element : reply->elements) next = Build(frame, next, keep, &element);
  return next;
}

}  // namespace

void Reader::Feed(const char* data, size_t size) {
  if (begin_ > 0 && begin_ >= buffer_.size() / 2) {
    buffer_.erase(0, begin_);
    pos_ -= begin_;
    begin_ = 0;
  }
  buffer_.append(data, size);
}

void Reader::Reset() {
  buffer_.clear();
  begin_ = pos_ = elements_ = 0;
  open_.clear();
  failed_ = false;
}

// One item further when it is all in: kComplete when an item was taken.
Scan Reader::Step() {
  size_t eol = buffer_.find("\r\n", pos_);
  if (eol == std::string::npos) {
    return buffer_.size() - pos_ > bounds_.stringBytes + 2 ? Scan::kTooLarge : Scan::kIncomplete;
  }
  if (eol - pos_ > bounds_.stringBytes + 1) return Scan::kTooLarge;
  const char* line = buffer_.data() + pos_ + 1;
  const char* end = buffer_.data() + eol;
  int64_t number = 0;
  char type = eol > pos_ ? buffer_[pos_] : '\0';
  size_t next = eol + 2;
  if (type == ':' || type == '$' || type == '*') {
    if (!ParseInteger(line, end, &number) || (type != ':' && number < -1)) return Scan::kMalformed;
  } else if (type != '+' && type != '-') {
    return Scan::kMalformed;
  }
  if (type == '$' && number >= 0) {
    // A string past its bound is passed over when the reply still fits:
    // the whole reply's bound is what limits what is held.
    if (static_cast<uint64_t>(number) > bounds_.bytes) return Scan::kTooLarge;
    next += static_cast<size_t>(number) + 2;
    if (next - begin_ > bounds_.bytes) return Scan::kTooLarge;
    if (buffer_.size() < next) return Scan::kIncomplete;
    if (buffer_.compare(next - 2, 2, "\r\n") != 0) return Scan::kMalformed;
  }
  if (next - begin_ > bounds_.bytes) return Scan::kTooLarge;
  if (type == '*' && number > 0) {
    elements_ += static_cast<size_t>(number);
    if (elements_ > bounds_.elements || open_.size() + 1 > bounds_.depth) return Scan::kTooLarge;
    open_.push_back(number);
    pos_ = next;
    return Scan::kIncomplete;  // an array is taken with its last element
  }
  pos_ = next;
  return Scan::kComplete;
}

// Closes the arrays an item completes; true when the reply is whole.
bool Reader::ItemDone() {
  while (!open_.empty()) {
    if (--open_.back() > 0) return false;
    open_.pop_back();
  }
  return true;
}

Scan Reader::Next(Reply* reply) {
  if (failed_) return Scan::kMalformed;
  while (pos_ < buffer_.size()) {
    size_t before = pos_;
    Scan step = Step();
    if (step == Scan::kMalformed || step == Scan::kTooLarge) {
      failed_ = true;
      return step;
    }
    if (step == Scan::kIncomplete) {
      if (pos_ != before) continue;  // an array opened
      return Scan::kIncomplete;
    }
    if (!ItemDone()) continue;
    *reply = Reply{};
    Build(buffer_, begin_, bounds_.stringBytes, reply);
    begin_ = pos_;
    elements_ = 0;
    return Scan::kComplete;
  }
  return Scan::kIncomplete;
}

std::string Encode(const std::vector<std::string>& args) {
  std::string out;
  out.append(1, '*').append(std::to_string(args.size())).append("\r\n");
  for (const std::string& arg : args) {
    out.append(1, '$').append(std::to_string(arg.size())).append("\r\n");
    out.append(arg).append("\r\n");
  }
  return out;
}

}  // namespace resp
