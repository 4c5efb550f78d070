/*
 * Keeps one Mersenne Twister generator for the process behind one mutex, both built on first use
 * as function-local statics; every call, reseeding included, takes the lock before touching the
 * generator.
 */
#include "rtl/Random.h"

#include <mutex>
#include <random>

namespace rtl {

namespace {

std::mutex& GeneratorLock() {
  static std::mutex lock;
  return lock;
}

std::mt19937& Generator() {
  static std::mt19937 generator{std::random_device{}()};
  return generator;
}

}  // namespace

Integer Random(Integer ARange) {
  if (ARange <= 0) return 0;
  std::lock_guard guard(GeneratorLock());
  // The distribution bounds are inclusive, so ARange 6 draws from 0 to 5; the check above keeps
  // ARange - 1 from falling below 0.
  return std::uniform_int_distribution<Integer>(0, ARange - 1)(Generator());
}

double Random() {
  std::lock_guard guard(GeneratorLock());
  return std::uniform_real_distribution<double>(0.0, 1.0)(Generator());
}

void Randomize() {
  std::lock_guard guard(GeneratorLock());
  Generator().seed(std::random_device{}());
}

void RandSeed(Cardinal ASeed) {
  std::lock_guard guard(GeneratorLock());
  Generator().seed(ASeed);
}

}  // namespace rtl
