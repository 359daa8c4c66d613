// The other masters' health, from their beats in the store. Each master
// stamps its name in the `nodes` sorted set once a second; this table keeps,
// for each other master, when its stamp last moved on this master's clock
// (so that the masters' clocks need not agree) and what that makes it:
//
//   live    it beat within the last 3 beats
//   silent  3 beats or more missed
//   gone    no beat for TIMEOUT: its servers are gone everywhere by now
//   left    it said, quitting, that it left
//
// Every change of state is handed to the caller once, to be said.
//
// Pure: no system calls, no globals; the ticks come from the caller.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

enum class MasterState : uint8_t { kLive, kSilent, kGone, kLeft };
const char* MasterStateText(MasterState state);

struct MasterSeen {
  std::string name;
  MasterState state = MasterState::kLive;
  int64_t beat = 0;       // its last stamp, epoch seconds, as the store holds it
  uint32_t beatSeen = 0;  // when that stamp was first seen here, in ticks (ms)
  int64_t left = 0;       // the epoch second it said it left; 0: it did not
  bool said = false;      // its first state has been said
};

// A change of state to be said: "joined", "silent", "gone", "left", "back".
struct MasterChange {
  std::string name;
  const char* what;
};

class MasterHealth {
 public:
  static constexpr size_t MAX_MASTERS = 1024;
  static constexpr uint32_t BEAT_MS = 1000;
  static constexpr uint32_t SILENT_MS = 3 * BEAT_MS + BEAT_MS / 2;

  // A stamp read from `nodes`: `beat` is its epoch second, `wallNow` this
  // master's. A stamp not seen before is dated by the clocks' difference.
  void Beat(const std::string& name, int64_t beat, uint32_t now, int64_t wallNow);
  // A master that said, at epoch second `when`, that it left.
  void Left(const std::string& name, int64_t when);
  // The store is back after being away: that time is no master's silence.
  // Each master live when it went gets a fresh window to beat on it; one
  // already silent goes on being judged by its last beat.
  void Excuse(uint32_t now);
  // Judges every master by now; the changes since the last review, to be
  // said once each. Masters gone for twice `timeoutMs` are forgotten.
  std::vector<MasterChange> Review(uint32_t now, uint32_t timeoutMs);

  const std::vector<MasterSeen>& Masters() const { return masters_; }
  size_t Count(MasterState state) const;
  void Clear() { masters_.clear(); }

 private:
  MasterSeen* Find(const std::string& name);
  std::vector<MasterSeen> masters_;
};
