// Shared physics types: the callback through which the broad-phase tree reports the proxies
// found by a query, and the relaxed shared field the bodies keep their state in.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <type_traits>

#include "rtl/Objects.h"
#include "rtl/Types.h"

namespace Norvale {

class TQ3QueryCallbackObject : public rtl::TObject {
  NV_CLASS(TQ3QueryCallbackObject, rtl::TObject)
 public:
  // Called with the node index of each proxy found; returning false ends the query at once.
  virtual bool TreeCallBack(rtl::Integer index) = 0;
};

namespace Q3Detail {
// The world, contact manager and broad phase of the step running on this thread.
inline thread_local constinit const void* tStepping[3] = {nullptr, nullptr, nullptr};
}  // namespace Q3Detail

// Marks the step of one world on this thread. The world's monitor is held across the step and
// serialises everything the step touches, so the world's bodies, its contact manager and its
// broad phase take no lock of their own while it lasts (on this thread only).
class TQ3StepScope {
 public:
  TQ3StepScope(const void* AWorld, const void* AManager, const void* ABroadPhase);
  ~TQ3StepScope();
  TQ3StepScope(const TQ3StepScope&) = delete;
  TQ3StepScope& operator=(const TQ3StepScope&) = delete;
  // AObject is the world, contact manager or broad phase whose step runs on this thread.
  // Inline: the step's own body and broad-phase operations ask it many times per body.
  static bool Covers(const void* AObject) {
    using Q3Detail::tStepping;
    return AObject && (AObject == tStepping[0] || AObject == tStepping[1] || AObject == tStepping[2]);
  }

 private:
  const void* FPrevious[3];
};

// The monitor of AObject, unless AObject's world is stepping on this thread (then nothing).
// The test is inline; only a lock actually taken leaves it.
class TQ3StepLock {
 public:
  explicit TQ3StepLock(const void* AObject) {
    if (AObject && !TQ3StepScope::Covers(AObject)) Enter(AObject);
  }
  ~TQ3StepLock() {
    if (FObject) Exit(FObject);
  }
  TQ3StepLock(const TQ3StepLock&) = delete;
  TQ3StepLock& operator=(const TQ3StepLock&) = delete;

 private:
  void Enter(const void* AObject);
  static void Exit(const void* AObject);

  const void* FObject = nullptr;
};

// Marks a hook's or event's function as running on this thread for the scope of its call. A
// function that is cleared or replaced while it runs (a hook that clears itself, or frees what
// holds it) is not destroyed then: its holder hands it to KeepUntilReturned, and it goes when
// its outermost call on this thread returns.
class TQ3RunningCall {
 public:
  explicit TQ3RunningCall(const void* AFunction);
  ~TQ3RunningCall();
  TQ3RunningCall(const TQ3RunningCall&) = delete;
  TQ3RunningCall& operator=(const TQ3RunningCall&) = delete;
  static bool Runs(const void* AFunction);
  static void KeepUntilReturned(const void* AFunction, std::shared_ptr<void> AHolder);

 private:
  const void* FFunction;
};

// A field one thread writes while another reads it without a lock (a body's pose and
// properties while the world steps on its own thread). Every 32-bit word is a relaxed atomic:
// on x86 the loads and stores are the plain moves they would be anyway, a reader can see a
// value whose words come from two writes (as with the unlocked reads it replaces), and no access
// is a data race.
template <class T>
class TQ3Shared {
  static_assert(std::is_trivially_copyable_v<T>, "TQ3Shared holds plain values");

 public:
  TQ3Shared() : TQ3Shared(T{}) {}
  explicit TQ3Shared(const T& AValue) { Store(AValue); }
  TQ3Shared(const TQ3Shared&) = delete;

  T Load() const {
    if constexpr (kWords) {
      std::uint32_t words[kWords];
      for (std::size_t i = 0; i < kWords; ++i) words[i] = FWords[i].load(std::memory_order_relaxed);
      T value;
      std::memcpy(static_cast<void*>(&value), words, sizeof(T));
      return value;
    } else {
      return FValue.load(std::memory_order_relaxed);
    }
  }
  void Store(const T& AValue) {
    if constexpr (kWords) {
      std::uint32_t words[kWords];
      std::memcpy(words, static_cast<const void*>(&AValue), sizeof(T));
      for (std::size_t i = 0; i < kWords; ++i) FWords[i].store(words[i], std::memory_order_relaxed);
    } else {
      FValue.store(AValue, std::memory_order_relaxed);
    }
  }
  operator T() const { return Load(); }  // NOLINT: reads like the plain field
  TQ3Shared& operator=(const T& AValue) {
    Store(AValue);
    return *this;
  }
  // Read-only member access through a copy: FTx->Position.
  struct TView {
    T Value;
    const T* operator->() const { return &Value; }
  };
  TView operator->() const { return TView{Load()}; }
  // Read-modify-write: only the writer of the field (under its lock) uses these.
  template <class U>
  TQ3Shared& operator+=(const U& AValue) { return *this = Load() + AValue; }
  template <class U>
  TQ3Shared& operator-=(const U& AValue) { return *this = Load() - AValue; }
  template <class U>
  TQ3Shared& operator*=(const U& AValue) { return *this = Load() * AValue; }
  template <class U>
  TQ3Shared& operator|=(const U& AValue) { return *this = T(Load() | AValue); }
  template <class U>
  TQ3Shared& operator&=(const U& AValue) { return *this = T(Load() & AValue); }

 private:
  static constexpr std::size_t kWords = sizeof(T) % 4 == 0 ? sizeof(T) / 4 : 0;
  struct TNone {};
  using TWords = std::atomic<std::uint32_t>[kWords > 0 ? kWords : 1];
  [[no_unique_address]] std::conditional_t<(kWords > 0), TWords, TNone> FWords;
  [[no_unique_address]] std::conditional_t<(kWords > 0), TNone, std::atomic<T>> FValue;
};

// Arithmetic on a shared field reads it once.
template <class T, class U>
auto operator+(const TQ3Shared<T>& A, const U& B) -> decltype(A.Load() + B) { return A.Load() + B; }
template <class T, class U>
auto operator-(const TQ3Shared<T>& A, const U& B) -> decltype(A.Load() - B) { return A.Load() - B; }
template <class T, class U>
auto operator*(const TQ3Shared<T>& A, const U& B) -> decltype(A.Load() * B) { return A.Load() * B; }
template <class T, class U>
  requires(!std::is_same_v<std::remove_cvref_t<U>, TQ3Shared<T>>)
auto operator+(const U& A, const TQ3Shared<T>& B) -> decltype(A + B.Load()) { return A + B.Load(); }
template <class T, class U>
  requires(!std::is_same_v<std::remove_cvref_t<U>, TQ3Shared<T>>)
auto operator-(const U& A, const TQ3Shared<T>& B) -> decltype(A - B.Load()) { return A - B.Load(); }
template <class T, class U>
  requires(!std::is_same_v<std::remove_cvref_t<U>, TQ3Shared<T>>)
auto operator*(const U& A, const TQ3Shared<T>& B) -> decltype(A * B.Load()) { return A * B.Load(); }

}  // namespace Norvale
