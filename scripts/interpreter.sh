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
# else empty.
PROJECT_VENV=""
if [ -n "${PYTHON:-}" ]; then
  PY=$PYTHON
elif [ -n "${VIRTUAL_ENV:-}" ]; then
  PY=$VIRTUAL_ENV/bin/python
else
  PROJECT_VENV=$PWD/.venv
  PY=$PROJECT_VENV/bin/python
fi
