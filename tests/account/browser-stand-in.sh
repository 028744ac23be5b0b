#!/bin/sh
# The user's browser during a sign-in test: opens the authorize page of the fake identity
# service, which signs the user in at once and redirects to "quorlin://callback?...", and
# hands that address to the running agent (the test process) the way the desktop's URL
# handler would, through the single-instance hand-off.
set -e
location=$("$QUORLIN_TEST_FAKE_SERVICES" --follow "$1")
QUORLIN_TEST_HANDOFF_URL="$location" exec "$QUORLIN_TEST_SELF" --gtest_filter=BrowserHandOff.HandsTheCallbackToTheAgent
