#!/bin/sh
# Stands in for `wg`: records its arguments, fails when asked to.
echo "$*" >> "$LK_FAKE_WG_LOG"
exit "${LK_FAKE_WG_RC:-0}"
