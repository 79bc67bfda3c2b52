"""The trace store: saving, listing, finding, loading, deleting, on every engine."""

import os
import sqlite3
import stat
import subprocess
import sys
import threading

import msgpack
import pytest

from jarn import db, store as stores
from jarn.store import StoreError, open_store, save_trace, save_traces
from jarn.store.traces import Summarised


def make_trace(records: int = 2, threads: int = 1, source: str = "pytest") -> bytes:
    frames = [{"type": "start_test", "test_id": "t.py::test_a", "timestamp": 10.0}]
    frames += [{"type": "frame", "event": "call", "timestamp": 10.0 + i} for i in range(1, records)]
    return msgpack.packb({
        "command_line_args": ["prog.py", "--x"], "current_commit_sha": None, "frames": {1000 + t: frames for t in range(threads)},
        "frames_of_interest": frames, "main_thread_id": 1, "meta": {"version": "1", "source": source}, "trace_id": "trc_x"})


class Pieces(list):
    """A trace handed out in pieces, as the profiler's take_trace_pieces does."""

    def __init__(self, trace: bytes, step: int, source: str = "pytest") -> None:
        super().__init__(trace[i : i + step] for i in range(0, len(trace), step))
        self.summary = (["prog.py", "--x"], source, 0, 0)


@pytest.mark.parametrize("given", [bytes, lambda t: Pieces(t, 333), lambda t: Pieces(t, 2500),
                                   lambda t: Summarised(t, ["prog.py", "--x"], "pytest", 1500, "t.py::test_a", 499.0)],
                         ids=["bytes", "small pieces", "big pieces", "summarised"])
