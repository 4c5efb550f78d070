// The framework log. Messages carry their level as a text prefix ("<WARNING> ",
// "<ERROR> ", "<NOTICE> ", "<DEBUG> "). Output goes to stderr unless a sink is installed;
// tests install one with TLogCapture.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace rtl {

class TLog {
 public:
  using TSink = std::function<void(const std::string&)>;

  void d(const std::string& AMessage);
  void Warning(const std::string& AMessage) { d("<WARNING> " + AMessage); }
  void Error(const std::string& AMessage) { d("<ERROR> " + AMessage); }
  void Notice(const std::string& AMessage) { d("<NOTICE> " + AMessage); }
  // Detail only a developer asks for: dropped unless debug lines are switched on (they are
  // off by default).
  void Debug(const std::string& AMessage) {
    if (DebugEnabled()) d("<DEBUG> " + AMessage);
  }
  bool DebugEnabled() const { return FDebugEnabled.load(std::memory_order_relaxed); }
  void SetDebugEnabled(bool AValue) { FDebugEnabled.store(AValue, std::memory_order_relaxed); }

  // Replaces the sink and returns the previous one (empty: stderr).
  TSink SetSink(TSink ASink);

 private:
  std::atomic<bool> FDebugEnabled{false};
};

extern TLog Log;

// Collects every log line while it lives (thread-safe), then restores the previous sink.
class TLogCapture {
 public:
  TLogCapture();
  ~TLogCapture();
  TLogCapture(const TLogCapture&) = delete;
  TLogCapture& operator=(const TLogCapture&) = delete;

  std::vector<std::string> Lines() const;
  std::string Text() const;  // lines joined with "\n"
  bool Contains(const std::string& APart) const;
  void Clear();

 private:
  struct TState;
  std::shared_ptr<TState> FState;
  TLog::TSink FPrevious;
};

}  // namespace rtl
