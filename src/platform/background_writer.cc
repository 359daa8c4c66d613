#include "platform/background_writer.h"

#include <signal.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/files.h"
#include "platform/random.h"
#include "platform/signals.h"

namespace platform {
namespace {

struct Job {
  std::string path;
  std::vector<std::string> parts;
  uint64_t seed = 0;
  WriteDone done;
  bool written = false;
  int error = 0;
};

// Shared with the helper under `lock`: the jobs waiting, the jobs done and
// not yet taken back. Never destroyed: the helper may still wait on it
// while the process exits.
struct Shared {
  std::mutex lock;
  std::condition_variable wanted;
  std::deque<Job> waiting;
  std::deque<Job> done;
  bool stopping = false;  // the helper ends once nothing waits
  std::thread helper;
};
Shared& shared = *new Shared;
// The loop's alone.
bool started = false;
size_t inFlight = 0;  // the loop's count: handed over, not taken back

void Work(Job& job) {
  job.written = WritePartsAtomically(job.path, job.parts, job.seed);
  job.error = job.written ? 0 : LastFileError();
  job.parts.clear();
  job.parts.shrink_to_fit();
}

// The helper: takes the oldest job, writes it, hands it back and wakes
// the loop. Signals are the loop's: the helper blocks them all.
void Helper() {
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
  std::unique_lock<std::mutex> held(shared.lock);
  for (;;) {
    shared.wanted.wait(held, [] { return !shared.waiting.empty() || shared.stopping; });
    if (shared.waiting.empty()) return;
    Job job = std::move(shared.waiting.front());
    shared.waiting.pop_front();
    held.unlock();
    Work(job);
    held.lock();
    shared.done.push_back(std::move(job));
    SendWake();
  }
}

void CallBack(std::deque<Job>& jobs) {
  for (Job& job : jobs) {
    --inFlight;
    if (job.done) job.done(job.written, job.error);
  }
}

}  // namespace

void StartBackgroundWriter() {
  if (started) return;
  started = true;
  shared.stopping = false;
  shared.helper = std::thread(Helper);
}

bool BackgroundWriterRunning() { return started; }

void WriteInBackground(const std::string& path, std::vector<std::string> parts, WriteDone whenDone) {
  ++inFlight;
  Job job{path, std::move(parts), Random64(), std::move(whenDone)};
  if (!started) {
    Work(job);
    std::deque<Job> one;
    one.push_back(std::move(job));
    CallBack(one);
    return;
  }
  std::lock_guard<std::mutex> held(shared.lock);
  shared.waiting.push_back(std::move(job));
  shared.wanted.notify_one();
}

void TakeFinishedWrites() {
  if (!started || inFlight == 0) return;
  std::deque<Job> taken;
  {
    std::lock_guard<std::mutex> held(shared.lock);
    taken.swap(shared.done);
  }
  CallBack(taken);
}

size_t WritesInFlight() { return inFlight; }

void StopBackgroundWriter() {
  if (!started) return;
  {
    std::lock_guard<std::mutex> held(shared.lock);
    shared.stopping = true;
    shared.wanted.notify_one();
  }
  // The helper finishes what it was handed before it ends.
  shared.helper.join();
  TakeFinishedWrites();
  started = false;
}

}  // namespace platform
