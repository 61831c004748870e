/*
 * Checks the environment store and the names given to exceptions. The store is seeded from a map
 * or from the process environment, then read and changed through its own methods, including from
 * several threads at once. The exception tests rethrow stored errors and compare the reported kind
 * with a fixed name.
 */
#include "platform/env_store.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "platform/errors.h"

namespace tavrin {
namespace env_store_test {
namespace {

TEST(EnvStore, SetGetUnset) {
  EnvStore env(EnvStore::Map{{"A", "1"}});
  EXPECT_EQ(env.get("A").value(), "1");
  EXPECT_FALSE(env.get("B").has_value());
  EXPECT_EQ(env.get_or("B", "dflt"), "dflt");
  env.set("B", "");
  ASSERT_TRUE(env.get("B").has_value());  // an empty value is still set
  EXPECT_EQ(*env.get("B"), "");
  env.unset("A");
  EXPECT_FALSE(env.contains("A"));
}

TEST(EnvStore, ProcessStoreSeedsFromEnvironment) {
  auto values = EnvStore::from_process();
  // from_process returns the plain map that a store can be built from, so this needs PATH to be
  // set where the test runs.
  EXPECT_EQ(values.count("PATH"), 1u);
}

TEST(EnvStore, ConcurrentReadersAndWritersSeeWholeValues) {
  EnvStore env;
  // Each value is one repeated letter, so a read that mixed two writes would match neither string.
  const std::string long_a(200, 'a');
  const std::string long_b(200, 'b');
  // Set before the threads start, so a reader never finds the key missing; the empty fallback
  // would count as torn.
  env.set("K", long_a);
  std::vector<std::thread> threads;
  std::atomic<int> torn{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5000; ++i) {
        // Threads 0 and 2 write while 1 and 3 read, 5000 rounds each.
        if (t % 2 == 0) {
          env.set("K", i % 2 ? long_a : long_b);
        } else {
          auto value = env.get("K").value_or("");
          if (value != long_a && value != long_b) {
            torn++;
          }
        }
      }
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(torn.load(), 0);
}

TEST(ErrorKinds, NamesOfOursAndStandardExceptions) {
  struct Case {
    // An exception_ptr keeps the concrete type, which catching by reference preserves for
    // kind_name_of.
    std::exception_ptr error;
    const char* kind;
  };
  const Case cases[] = {
      {std::make_exception_ptr(ValueError("bad")), "ValueError"},
      {std::make_exception_ptr(RuntimeError("x")), "RuntimeError"},
      {std::make_exception_ptr(TavrinError(ErrorKind::ReviewStopped, "paused")), "ReviewStopped"},
      {std::make_exception_ptr(TavrinError(ErrorKind::Execution, "no")), "ExecutionError"},
      {std::make_exception_ptr(std::invalid_argument("x")), "ValueError"},
      {std::make_exception_ptr(std::runtime_error("x")), "RuntimeError"},
  };
  for (const auto& c : cases) {
    try {
      std::rethrow_exception(c.error);
    } catch (const std::exception& e) {
      EXPECT_EQ(kind_name_of(e), c.kind);
    }
  }
  EXPECT_EQ(describe(ValueError("Price is stale")), "ValueError: Price is stale");
}

}  // namespace
}  // namespace env_store_test
}  // namespace tavrin
