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


# The interpreter's functions that may run Python code (a method, a getter, an iterator,
# __index__, __float__, __hash__, __eq__, a signal handler, an import, an exception
# class's constructor, a finalizer run by the cycle collector as a container, instance,
# class or exception is allocated) or take the interpreter lock back: where CPython may
# end a thread at interpreter exit. Only the bridge's object layer calls them, each through its one
# facility, which marks such a thread (so that nothing on its way out touches a Python
# object).
MAY_RUN_PYTHON = re.compile(
    r"\b(PyObject_(?:GetAttr|GetAttrString|SetAttr|SetAttrString|DelAttr|DelAttrString|HasAttr|HasAttrString"
    r"|GenericGetAttr|GenericSetAttr|Call\w*|Vectorcall\w*|Str|Repr|ASCII|Bytes|Format|Dir|GetIter|IsTrue|Not"
    r"|Size|Length|LengthHint|GetItem|SetItem|DelItem|RichCompare|RichCompareBool|Hash|IsInstance|IsSubclass"
    r"|Print|ClearWeakRefs)"
    r"|PyIter_(?:Next|Send)|PyVectorcall_\w+"
    r"|PyMapping_(?!Check\b)\w+|PySequence_(?!Check\b)\w+|PyNumber_(?!Check\b)\w+"
    r"|PyFloat_AsDouble|PyLong_As(?:Long|LongLong|LongAndOverflow|LongLongAndOverflow|Int)"
    r"|PyDict_(?:SetItem|GetItemWithError|GetItemRef|Contains|DelItem|Merge|Update|MergeFromSeq2|Copy|SetDefault\w*"
    r"|Pop\w*)"
    r"|PySet_(?:Add|Contains|Discard|New)|PyFrozenSet_New|PyList_Sort"
    r"|PyList_(?:New|GetSlice|AsTuple)|PyTuple_(?:New|Pack|GetSlice)|PyDict_(?:New|Items|Keys|Values)|Py_BuildValue"
    r"|PyType_(?:FromSpec\w*|FromModuleAndSpec|GenericAlloc|GenericNew)|PyObject_GC_New\w*|PyCFunction_New\w*"
    r"|PyModule_Create\w*|PyModule_New\w*|PyErr_NewException\w*|PyErr_SetString|PyErr_NoMemory"
    r"|PyErr_(?:CheckSignals|NormalizeException|SetObject|SetNone|Print\w*|WriteUnraisable|Format\w*)"
    r"|PyEval_(?:RestoreThread|AcquireThread|AcquireLock|EvalCode\w*|Call\w*)|PyGILState_Ensure"
    r"|PyImport_\w+|PyRun_\w+|PyUnicode_(?:Format|Join|FromFormat\w*))\b"
)
OBJECT_LAYER = FACES / "bridge" / "object.hpp"
FACILITY = "python_code("
# A call that runs no Python code for what it is given (a float's own value), said so on
# its line.
NO_PYTHON = "runs no Python code"


def source_files():
    return sorted(p for p in FACES.rglob("*") if p.is_file() and p.suffix in {".cpp", ".hpp", ".inc"})


def python_code_offences(path, text):
    """Each line of `text` (the file `path`) that calls a function of MAY_RUN_PYTHON where
    it must not: outside the object layer, or there outside the facility (unless the
    line says the call runs no Python code), or in a noexcept function."""
    found = []
    for number, line in enumerate(text.splitlines(), 1):
        code = line.split("//", 1)[0]
        names = MAY_RUN_PYTHON.findall(code)
        if not names:
            continue
        if path != OBJECT_LAYER:
            found.append((number, names[0], "outside the object layer"))
        elif FACILITY not in code and NO_PYTHON not in line:
            found.append((number, names[0], "outside detail::python_code"))
        elif FACILITY in code and "noexcept" in code:
            found.append((number, names[0], "in a noexcept function"))
    return found


def test_only_the_object_layer_calls_python_code():
    files = source_files()
    assert OBJECT_LAYER in files and any(p.name == "values.cpp" for p in files)
    offences = []
    for path in files:
        for number, name, why in python_code_offences(path, path.read_text(encoding="utf-8")):
            offences.append(f"{path.relative_to(ROOT)}:{number}: {name} ({why})")
    assert offences == [], "calls into Python code go through the object layer:\n" + "\n".join(offences)


def test_the_python_code_check_sees_what_it_refuses():
    elsewhere = FACES / "bridge" / "values.cpp"
    text = "\n".join(
        [
            "ref f = ref::steal(PyObject_GetAttrString(obj, name));",
            "while (PyObject* item = PyIter_Next(it)) {",
            "if (PyDict_SetItem(d, k, v) < 0) throw error_already_set{};",
            "double d = PyFloat_AsDouble(o);  // runs no Python code: a float",
            "const int rc = PyErr_CheckSignals();",
            "ref r = ref::steal(PyObject_CallMethod(o, \"write\", \"O\", t));",
            "PyEval_RestoreThread(state);",
            "// PyObject_Str in a comment, and the checks that run none:",
            "if (PySequence_Check(o) && PyMapping_Check(o) && PyDict_Check(o)) PyDict_SetItemString(d, \"k\", v);",
        ]
    )
    assert [(n, name) for n, name, _ in python_code_offences(elsewhere, text)] == [
        (1, "PyObject_GetAttrString"),
        (2, "PyIter_Next"),
        (3, "PyDict_SetItem"),
        (4, "PyFloat_AsDouble"),
        (5, "PyErr_CheckSignals"),
        (6, "PyObject_CallMethod"),
        (7, "PyEval_RestoreThread"),
    ]
    layer = "\n".join(
        [
            "inline ref str(PyObject* o) { return detail::python_code([&] { return ref::steal(PyObject_Str(o)); }); }",
            "inline ref repr(PyObject* o) { return ref::steal(PyObject_Repr(o)); }",
            "inline double stored_float(PyObject* f) noexcept { return PyFloat_AsDouble(f); }  // runs no Python code",
            "inline int truth(PyObject* o) noexcept { return detail::python_code([&] { return PyObject_IsTrue(o); }); }",
        ]
    )
    assert [(n, why) for n, _, why in python_code_offences(OBJECT_LAYER, layer)] == [
        (2, "outside detail::python_code"),
        (4, "in a noexcept function"),
    ]
