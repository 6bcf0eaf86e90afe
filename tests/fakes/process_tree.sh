#!/bin/bash
# A process that starts three grandchildren for the tree-kill tests: one in
# its own process group, one in its own session, one plain. Prints
# "plain <pid>", "group <pid>", "session <pid>", then "ready", and waits.
# With the argument "ignore-term" the whole tree ignores SIGTERM; with
# "exit" the script ends at once, leaving the grandchildren behind.
if [ "$1" = "ignore-term" ]; then trap '' TERM; fi
sleep 600 &
echo "plain $!"
set -m
sleep 600 &
echo "group $!"
set +m
setsid sleep 600 &
session=$!
# Report it only once it leads its own session.
until [ "$(cut -d' ' -f6 "/proc/$session/stat")" = "$session" ]; do sleep 0.01; done
echo "session $session"
echo ready
if [ "$1" = "exit" ]; then exit 0; fi
wait
