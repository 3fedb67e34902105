"""The Python faces (src/python/*.cpp and *.hpp) reach the interpreter only through the
bridge (src/python/bridge/): no face names a function, macro or exception object of
the C API. The constants None, True and False and the types PyObject and Py_ssize_t
are what a face may name."""

import pathlib
import re

ROOT = pathlib.Path(__file__).resolve().parents[2]
FACES = ROOT / "src" / "python"

# Py<Area>_<Name> (PyDict_New, PyExc_ValueError, PyMODINIT_FUNC), Py_<NAME> (Py_INCREF)
# and the interpreter's private _Py names.
C_API = re.compile(r"\b(Py[A-Z][A-Za-z0-9]*_[A-Za-z0-9_]+|Py_[A-Z][A-Za-z0-9_]*|_Py[A-Za-z0-9_]+)\b")
ALLOWED = {"Py_None", "Py_True", "Py_False"}


def face_files():
    return sorted(p for p in FACES.iterdir() if p.is_file() and p.suffix in {".cpp", ".hpp", ".inc"})


def c_api_names(text):
    found = []
    for number, line in enumerate(text.splitlines(), 1):
        for name in C_API.findall(line):
            if name not in ALLOWED:
                found.append((number, name))
    return found


def test_faces_name_no_c_api():
    files = face_files()
    assert any(p.name == "module.cpp" for p in files)
    offences = []
    for path in files:
        for number, name in c_api_names(path.read_text(encoding="utf-8")):
            offences.append(f"{path.relative_to(ROOT)}:{number}: {name}")
    assert offences == [], "faces must use the bridge:\n" + "\n".join(offences)


def test_the_check_sees_what_it_refuses():
    text = "\n".join(
        [
            "py::ref d = py::ref::checked(PyDict_New());",
            "Py_INCREF(item);",
            "py::raise(PyExc_ValueError, x);",
            "PyMODINIT_FUNC PyInit_m();",
            "_PyObject_Thing(o);",
            "PyObject* o = Py_None; Py_ssize_t n = 0; return Py_True ? o : Py_False;",
        ]
    )
    assert [name for _, name in c_api_names(text)] == [
        "PyDict_New",
        "Py_INCREF",
        "PyExc_ValueError",
        "PyMODINIT_FUNC",
        "PyInit_m",
        "_PyObject_Thing",
    ]