def test_a_trace_is_stored_in_chunks_and_summarised_as_it_is_written(store_name, monkeypatch, given):
    monkeypatch.setattr(stores.chunks, "CHUNK_SIZE", 1000)
    trace = make_trace(records=500, threads=2)
    row = db.save_trace_in_sqlite(store_name, "trc_BIG", timeout=5, msgpack=given(trace))
    with open_store(store_name) as store:
        chunks = store.engine.execute("SELECT size, codec, length(data) FROM trace_chunks WHERE row_id = ? ORDER BY seq", (row,)).fetchall()
        assert [c[0] for c in chunks] == [1000] * (len(trace) // 1000) + [len(trace) % 1000]
        assert all(codec == stores.codec.ZSTD and stored < size / 3 for size, codec, stored in chunks[1:-1])  # its records repeat themselves
        assert store.load(row) == trace
        [info] = store.list()
        source = store.source(row)
        # read from any offset, across chunk boundaries
        assert [source.open(at).read(700) for at in (0, 700, 1999)] == [trace[:700], trace[700:1400], trace[1999:2699]]
    assert (info.trace_id, info.command_line, info.source, info.record_count, info.size, info.duration, info.what) == (
        "trc_BIG", ["prog.py", "--x"], "pytest", 1500, len(trace), 499.0, "t.py::test_a")
    assert info.host and info.username


def test_many_traces_are_saved_in_one_transaction_all_or_none(store_name):
    class Broken(Pieces):
        def __iter__(self):
            yield self[0]
            raise OSError("the profiler went away")

    rows = save_traces(store_name, [(f"trc_{i}", make_trace(i + 2)) for i in range(3)])
    with pytest.raises(OSError, match="went away"):
        save_traces(store_name, [("trc_kept_not", make_trace()), ("trc_broken", Broken(make_trace(), 50))])
    with open_store(store_name) as store:
        assert [(r.row_id, r.trace_id, r.record_count) for r in store.list()] == [(rows[2], "trc_2", 8), (rows[1], "trc_1", 6), (rows[0], "trc_0", 4)]


def test_small_traces_summarised_beforehand_are_listed_as_read_and_take_ids_never_used(store_name):
    # A web server's traces come with their summary: saved several at once or alone, each is
    # listed as reading its bytes would list it, under an id no trace ever had.
    traces = [make_trace(i + 2, source=f"GET /items/{i}") for i in range(3)]
    given = [Summarised(t, ["prog.py", "--x"], f"GET /items/{i}", 2 * (i + 2), f"GET /items/{i}", float(i + 1)) for i, t in enumerate(traces)]
    [gone] = save_traces(store_name, [("trc_gone", make_trace())])
    with open_store(store_name) as store:
        store.remove(["trc_gone"])
    rows = save_traces(store_name, [(f"trc_{i}", s) for i, s in enumerate(given)]) + save_traces(store_name, [("trc_3", given[0])])
    plain = save_traces(store_name, [(f"trc_{i}", t) for i, t in enumerate(traces)])
    assert rows == sorted(rows) and rows[0] > gone and len(set(rows + plain)) == 7
    with open_store(store_name) as store:
        listed = {r.row_id: r for r in store.list()}
        assert [store.load(row) for row in rows] == traces + traces[:1]
    what = lambda r: (r.command_line, r.source, r.record_count, r.size, r.label, r.duration, r.parent_trace_id)  # noqa: E731
    assert [what(listed[row]) for row in rows[:3]] == [what(listed[row]) for row in plain]
    assert what(listed[rows[3]]) == what(listed[plain[0]])


def _old_store(path, version):
    columns = ", label TEXT NOT NULL DEFAULT '', duration REAL" if version == 2 else ""
    sqlite3.connect(path).executescript(
        f"CREATE TABLE traces (row_id INTEGER PRIMARY KEY AUTOINCREMENT, trace_id TEXT NOT NULL, created_at REAL NOT NULL,"
        f" size INTEGER NOT NULL, command_line TEXT NOT NULL, source TEXT NOT NULL, record_count INTEGER NOT NULL{columns});"
        "CREATE TABLE trace_chunks (row_id INTEGER NOT NULL REFERENCES traces (row_id) ON DELETE CASCADE,"
        " seq INTEGER NOT NULL, data BLOB NOT NULL, PRIMARY KEY (row_id, seq));"
        "INSERT INTO traces (row_id, trace_id, created_at, size, command_line, source, record_count) VALUES (1, 'trc_OLD', 1.0, 7, '[\"old.py\"]', '', 0);"
        # an older jarn's chunks were of any size
        "INSERT INTO trace_chunks VALUES (1, 0, x'0102'); INSERT INTO trace_chunks VALUES (1, 1, x'030405'); INSERT INTO trace_chunks VALUES (1, 2, x'0607');"
        f"PRAGMA user_version = {version};").connection.close()


@pytest.mark.parametrize("version", [1, 2])
def test_stores_of_older_schemas_are_brought_up_to_date_and_still_read(tmp_path, version):
    path = str(tmp_path / "db.sqlite3")
    _old_store(path, version)
    first = save_trace(path, "trc_ABC1", make_trace(1))
    odd = save_trace(path, "trc_ABD2", b"\xc1garbage")  # stored all the same
    second = save_trace(path, "trc_ABC1", make_trace(4, source="GET /x"))
    assert sqlite3.connect(path).execute("PRAGMA user_version").fetchone()[0] == stores.schema.SCHEMA_VERSION
    with open_store(path) as store:
        assert [(r.trace_id, r.record_count, r.what, r.duration) for r in store.list()] == [
            ("trc_ABC1", 8, "GET /x", 3.0), ("trc_ABD2", 0, "", None), ("trc_ABC1", 2, "t.py::test_a", 0.0), ("trc_OLD", 0, "old.py", None)]
        assert store.load(odd) == b"\xc1garbage" and store.load(1) == bytes(range(1, 8))
        assert store.source(1).open(3).read() == bytes(range(4, 8))
        assert [r.row_id for r in store.find("trc_ABC")] == [first, second] == [r.row_id for r in store.find("trc_ABC1")]


def test_prefixes(store_name):
    rows = [save_trace(store_name, trace_id, make_trace()) for trace_id in ("trc_ABC1", "trc_ABD2", "trc_ABC1")]
    with open_store(store_name) as store:
        assert [r.row_id for r in store.find("trc_ABC")] == [rows[0], rows[2]] and store.latest().row_id == rows[2]
        assert store.find("trc_Z") == [] and store.find("trc_A%") == [] and store.find("trc_A_C") == []  # LIKE wildcards are plain
        with pytest.raises(StoreError, match="'trc_AB' matches 2 traces"):
            store.find("trc_AB")
        assert [r.row_id for r in store.list(limit=1)] == [rows[2]]


def newer_schema(path):
    save_trace(str(path), "trc_1", make_trace())
    sqlite3.connect(path).execute(f"PRAGMA user_version = {stores.schema.SCHEMA_VERSION + 1}")


def _load_row_7(path):
    with open_store(path) as store:
        return store.load(7)


def _listed(path):
    with open_store(path) as store:
        return store.list()


@pytest.mark.parametrize(("setup", "call", "message"), [
        (lambda p: None, _listed, "no trace database at "),
        (lambda p: p.write_bytes(b"this is not sqlite at all" * 100), _listed, "not a database"),
        (lambda p: sqlite3.connect(p).execute("CREATE TABLE other (x)"), _listed, "is not a jarn trace database"),
        (newer_schema, _listed, "was written by a newer jarn"),
        (newer_schema, lambda p: save_trace(p, "t", b"\x80"), "newer jarn"),
        (lambda p: save_trace(str(p), "t", b"\x80"), _load_row_7, "no stored trace with row id 7"),
])
def test_bad_stores_are_refused_in_one_line(tmp_path, setup, call, message):
    setup(tmp_path / "db.sqlite3")
    with pytest.raises(StoreError, match=message) as refused:
        call(str(tmp_path / "db.sqlite3"))
    assert "\n" not in str(refused.value)


def test_the_store_is_its_owners_alone(tmp_path, caplog):
    save_trace(str(tmp_path / ".jarn" / "db.sqlite3"), "trc_1", make_trace())
    modes = {p.name: stat.S_IMODE(p.stat().st_mode) for p in (tmp_path / ".jarn", tmp_path / ".jarn" / "db.sqlite3")}
    assert modes == {".jarn": 0o700, "db.sqlite3": 0o600} and (tmp_path / ".jarn" / ".gitignore").read_text() == "*\n"
    assert "can be read by others" not in caplog.text
    os.chmod(tmp_path / ".jarn", 0o755)
    for _ in range(3):
        _listed(tmp_path / ".jarn" / "db.sqlite3")
    assert caplog.text.count("can be read by others") == 1 and "drwxr-xr-x" in caplog.text


def test_a_full_disk_is_reported_as_such_and_the_store_stays_readable(small_disk):
    path = small_disk / ".jarn" / "db.sqlite3"
    first = save_trace(path, "trc_first", make_trace())
    with pytest.raises(StoreError, match="disk full") as full:
        for n in range(20):
            save_trace(path, f"trc_{n}", os.urandom(200_000))
    assert "rollback" not in str(full.value) and "\n" not in str(full.value)
    with open_store(path) as store:
        assert store.load(first) == make_trace() and store.list()[-1].trace_id == "trc_first"


def test_viewers_indexing_one_new_trace_at_once_all_succeed(store_name):
    from jarn.store import index
    import product_traces as made  # noqa: PLC0415

    row = save_trace(store_name, "trc_big", made.trace([r for i in range(11000) for r in made.call_pair(f"app.f{i % 7}", i, i + 0.5)]))
    start, results = threading.Barrier(3), []

    def view():
        with open_store(store_name) as store:
            start.wait()
            results.append(index.summary(store.engine, row).calls)

    viewers = [threading.Thread(target=view) for _ in range(3)]
    for viewer in viewers:
        viewer.start()
    for viewer in viewers:
        viewer.join()
    assert results == [11000] * 3  # more records than the index writes at once


SAVER = """
import sys
from jarn.store import open_store, save_trace
name, n = sys.argv[1], int(sys.argv[2])
print("ready", flush=True)
sys.stdin.readline()  # all start at once
for i in range(5):
    save_trace(name, f"trc_{n}_{i}", bytes.fromhex(sys.argv[3]), timeout=120)
    with open_store(name) as store:  # reading goes on while the others save
        assert store.find(f"trc_{n}_{i}")[0].record_count == 22
"""


@pytest.mark.parametrize("made_first", [True, False], ids=["store made first", "savers make the store"])
def test_eight_processes_saving_at_once_all_land(store_name, made_first):
    # Made first, the savers race for the rows; else also to make the store (its journal mode too).
    first = ["trc_first"] if made_first else []
    if made_first:
        save_trace(store_name, "trc_first", make_trace())
    savers = [subprocess.Popen([sys.executable, "-c", SAVER, store_name, str(n), make_trace(11).hex()], stdin=subprocess.PIPE,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                               env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)}) for n in range(8)]
    assert [saver.stdout.readline() for saver in savers] == ["ready\n"] * 8
    for saver in savers:
        saver.stdin.write("go\n")
        saver.stdin.flush()
    errors = [saver.communicate(timeout=300)[1] for saver in savers]
    assert [saver.returncode for saver in savers] == [0] * 8, errors
    with open_store(store_name) as store:
        assert sorted(r.trace_id for r in store.list()) == sorted([*first, *(f"trc_{n}_{i}" for n in range(8) for i in range(5))])


