"""The module object: registration, __all__, __version__, re-import, interpreters and finding pyarrow."""

import os
import shutil
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

import quorvantel_core

CLASS_NAMES = ["RationalUnit", "UnitRegistry", "Quantity", "PruningConfig", "CovarianceStore", "Expr"]


def run_python(code):
    """Runs `code` in a fresh interpreter; returns its stdout (fails the test on a crash)."""
    done = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, timeout=120
    )
    assert done.returncode == 0, done.stderr
    return done.stdout


def test_all_lists_every_added_name_in_order():
    assert quorvantel_core.__all__ == CLASS_NAMES + ["to_arrow_record_batch", "__version__"]


def test_version_and_doc():
    assert quorvantel_core.__version__ == "0.1.11"
    assert type(quorvantel_core.__version__) is str
    assert quorvantel_core.__doc__ == ""


@pytest.mark.parametrize("name", CLASS_NAMES)
def test_class_is_registered_under_its_name(name):
    cls = getattr(quorvantel_core, name)
    assert isinstance(cls, type)
    assert cls.__module__ == "quorvantel_core"
    assert cls.__name__ == cls.__qualname__ == name


def test_to_arrow_record_batch_function_object():
    f = quorvantel_core.to_arrow_record_batch
    assert f.__name__ == "to_arrow_record_batch"
    assert f.__text_signature__ == "(quantities)"
    assert f.__doc__ is None
    assert f.__self__ is quorvantel_core
    assert f.__module__ == "quorvantel_core"


def test_reimport_and_reload_return_the_same_module():
    out = run_python(
        """
        import importlib, sys
        import quorvantel_core as first
        names = list(first.__all__)
        del sys.modules["quorvantel_core"]
        import quorvantel_core as second
        third = importlib.reload(second)
        print(second is first, third is first, first.__all__ == names, first.RationalUnit is second.RationalUnit)
        """
    )
    assert out.split() == ["True", "True", "True", "True"]


def _subinterpreters():
    for name in ("_interpreters", "_xxsubinterpreters"):
        try:
            __import__(name)
            return name
        except ImportError:
            pass
    pytest.skip("no subinterpreter module in this Python")


# Runs `code` in a new subinterpreter and prints the text of what failed there ("ok" otherwise).
SUBINTERPRETER_HELPER = """
import importlib
interpreters = importlib.import_module({module!r})

def new_legacy_interpreter():
    # A subinterpreter that may load single-phase modules: isolated ones (the default from
    # 3.12 on) refuse every such module themselves, before our own check could matter.
    for args, kwargs in ((("legacy",), {{}}), ((), {{"isolated": False}}), ((), {{}})):
        try:
            return interpreters.create(*args, **kwargs)
        except (TypeError, ValueError):
            pass
    raise RuntimeError("cannot create a subinterpreter")

def run_in_subinterpreter(code):
    interp = new_legacy_interpreter()
    try:
        result = interpreters.run_string(interp, code)
    except Exception as e:
        return f"{{type(e).__name__}}: {{e}}"
    if result is None:
        return "ok"
    return " ".join(str(getattr(result, a, "")) for a in ("type", "msg", "formatted")) or repr(result)
"""


def test_import_from_a_subinterpreter_is_refused():
    helper = SUBINTERPRETER_HELPER.format(module=_subinterpreters())
    out = run_python(
        helper
        + """
import quorvantel_core
print(run_in_subinterpreter("import quorvantel_core"))
print(run_in_subinterpreter("import quorvantel_core"))
u = quorvantel_core.RationalUnit({"m": 1}) * quorvantel_core.RationalUnit({"s": -2})
print("main:", u)
"""
    )
    first, second, main = out.splitlines()
    for text in (first, second):
        assert "ImportError" in text and "does not support subinterpreters" in text
    assert main == "main: m * s^-2"


