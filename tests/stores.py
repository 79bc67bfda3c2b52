"""Stores for the tests: every store test runs on a SQLite file and on a real PostgreSQL server.

The server is Debian's PostgreSQL (its binaries in /usr/lib/postgresql/NN/bin), started once per
test session on a temporary folder, as an unprivileged user when the tests run as root (initdb
refuses root), listening on 127.0.0.1 on a free port with password authentication. Each test
gets a database of its own. Without the binaries, or psycopg, the PostgreSQL cases are skipped
with the reason.
"""

from __future__ import annotations

import itertools
import os
import pwd
import shutil
import socket
import subprocess
import tempfile
from pathlib import Path

import pytest

ENGINES = ["sqlite", "postgresql"]
USER, PASSWORD = "jarn", "s3cret-pw"


def _server_binaries() -> Path | None:
    found = sorted(Path("/usr/lib/postgresql").glob("*/bin/initdb"))
    return found[-1].parent if found else None


def _free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Server:
    def __init__(self, port: int) -> None:
        self.port = port
        self.databases = itertools.count(1)

    def url(self, database: str, password: str = PASSWORD) -> str:
        return f"postgresql://{USER}:{password}@127.0.0.1:{self.port}/{database}"

    def new_database(self) -> str:
        import psycopg

        name = f"t{os.getpid()}_{next(self.databases)}"
        with psycopg.connect(self.url("postgres"), autocommit=True) as conn:
            conn.execute(f"CREATE DATABASE {name}")
        return self.url(name)


@pytest.fixture(scope="session")
def postgres():
    """A PostgreSQL server of the test session's own."""
    binaries = _server_binaries()
    if binaries is None:
        pytest.skip("PostgreSQL's server binaries are not installed (apt-get install postgresql): the PostgreSQL cases are skipped")
    pytest.importorskip("psycopg", reason='psycopg is not installed (pip install "psycopg[binary]>=3.1"): the PostgreSQL cases are skipped')
    folder = Path(tempfile.mkdtemp(prefix="jarn-pg-"))
    (folder / "pw").write_text(PASSWORD)
    run_as = {}
    if os.geteuid() == 0:  # initdb refuses root: the server runs as an unprivileged user
        user = next(pwd.getpwnam(name) for name in ("postgres", "nobody") if name in {u.pw_name for u in pwd.getpwall()})
        run_as = {"user": user.pw_uid, "group": user.pw_gid}
        for path in (folder, folder / "pw"):
            os.chown(path, user.pw_uid, user.pw_gid)
    # The server is not the program under test: no sanitizer runtime is preloaded into it.
    run_as["env"] = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS")}
    data, port = folder / "data", _free_port()
    subprocess.run([str(binaries / "initdb"), "-D", str(data), "-U", USER, "--pwfile", str(folder / "pw"), "-A", "scram-sha-256", "-E", "UTF8"],
                   check=True, capture_output=True, **run_as)
    options = f"-p {port} -k {folder} -c listen_addresses=127.0.0.1 -c max_connections=100 -c fsync=off"
    started = subprocess.run([str(binaries / "pg_ctl"), "-D", str(data), "-l", str(folder / "log"), "-w", "-o", options, "start"],
                             capture_output=True, text=True, **run_as)
    if started.returncode != 0:
        pytest.fail(f"PostgreSQL did not start: {started.stderr or started.stdout}\n{(folder / 'log').read_text(errors='replace')[-2000:]}")
    try:
        yield Server(port)
    finally:
        subprocess.run([str(binaries / "pg_ctl"), "-D", str(data), "-m", "immediate", "stop"], capture_output=True, **run_as)
        shutil.rmtree(folder, ignore_errors=True)


@pytest.fixture(params=ENGINES)
def store_name(request, tmp_path: Path) -> str:
    """A new, empty store's name, once per engine."""
    if request.param == "postgresql":
        return request.getfixturevalue("postgres").new_database()
    return str(tmp_path / "store" / "db.sqlite3")


@pytest.fixture
def small_disk(tmp_path: Path):
    """A folder on a file system of 1 MiB of its own (a tmpfs), to fill up."""
    folder = tmp_path / "small"
    folder.mkdir()
    mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs", str(folder)], capture_output=True, text=True)
    if mounted.returncode != 0:
        pytest.skip(f"cannot mount a small file system here ({mounted.stderr.strip() or 'mount failed'}): a full disk is not tried")
    yield folder
    subprocess.run(["umount", "-l", str(folder)], check=False)
