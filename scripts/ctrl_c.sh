# Sourced by the scripts that a reader runs at a terminal (demo.sh, bootstrap.sh), from
# the repository's root: a Ctrl-C at any moment ends the script with one line, "<script>
# interrupted", and exit status 130.
#
# The terminal sends SIGINT to its whole foreground process group: to the script and to
# all it runs (apt-get, pip and the build under pip, python -m venv), which stop, each in
# its own way, and some say so on their way out (pip: "ERROR: Operation cancelled by
# user"; Python: a traceback). So the steps that run quietly for long run under
# held_back: what they write to standard error waits in a file until they have ended,
# and is dropped when a Ctrl-C ended them.
#
# A script run by another one that sourced this file (bootstrap.sh run by demo.sh) exits
# 130 without a word: the outer one says the line.

if [ "${ORVEX_CTRL_C_SAYS:-}" != "$PPID" ]; then
  export ORVEX_CTRL_C_SAYS=$$
fi
_held_back_log=""

_ctrl_c() {
  trap '' INT  # a second Ctrl-C does not cut the line short
  [ "$ORVEX_CTRL_C_SAYS" != "$$" ] || echo "${0##*/} interrupted" >&2
  exit 130
}
trap _ctrl_c INT
trap '[ -z "$_held_back_log" ] || rm -f "$_held_back_log"' EXIT

# held_back COMMAND [ARG...]: runs COMMAND with its standard error held back in a file,
# passes that on once COMMAND has ended (a Ctrl-C ends the script before), and returns
# COMMAND's status. Its standard output (progress, as apt-get's) is not held back.
held_back() {
  local status=0
  _held_back_log=$(mktemp)
  "$@" 2>"$_held_back_log" || status=$?
  cat "$_held_back_log" >&2
  rm -f "$_held_back_log"
  _held_back_log=""
  return "$status"
}