def test_the_first_importing_interpreter_owns_the_module():
    helper = SUBINTERPRETER_HELPER.format(module=_subinterpreters())
    out = run_python(
        helper
        + """
print(run_in_subinterpreter("import quorvantel_core"))
try:
    import quorvantel_core
    print("main imported:", quorvantel_core.RationalUnit({"m": 1}) * quorvantel_core.RationalUnit({"m": 1}))
except ImportError as e:
    print("main refused:", e)
"""
    )
    sub, main = out.splitlines()
    if sys.version_info >= (3, 13):
        # From 3.13 on the interpreter runs an extension's init function in the main
        # interpreter first, whichever interpreter imports it: the main one owns the module.
        assert "ImportError" in sub and "does not support subinterpreters" in sub
        assert main == "main imported: m^2"
    else:
        assert sub == "ok"
        assert main.startswith("main refused:") and "does not support subinterpreters" in main


def test_a_refused_import_in_an_isolated_subinterpreter_leaves_the_module_to_the_main_one():
    if sys.version_info < (3, 12):
        pytest.skip("no isolated subinterpreters before 3.12")
    out = run_python(
        f"""
import importlib
interpreters = importlib.import_module({_subinterpreters()!r})
try:
    sub = interpreters.create(isolated=True)  # 3.12
except TypeError:
    sub = interpreters.create("isolated")
try:
    result = interpreters.run_string(sub, "import quorvantel_core")
    print("sub:", "ok" if result is None else result.type.__name__)
except Exception as e:
    print("sub:", type(e).__name__, e)
import quorvantel_core
print("main:", quorvantel_core.RationalUnit({{"s": 1}}) * quorvantel_core.RationalUnit({{"s": 1}}))
"""
    )
    sub, main = out.splitlines()
    assert "ImportError" in sub
    assert main == "main: s^2"


# ---------------------------------------------------------------- finding pyarrow


@pytest.fixture
def extension_copy(tmp_path):
    """The installed extension's files (module, Arrow half, bundled libraries) in a folder of their own."""
    installed = Path(quorvantel_core.__file__).parent
    ours = tmp_path / "ours"
    ours.mkdir()
    for item in installed.iterdir():
        if item.name.startswith("quorvantel_core"):
            (shutil.copytree if item.is_dir() else shutil.copy2)(item, ours / item.name)
    return ours


def import_with_path(*folders):
    """Imports quorvantel_core in a fresh interpreter that sees only `folders` and the standard library."""
    code = textwrap.dedent(
        """
        import sys
        try:
            import quorvantel_core as q
        except ImportError as e:
            print("ImportError:", e)
        else:
            b = q.to_arrow_record_batch([q.Quantity(1.5, q.RationalUnit({"m": 1}), 0.5)])
            print("imported", "pyarrow" in sys.modules, len(b) > 0)
        """
    )
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(str(f) for f in folders))
    done = subprocess.run([sys.executable, "-S", "-c", code], capture_output=True, text=True, timeout=120, env=env)
    assert done.returncode == 0, done.stderr
    return done.stdout.strip()


def test_import_finds_pyarrow_in_another_folder(extension_copy):
    import pyarrow

    site = Path(pyarrow.__file__).parent.parent
    assert import_with_path(extension_copy, site) == "imported False True"


def test_import_without_pyarrow_says_pyarrow_26_0_is_needed(extension_copy):
    out = import_with_path(extension_copy)
    assert out.startswith('ImportError: quorvantel_core needs pyarrow 26.0 (pip install "pyarrow>=26.0,<26.1"), but ')
    assert "pyarrow is not installed for this Python" in out


@pytest.mark.parametrize(
    "init, reason",
    [
        ('__version__ = "25.0.0"', "this Python has pyarrow 25.0.0 in {folder}"),
        ('__version__ = "26.1.0"', "this Python has pyarrow 26.1.0 in {folder}"),
        ('raise ImportError("its library is broken")', "importing pyarrow failed (ImportError: its library is broken)"),
    ],
    ids=["older", "newer-minor", "broken"],
)
def test_import_with_an_unusable_pyarrow_says_pyarrow_26_0_is_needed(extension_copy, tmp_path, init, reason):
    fake = tmp_path / "elsewhere" / "pyarrow"
    fake.mkdir(parents=True)
    (fake / "__init__.py").write_text(init + "\n")
    out = import_with_path(extension_copy, fake.parent)
    assert out == (
        'ImportError: quorvantel_core needs pyarrow 26.0 (pip install "pyarrow>=26.0,<26.1"), '
        f"but {reason.format(folder=fake)}"
    )
