#pragma once
// ASSERT_* return from the function, which a coroutine cannot do: these end
// the coroutine instead.
#include <gtest/gtest.h>

#define CO_ASSERT_TRUE(cond)                                      \
  if (!(cond)) {                                                  \
    ADD_FAILURE() << "expected true: " #cond;                     \
    co_return;                                                    \
  }
#define CO_ASSERT_FALSE(cond) CO_ASSERT_TRUE(!(cond))
#define CO_ASSERT_EQ(a, b)   \
  if (!((a) == (b))) {       \
    EXPECT_EQ(a, b);         \
    co_return;               \
  }
