// A handle's session: its progress callback and the cancel it may ask for.
#include "common/session.h"

#include <gtest/gtest.h>

namespace tarn {
namespace {

TEST(Session, ProgressComesEveryPollAndMayCancel) {
  Session session;
  int calls = 0;
  session.setProgress(
      [](void* user, const tarn_progress*) {
        // The second call asks to stop.
        return ++*static_cast<int*>(user) == 2 ? 1 : 0;
      },
      &calls);
  session.countProgress(Session::kProgressPollBytes - 1);
  EXPECT_EQ(calls, 0);
  session.countProgress(1);
  EXPECT_EQ(calls, 1);
  try {
    session.countProgress(Session::kProgressPollBytes);
    ADD_FAILURE() << "no cancel";
  } catch (const Failure& failure) {
    EXPECT_EQ(failure.code, TARN_E_CANCELED);
  }
  EXPECT_EQ(calls, 2);
  // Cancelled once, cancelled for good: the next event throws before it is told.
  int events = 0;
  session.setEvents([](void* user, const tarn_event*) { ++*static_cast<int*>(user); }, &events);
  EXPECT_THROW(session.report(tarn_event{}), Failure);
  EXPECT_EQ(events, 0);
}

}  // namespace
}  // namespace tarn
