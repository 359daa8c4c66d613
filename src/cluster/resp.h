// The Redis protocol as the cluster's link speaks it: commands out, replies
// in. Every reply is bounded before any of it is kept, so that no store, a
// hostile one included, can make the master grow or stall: a reply past a
// bound is refused whole and the connection is given up. The one exception
// is a string past its bound within a reply that keeps the others: its
// bytes are passed over and it comes as kOversized, which no reader takes
// for text, so one oversized field written into the store costs its entry,
// not the link.
//
// Pure: no system calls, no globals. Fuzzed by fuzz/store_fuzz.cc.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace resp {

struct Reply {
  // kOversized: a string past Bounds::stringBytes, its bytes not kept.
  enum Type : uint8_t { kStatus, kError, kInteger, kString, kNil, kArray, kOversized };
  Type type = kNil;
  std::string text;  // status, error and string
  int64_t integer = 0;
  std::vector<Reply> elements;

  bool IsArray(size_t size) const { return type == kArray && elements.size() == size; }
  bool IsText() const { return type == kString || type == kStatus; }
};

// What one reply may hold. The largest legitimate reply is a stream read
// of 1,000 entries: about 12,000 elements and 300 KB (docs/cluster.md).
struct Bounds {
  size_t bytes = 1 << 20;     // the whole reply, as sent
  size_t elements = 32768;    // every element of every array
  size_t depth = 6;           // arrays within arrays
  size_t stringBytes = 4096;  // one string kept, status or error
};

enum class Scan { kIncomplete, kComplete, kMalformed, kTooLarge };

// Takes bytes as they come and hands out whole replies. What it holds is
// at most one reply's bound beyond what was fed last.
class Reader {
 public:
  explicit Reader(Bounds bounds = Bounds{}) : bounds_(bounds) {}
  void Feed(const char* data, size_t size);
  // The next whole reply, when one is in; kMalformed and kTooLarge are for
  // good: what follows cannot be framed. A string past its bound within a
  // reply that keeps the other bounds comes as kOversized.
  Scan Next(Reply* reply);
  size_t Buffered() const { return buffer_.size() - begin_; }
  void Reset();

 private:
  Scan Step();
  bool ItemDone();

  Bounds bounds_;
  std::string buffer_;
  size_t begin_ = 0;  // where the reply in progress starts
  size_t pos_ = 0;    // scanned this far: whole items only
  size_t elements_ = 0;
  std::vector<int64_t> open_;  // elements still due in each open array
  bool failed_ = false;
};

// A command as the protocol frames it.
std::string Encode(const std::vector<std::string>& args);

}  // namespace resp
