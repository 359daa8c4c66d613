// Dropping the listed servers and those awaiting their challenge that the
// bans cover, once the bans have changed. A sweep walks the game list (by
// address, then by name) and then the pending list (by address),
// BAN_SWEEP_SLICE entries a pass, so that a reading of the configuration
// at 74,000 listed keeps the loop's budget; the datagrams are served
// between the slices. Meanwhile the bans are in force for every datagram
// and every verified reply, so the servers not yet reached only leave a
// few passes later than the first ones.
//
// Every drop of covered servers goes through here, at once (start-up,
// programs without a loop) or a slice a pass, and each records the bans it
// began with: a reading that leaves every pattern as it was sweeps nothing.
#pragma once

#include <cstddef>
#include <functional>

#include "log/event_log.h"

constexpr size_t BAN_SWEEP_SLICE = 512;

// Told once a sweep is done: how many servers it dropped.
using SweepDone = std::function<void(int dropped)>;

// Starts a sweep when the address or name patterns are not those the last
// sweep began with (one under way then starts again from the top); its
// first slice is taken at once. True when it started one.
bool SweepIfBansChanged(LogChannel& log = logChannel);
// Starts a sweep whatever the patterns, `done` told at its end; a sweep
// under way starts again from the top, and those it was to tell are told
// at the end of this one, with its count.
void StartBanSweep(SweepDone done = nullptr, LogChannel& log = logChannel);
// Takes the next slice; true while more are to come.
bool BanSweepSlice(LogChannel& log = logChannel);
bool BanSweepUnderWay();
// The whole sweep in one go; how many servers it dropped.
int SweepAtOnce(LogChannel& log = logChannel);
// How many sweeps have begun, for tests.
size_t BanSweepsBegun();
// Ends a sweep under way and forgets the patterns the last one began with.
void ResetBanSweepForTesting();
