/*
 * Sends each log line to one process-wide sink, or to stderr when the sink is empty, and lets
 * TLogCapture install a collecting sink while it lives. One mutex guards the sink; SetSink swaps
 * it and hands back the old one, which the capture's destructor puts back, so overlapping captures
 * restore correctly only when they end in reverse order.
 */
#include "rtl/Log.h"

#include <cstdio>
#include <memory>
#include <mutex>

namespace rtl {

TLog Log;

namespace {
std::mutex& SinkLock() {
  static std::mutex lock;
  return lock;
}
TLog::TSink& CurrentSink() {
  static TLog::TSink sink;
  return sink;
}
}  // namespace

void TLog::d(const std::string& AMessage) {
  TSink sink;
  {
    std::lock_guard guard(SinkLock());
    // The sink is copied under the lock and called outside it, so a sink that logs or calls
    // SetSink does not deadlock.
    sink = CurrentSink();
  }
  if (sink) {
    sink(AMessage);
  } else {
    std::lock_guard guard(SinkLock());
    std::fprintf(stderr, "%s\n", AMessage.c_str());
  }
}

TLog::TSink TLog::SetSink(TSink ASink) {
  std::lock_guard guard(SinkLock());
  TSink previous = std::move(CurrentSink());
  CurrentSink() = std::move(ASink);
  return previous;
}

struct TLogCapture::TState {
  mutable std::mutex Lock;
  std::vector<std::string> Lines;
};

TLogCapture::TLogCapture() : FState(std::make_shared<TState>()) {
  // The lambda holds its own reference to the state, so a sink copy still running in d after the
  // capture is destroyed writes to live memory.
  std::shared_ptr<TState> state = FState;
  FPrevious = Log.SetSink([state](const std::string& AMessage) {
    std::lock_guard guard(state->Lock);
    state->Lines.push_back(AMessage);
  });
}

TLogCapture::~TLogCapture() { Log.SetSink(std::move(FPrevious)); }

std::vector<std::string> TLogCapture::Lines() const {
  std::lock_guard guard(FState->Lock);
  return FState->Lines;
}

std::string TLogCapture::Text() const {
  std::string result;
  for (const std::string& line : Lines()) {
    if (!result.empty()) result += "\n";
    result += line;
  }
  return result;
}

bool TLogCapture::Contains(const std::string& APart) const {
  for (const std::string& line : Lines())
    if (line.find(APart) != std::string::npos) return true;
  return false;
}

void TLogCapture::Clear() {
  std::lock_guard guard(FState->Lock);
  FState->Lines.clear();
}

}  // namespace rtl
