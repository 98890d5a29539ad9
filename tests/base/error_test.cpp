/*
 * Checks that an error built from another one keeps both its text and its identity, and that a
 * result holds either a value or an error.
 */
#include "base/error.h"

#include <gtest/gtest.h>

namespace sw {
namespace {

TEST(Error, WrapKeepsCauseTextAndIdentity) {
  const Error sentinel("conexión rechazada");
  Error wrapped = Errorf("udp: bind {}: {}", ":5000", sentinel);
  EXPECT_EQ(wrapped.Message(), "udp: bind :5000: conexión rechazada");
  ASSERT_TRUE(wrapped.Cause().has_value());
  EXPECT_EQ(wrapped.Cause()->Message(), "conexión rechazada");
  // A second level of wrapping, so that Is has to follow the chain of causes down to the sentinel
  // instead of stopping at the direct cause.
  Error twice = Errorf("-history inválido (ej. 720h, off): {}", wrapped);
  EXPECT_TRUE(twice.Is(sentinel));
  EXPECT_TRUE(twice.Is(wrapped));
  EXPECT_FALSE(twice.Is(Error("conexión rechazada")));  // same text, different error
  EXPECT_FALSE(Errorf("sin causa {}", 3).Cause().has_value());
}

TEST(Result, HoldsValueOrError) {
  Result<int> good = 7;
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, 7);
  Result<int> bad = Error("mal");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "mal");
  EXPECT_EQ(bad.value_or(3), 3);
  Result<void> fine = Ok();
  EXPECT_TRUE(fine.ok());
  Result<void> failed = Error("no");
  EXPECT_EQ(failed.error().Message(), "no");
}

}  // namespace
}  // namespace sw
