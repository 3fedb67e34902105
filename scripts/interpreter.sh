# Sourced by the scripts (from the repository's root): sets PY to the Python interpreter
# that they build, install and test with.
#
#   PYTHON set             that interpreter, as it is (its pip installs into it)
#   a virtual environment  active (VIRTUAL_ENV set): its interpreter
#   else                   the project's own virtual environment, .venv at the root, made by
#                          scripts/bootstrap.sh from the first python3 on PATH; it sees that
#                          interpreter's packages (--system-site-packages), so the build tools
#                          and test packages already installed there are reused, and installs
#                          the missing ones into .venv only (a system's interpreter, such as
#                          Debian's, is never written to)
#
# PROJECT_VENV is the directory of the project's environment when PY is its interpreter,
# else empty. make_project_venv (below) makes it.
PROJECT_VENV=""
if [ -n "${PYTHON:-}" ]; then
  PY=$PYTHON
elif [ -n "${VIRTUAL_ENV:-}" ]; then
  PY=$VIRTUAL_ENV/bin/python
else
  PROJECT_VENV=$PWD/.venv
  PY=$PROJECT_VENV/bin/python
fi

# make_project_venv's long steps run under held_back (scripts/ctrl_c.sh) where the
# sourcing script has it, else as they are.
declare -F held_back >/dev/null || held_back() { "$@"; }

# make_project_venv: makes the project's environment PROJECT_VENV from the first python3
# on PATH when it is missing or no longer runs, and gives one made without a pip of its
# own (as earlier versions made it) one, keeping what it holds. Its own pip is what an
# activated environment runs as `pip`: without it, `pip install` after
# `. .venv/bin/activate` would run the system's pip (which Debian's Python refuses to
# let install anything).
make_project_venv() {
  [ -n "$PROJECT_VENV" ] || return 0
  local base
  base=$(command -v python3)
  if ! "$PY" -c '' 2>/dev/null; then
    echo "== making the virtual environment $PROJECT_VENV (from $base, $("$base" -c 'import platform; print(platform.python_version())'))"
    held_back "$base" -m venv --clear --system-site-packages "$PROJECT_VENV"
  elif [ ! -x "$PROJECT_VENV/bin/pip" ]; then
    echo "== giving the virtual environment $PROJECT_VENV a pip of its own"
    held_back "$PY" -m venv --upgrade --system-site-packages "$PROJECT_VENV"
    # One whose pip came from ensurepip without --default-pip has it as pip3 alone.
    [ -x "$PROJECT_VENV/bin/pip" ] || [ ! -x "$PROJECT_VENV/bin/pip3" ] || ln -s pip3 "$PROJECT_VENV/bin/pip"
  fi
}
