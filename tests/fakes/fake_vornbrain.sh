#!/bin/sh
# A stand-in for the brain engine's command line, for the faults the real
# engine cannot be made to show on demand: `sh fake_vornbrain.sh VERB ARGS...`
# (the test's engine launcher names /bin/sh as the program and this file as
# the script).
#
# Every run appends to $VORNBRAIN_BRAIN_PATH/.fake/calls one line
#   <verb and args> | nice=<niceness> claude=<VORNBRAIN_CLAUDE_BIN or -> telemetry=<..> userprofile=<..> start=<ns>
# and, when it ends by itself, "end <verb> <ns>". store keeps what it read
# on standard input in .fake/stdin.<pid>.
#
# What a verb does is the first line of .fake/<verb>, when that file exists:
#   exit N TEXT   prints TEXT and a line feed on standard error, exits N
#   sleep S       runs a child that sleeps S seconds (so there is a tree), waits, exits 0
#   print TEXT    prints TEXT and a line feed on standard output, exits 0
# otherwise it prints {"verb":"<verb>"} and exits 0.
dir="$VORNBRAIN_BRAIN_PATH/.fake"
mkdir -p "$dir"
verb="$1"
echo "$* | nice=$(nice) claude=${VORNBRAIN_CLAUDE_BIN:--} telemetry=${VORNBRAIN_TELEMETRY:--} userprofile=${USERPROFILE:--} start=$(date +%s%N)" >> "$dir/calls"
if [ "$verb" = store ]; then
  cat > "$dir/stdin.$$"
fi
action=""
if [ -f "$dir/$verb" ]; then
  action=$(head -n 1 "$dir/$verb")
fi
set -- $action
case "$1" in
  exit)
    code="$2"
    shift 2
    echo "$*" >&2
    echo "end $verb $(date +%s%N)" >> "$dir/calls"
    exit "$code"
    ;;
  sleep)
    sleep "$2" &
    wait
    ;;
  print)
    shift
    echo "$*"
    ;;
  *)
    echo "{\"verb\":\"$verb\"}"
    ;;
esac
echo "end $verb $(date +%s%N)" >> "$dir/calls"
exit 0
