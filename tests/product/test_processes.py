"""A program's processes under `jarn run`: its children each recorded in a trace of their own,
linked to their parent's, and a trace that is kept whatever becomes of the store."""

from __future__ import annotations

import subprocess
import sys

import msgpack
import pytest

from jarn.process.children import split_python_command
from jarn.store import open_store
from jarn.viewer import Viewer


def traces(path) -> dict[str, dict]:
    """Every stored trace, decoded, by id."""
    with open_store(path) as store:
        return {info.trace_id: msgpack.unpackb(store.load(info.row_id), strict_map_key=False) for info in store.list()}


def records(trace: dict) -> list[dict]:
    return [r for recs in (trace["frames_of_interest"], *trace["frames"].values()) for r in recs]


def link(trace: dict) -> tuple[str, str] | None:
    """(parent trace id, how it was started) of a child's trace."""
    first = records(trace)[:1]
    return (first[0]["parent_trace_id"], first[0]["started_by"]) if first and first[0]["type"] == "process" else None


def calls(trace: dict, name: str) -> int:
    return sum(r["type"] == "frame" and r["event"] == "call" and r["co_name"] == name for r in records(trace))


def stands_alone(trace: dict) -> bool:
    """Every call site names a call of the trace itself."""
    ids = {r.get("frame_id") for r in records(trace)}
    return all(not r.get("user_code_call_site") or r["user_code_call_site"]["call_frame_id"] in ids for r in records(trace))


def family(store, parent_source: str) -> tuple[str, dict[str, dict]]:
    """The parent's trace id and its children's traces."""
    stored = traces(store)
    [parent] = [i for i, t in stored.items() if t["meta"]["source"] == parent_source and link(t) is None]
    return parent, {i: t for i, t in stored.items() if link(t) and link(t)[0] == parent}


POOL = """import multiprocessing, sys
def square(x):
    return x * x
if __name__ == "__main__":
    with multiprocessing.get_context(sys.argv[1]).Pool(4) as pool:
        print(sum(pool.map(square, range(20))))
"""


@pytest.mark.parametrize("method", ["fork", "spawn", "forkserver"])
def test_a_pools_workers_each_store_a_trace_linked_to_the_program(jarn_cli, tmp_path, method):
    (tmp_path / "pool.py").write_text(POOL)
    done = jarn_cli("run", "pool.py", method)
    assert done.returncode == 0 and done.stdout == "2470\n", done.stderr
    assert [line for line in done.stderr.splitlines() if line.startswith("jarn:")] == [done.stderr.splitlines()[-1]]
    parent, children = family(tmp_path / ".jarn" / "db.sqlite3", f"pool.py {method}")
    started = sorted(link(t)[1] for t in children.values())
    assert started == {"fork": ["fork"] * 4, "spawn": ["spawn"] * 4, "forkserver": ["fork"] * 4 + ["forkserver"]}[method]
    assert sum(calls(t, "square") for t in children.values()) == 20
    assert all(stands_alone(t) for t in children.values())
    listed = jarn_cli("traces").stdout.splitlines()  # the family together, the children under their parent
    assert listed[0].startswith(parent) and len(listed) == 1 + len(children) and all("  └ pool.py" in line for line in listed[1:])


FORKED = """import os
def work(n):
    return n
def main():
    work(0)
    pid = os.fork()
    if pid == 0:
        [work(i) for i in range(5)]
        os._exit(0)
    os.waitpid(pid, 0)
main()
"""


def test_a_forked_child_that_leaves_by_os_exit_saves_a_trace_that_stands_alone(jarn_cli, tmp_path):
    (tmp_path / "prog.py").write_text(FORKED)
    done = jarn_cli("run", "prog.py")
    assert done.returncode == 0 and done.stderr.count("jarn: trace") == 1, done.stderr
    parent, children = family(tmp_path / ".jarn" / "db.sqlite3", "prog.py")
    [(child_id, child)] = children.items()
    frames = [r for r in records(child) if r["type"] == "frame"]
    # The calls it was forked inside come first, as calls of its own trace.
    assert [(r["co_name"], r["event"]) for r in frames[:2]] == [("<module>", "call"), ("main", "call")]
    assert frames[0]["user_code_call_site"] is None and frames[1]["user_code_call_site"]["call_frame_id"] == frames[0]["frame_id"]
    assert calls(child, "work") == 5 and stands_alone(child)
    assert records(child)[0]["pid"] != records(traces(tmp_path / ".jarn" / "db.sqlite3")[parent])[0].get("pid")
    shown = jarn_cli("show", child_id).stdout
    assert "__main__.main()" in shown and shown.count("__main__.work(") == 5
    with open_store(tmp_path / ".jarn" / "db.sqlite3") as store:  # what the viewer lists its family by
        assert {t["trace_id"]: t["parent_trace_id"] for t in Viewer(str(store.name)).traces(store)} == {parent: "", child_id: parent}


