// The random choices of a test: seeded afresh for every run, or from
// KVTEST_SEED to replay one. The seed is named in every failure of the test
// body, in the test's XML record and in its output (which also shows it for
// the fixture's checks after the body).
#ifndef KV_SEEDED_RANDOM_H
#define KV_SEEDED_RANDOM_H

#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>

#include "KvTestSupport.h"

namespace kvtest {

class SeededRandom {
 public:
  SeededRandom()
      : seed_(RandomSeed()),
        trace_(__FILE__, __LINE__, std::string(kSeedEnv) + "=" + std::to_string(seed_)),
        engine_(seed_) {
    ::testing::Test::RecordProperty("seed", std::to_string(seed_));
    std::printf("%s=%u replays this run\n", kSeedEnv, seed_);
  }
  unsigned operator()() { return engine_(); }

 private:
  const unsigned seed_;
  const ::testing::ScopedTrace trace_;
  std::mt19937 engine_;
};

}  // namespace kvtest

#endif
