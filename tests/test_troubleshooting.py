"""Every entry of docs/troubleshooting.md, read from the page: its mistake gives
the documented text, and its one-line fix, put in place of the statement it
corrects, runs without that error (for a silent effect or a warning, without
that output). An entry of the command runs its Python lines, then the command
line, whose last line on stderr is the documented one; its fix is a command
line that succeeds."""

import contextlib
import doctest
import io
import re
import shlex
import subprocess
import sys
import traceback
import warnings
from pathlib import Path

import pytest

PAGE = Path(__file__).resolve().parents[1] / "docs" / "troubleshooting.md"
TEXT = PAGE.read_text()
SETUP = re.search(r"```python\n(.*?)```", TEXT, re.S).group(1)
CHECKER = doctest.OutputChecker()


def sections():
    for section in re.split(r"^### ", TEXT, flags=re.M)[1:]:
        title, body = section.split("\n", 1)
        shown = title.strip().strip("`").rstrip("…").strip() if title.startswith("`") else None
        yield title, shown, body


def cases():
    for title, shown, body in sections():
        if "```console" in body:
            continue
        pairs = re.findall(r"```pycon\n(.*?)```\s*Fix: `([^\n]*)`$", body, re.S | re.M)
        assert pairs, f"no mistake and fix under {title!r}"
        for n, (block, fix) in enumerate(pairs):
            yield pytest.param(shown, doctest.DocTestParser().get_examples(block), fix,
                               id=f"{title.strip('` ')[:50]}-{n}")


def command_cases():
    for title, shown, body in sections():
        pairs = re.findall(r"```console\n\$ ([^\n]*)\n(.*?)```\s*Fix: `([^\n]*)`$", body, re.S | re.M)
        if "```console" in body:
            assert pairs and shown, f"no command, message and fix under {title!r}"
        for n, (command, message, fix) in enumerate(pairs):
            setup = [e.source for b in re.findall(r"```pycon\n(.*?)```", body, re.S)
                     for e in doctest.DocTestParser().get_examples(b)]
            yield pytest.param(shown, setup, command, message.strip(), fix, id=f"{title.strip('` ')[:50]}-{n}")


def run(statements, namespace, shown_warnings=False):
    """Runs each statement as the interactive interpreter does; returns the
    last one's output (with the warnings it raised, printed as the
    interpreter prints them, when asked for), or the lines that end the
    traceback of the exception that stopped them: its message, then its
    notes."""
    for source in statements:
        out = io.StringIO()
        try:
            with contextlib.redirect_stdout(out), warnings.catch_warnings(record=True) as caught:
                warnings.simplefilter("always" if shown_warnings else "ignore")
                exec(compile(source, "<stdin>", "single"), namespace)
        except Exception as error:
            return None, "".join(traceback.format_exception_only(type(error), error)).strip()
        for w in caught:
            out.write(warnings.formatwarning(w.message, w.category, w.filename, w.lineno, line=""))
    return out.getvalue(), None


def head(statement):
    """What a fix replaces: the name assigned, or the function called."""
    assigned = re.match(r"(\w+)\s*=[^=]", statement)
    return assigned.group(1) if assigned else statement.split("(", 1)[0]


def fresh():
    namespace = {}
    exec(SETUP, namespace)
    return namespace


# Entries whose text only some releases of a dependency give.
ONLY_WITH = {
    "AttributeError: 'Series' object has no attribute 'ravel'":
        (lambda: not hasattr(__import__("pandas").Series, "ravel"), "pandas before 3 has Series.ravel"),
}


@pytest.mark.parametrize("shown, examples, fix", list(cases()))
def test_entry(shown, examples, fix):
    if shown in ONLY_WITH and not ONLY_WITH[shown][0]():
        pytest.skip(ONLY_WITH[shown][1])
    statements = [e.source.strip() for e in examples]
    namespace = fresh()
    warns = shown is not None and re.match(r"\w+Warning: ", shown) is not None
    for example in examples:
        output, error = run([example.source], namespace, warns)
        if example.exc_msg:
            # Python 3.12 and later may append a name suggestion to the line; an entry
            # writes "..." where the text varies from run to run.
            assert error is not None and CHECKER.check_output(
                example.exc_msg, error.split(". Did you mean")[0] + "\n", doctest.ELLIPSIS), \
                (example.source, error)
            assert shown is not None and example.exc_msg.startswith(shown)
        else:
            assert error is None, (example.source, error)
            assert CHECKER.check_output(example.want, output, doctest.NORMALIZE_WHITESPACE | doctest.ELLIPSIS), \
                (example.source, output)
    if warns:
        assert f": {shown}" in examples[-1].want

    heads = [head(s) for s in statements]
    at = max((i for i, h in enumerate(heads) if h == head(fix)), default=None)
    fixed = statements[:at] + [fix] + statements[at + 1:] if at is not None else statements[:-1] + [fix, statements[-1]]
    output, error = run(fixed, fresh(), warns)
    assert error is None, (fix, error)
    if examples[-1].want:
        assert not CHECKER.check_output(examples[-1].want, output, doctest.NORMALIZE_WHITESPACE | doctest.ELLIPSIS)


def command(line, folder):
    """The command line run as `python -m vemra.diagnoser ...` in folder."""
    words = shlex.split(line)
    assert words[0] == "vemra-diagnoser"
    return subprocess.run([sys.executable, "-m", "vemra.diagnoser", *words[1:]], cwd=folder,
                          capture_output=True, text=True, timeout=300)


@pytest.mark.parametrize("shown, setup, line, message, fix", list(command_cases()))
def test_command_entry(shown, setup, line, message, fix, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    output, error = run(setup, fresh())
    assert error is None, error
    done = command(line, tmp_path)
    assert done.returncode == 2, done.stderr
    last = done.stderr.strip().splitlines()[-1]
    assert CHECKER.check_output(message + "\n", last + "\n", doctest.ELLIPSIS), last
    assert last.startswith(shown)
    fixed = command(fix, tmp_path)
    assert fixed.returncode == 0, fixed.stderr
    assert shown not in fixed.stderr