CHILD = "import sys\ndef hello(n):\n    return n + 1\nprint(hello(len(sys.argv)), sys.argv[1:], sys.path[0] == '', file=sys.stderr)\n"
# jarn's own code gives no warning the child asks for; a folder with a __main__ runs as the
# interpreter runs it, not followed; a child where jarn cannot start (its msgpack is broken) runs
# as it would without jarn.
STARTS = """import os, subprocess, sys
kept = {k: v for k, v in os.environ.items() if k in ("LD_PRELOAD", "PYTHONMALLOC") or k.endswith("SAN_OPTIONS")}  # a sanitizer's
for command, env in [(["child.py", "a"], None), (["-m", "child", "b"], kept), (["-B", "-X", "warn_default_encoding", "-c", "import child", "c"], None),
                     (["pkg", "d"], None), (["child.py", "e"], {**kept, "PYTHONPATH": "broken"})]:
    done = subprocess.run([sys.executable, *command], capture_output=True, text=True, env=env)
    print(done.returncode, done.stdout, done.stderr)
"""


@pytest.mark.parametrize("follow", [True, False])
def test_python_children_of_subprocess_are_followed_when_asked(jarn_cli, tmp_path, child_environ, follow):
    (tmp_path / "prog.py").write_text(STARTS)
    (tmp_path / "child.py").write_text(CHILD)
    (tmp_path / "pkg").mkdir()
    (tmp_path / "pkg" / "__main__.py").write_text("print('folder')\n")
    (tmp_path / "broken" / "msgpack").mkdir(parents=True)
    (tmp_path / "broken" / "msgpack" / "__init__.py").write_text("raise ImportError('broken')\n")
    plain = subprocess.run([sys.executable, "prog.py"], cwd=tmp_path, env=child_environ, capture_output=True, text=True)
    done = jarn_cli("run", *["--follow-children"] * follow, "prog.py")
    assert (done.returncode, done.stdout) == (plain.returncode, plain.stdout) and "3 ['e']" in plain.stdout and "folder" in plain.stdout, done.stderr
    _, children = family(tmp_path / ".jarn" / "db.sqlite3", "prog.py")
    assert sorted(t["meta"]["source"] for t in children.values()) == (["-c import child c", "-m child b", "child.py a"] if follow else [])
    assert all(link(t)[1] == "subprocess" and calls(t, "hello") == 1 for t in children.values())


@pytest.mark.parametrize(("words", "split"), [
    (["child.py", "-c", "x"], ([], ["child.py", "-c", "x"])),
    (["-u", "-Wdefault", "-X", "dev", "-m", "mod", "-v"], (["-u", "-Wdefault", "-X", "dev"], ["-m", "mod", "-v"])),
    (["-Bc", "code", "a"], (["-B"], ["-c", "code", "a"])), (["-mpkg.mod"], ([], ["-m", "pkg.mod"])),
    (["--check-hash-based-pycs", "always", "--", "-script.py"], (["--check-hash-based-pycs", "always"], ["-script.py"])),
    (["-i", "script.py"], None), (["-"], None), ([], None), (["-u"], None), (["--version"], None), (["-c"], None),
])
def test_a_python_command_line_is_split_where_the_program_begins(words, split):
    assert split_python_command(words) == split


@pytest.mark.parametrize("store", ["store/db.sqlite3", "postgresql://jarn:hunter2@127.0.0.1:1/traces"])
def test_a_failed_save_keeps_the_exit_status_and_the_trace(jarn_cli, tmp_path, store):
    # The program itself makes the SQLite store unusable (a folder where its file would go); the
    # server is out of reach (nothing listens on port 1).
    (tmp_path / "prog.py").write_text("import os\ndef f():\n    return 1\nf()\nos.makedirs('store/db.sqlite3')\nraise SystemExit(3)\n")
    done = jarn_cli("run", "--db", store, "prog.py")
    line = done.stderr.splitlines()[-1]
    assert done.returncode == 3 and line.startswith("jarn: error: trace trc_") and "hunter2" not in done.stderr, done.stderr
    if store.startswith("postgresql"):
        assert line.endswith("; it was saved to .jarn/db.sqlite3 instead")
        [trace] = traces(tmp_path / ".jarn" / "db.sqlite3").values()
    else:
        written = tmp_path / line.rsplit(" it was written to ", 1)[1].removesuffix(" instead")
        assert written.parent == tmp_path / "store" and written.stat().st_mode & 0o777 == 0o600
        trace = msgpack.unpackb(written.read_bytes(), strict_map_key=False)
    assert calls(trace, "f") == 1
