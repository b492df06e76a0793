#!/bin/sh
# The harness's catch-up after an outage behind a relay that caps its
# answers, beside one that does not: 2,100 mentions in 3 channels stored
# while its connection was down. Prints, for each relay, the REQs the
# catch-up took and the time from the reconnect to the last prompt (the
# whole tw-harness program against the loopback fake relay and the fake ACP
# agent, as the capped-relay test runs them). Then the same outage on a
# relay made of @nostr-relay/core and its sqlite repository (node), with
# 150 of the mentions written within one second, at its caps and with a
# maximum of 500: the REQs each channel took and the WARN lines logged.
# Usage:
#   bench/harness/harness_catch_up.sh [BUILD_DIR]
# With TW_HARNESS_UNDER_TEST=/path/to/tw-harness the runs use that program
# (another build's, for a before and after).
set -eu
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-"$here/../../build"}
# The test's executable: grouped with its kind in the lean tree, on its own
# in the debugging tree.
for test in tw_harness_integration_900s_tests tw_harness_capped_relay_test; do
  if cmake --build "$build" --target "$test" tw-harness tw-harness-full tw-fake-acp-agent >/dev/null 2>&1; then
    "$build/tests/tw_harness/$test" --gtest_also_run_disabled_tests --gtest_filter='*EveryMentionOfAnOutageIsPromptedOnce*:*CatchUpFigures*' |
      sed -n 's/^\[ figures \] //p'
    exit 0
  fi
done
echo "harness_catch_up: no capped-relay test in $build" >&2
exit 1