@pytest.mark.parametrize("how", ["wrong password", "no such database", "no server"])
def test_a_team_store_out_of_reach_is_one_line_naming_it_without_the_password(postgres, how):
    from stores import _free_port  # noqa: PLC0415

    url = {"wrong password": postgres.url("postgres", password="not-the-pw-42"), "no such database": postgres.url("nothere"),
           "no server": f"postgresql://jarn:s3cret-pw@127.0.0.1:{_free_port()}/elsewhere"}[how]
    with pytest.raises(StoreError) as refused:
        save_trace(url, "trc_lost", make_trace())
    message = str(refused.value)
    assert "\n" not in message and "s3cret-pw" not in message and "not-the-pw-42" not in message, message
    assert "on 127.0.0.1:" in message and ("'postgres'" if how == "wrong password" else "'nothere'" if how == "no such database" else "'elsewhere'") in message
    assert {"wrong password": "password authentication failed", "no such database": "does not exist", "no server": "refused"}[how] in message


def test_without_psycopg_a_url_says_what_to_install(tmp_path):
    done = subprocess.run([sys.executable, "-c", "import sys; sys.modules['psycopg'] = None\nfrom jarn.cli import main\n"
                           "sys.exit(main(['traces', '--db', 'postgresql://u:pw@db.example/traces']))"],
                          capture_output=True, text=True, env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)})
    assert (done.returncode, done.stderr) == (2, 'jarn: error: a PostgreSQL store needs psycopg 3: pip install "psycopg[binary]>=3.1" (the postgres extra of jarn-profiler)\n')


def test_values_are_searched_by_word_number_and_prefix_on_either_engine(store_name):
    from jarn.store import index
    import product_traces as made  # noqa: PLC0415

    records = [r for i in range(300) for r in made.call_pair(f"shop.f{i % 3}", i, i + 0.5, arguments={"code": f"discount-{i}", "rate": i / 4},
                                                            result={"note": "Quince jam" if i == 7 else "pear"})]
    row = save_trace(store_name, "trc_words", made.trace(records))
    with open_store(store_name) as store:
        def found(text):
            return [c["id"] for c in index.search_values(store.engine, row, text, 1000)]

        assert len(found("discount")) == 300 and len(found("pear")) == 299  # a word, in every call but one
        assert found("quince JAM") == found("quin") == [8]  # case aside; the last word as a prefix
        assert found("discount-42") == [43] and found("10.25") == [42]  # a value as typed, a number
        assert found("nothing-like-it") == [] and found("  ") == []
