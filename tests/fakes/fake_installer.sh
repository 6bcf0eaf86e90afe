#!/bin/sh
# A stand-in for the update installer that start-up hands over to: appends
# its arguments, one per line, then a line "---", to the file named by
# VORN_FAKE_INSTALLER_RECORD, and exits with VORN_FAKE_INSTALLER_EXIT (0 when
# unset). It installs nothing.
out="${VORN_FAKE_INSTALLER_RECORD:?VORN_FAKE_INSTALLER_RECORD is not set}"
{
  for a in "$@"; do
    printf '%s\n' "$a"
  done
  printf '%s\n' '---'
} >>"$out"
exit "${VORN_FAKE_INSTALLER_EXIT:-0}"
