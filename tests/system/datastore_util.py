"""Helpers of the datastore system tests: an installation tree with its settings, the
datastore step run in it (the datastore_probe test program), and read access to the
database servers through their command-line clients."""
import os
import random
import shutil
import socket
import sqlite3
import subprocess
from pathlib import Path

SOURCE = Path(os.environ.get("LUMORA_SOURCE_DIR", Path(__file__).resolve().parents[2]))
BUILD = Path(os.environ.get("LUMORA_BUILD_DIR", SOURCE.parent / "build"))
PROBE = BUILD / "tests" / "unit" / "datastore" / "datastore_probe"

# Status with which the probe ends when the datastore step returned to it.
RETURNED = 7


def env(name):
    return os.environ.get(name) or None


def unique_db():
    return "lumora_t_%d" % random.randrange(10**9)


def closed_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def set_key(path, section, key, value):
    """Sets key in section of an INI file (added at the section's end when missing)."""
    lines = Path(path).read_text().splitlines()
    out, current, done = [], None, False
    for line in lines:
        stripped = line.strip()
        if stripped.startswith("[") and stripped.endswith("]"):
            if current == section and not done:
                out.append("%s = %s" % (key, value))
                done = True
            current = stripped[1:-1]
        elif current == section and not done and "=" in stripped and not stripped.startswith(("#", ";")):
            if stripped.split("=", 1)[0].strip().lower() == key.lower():
                out.append("%s = %s" % (key, value))
                done = True
                continue
        out.append(line)
    if not done:
        if current != section:
            out.append("[%s]" % section)
        out.append("%s = %s" % (key, value))
    Path(path).write_text("\n".join(out) + "\n")


class Tree:
    """An installation tree with the shipped settings files."""

    def __init__(self, root):
        self.root = Path(root)
        for d in ("bin", "data", "conf"):
            (self.root / d).mkdir(parents=True, exist_ok=True)
        for f in (SOURCE / "conf").iterdir():
            shutil.copy(f, self.root / "conf" / f.name)
        self.set("application.conf", "LOGGING", "LOG_FILE_PATH", str(self.root / "broker.log"))

    def set(self, conf, section, key, value):
        set_key(self.root / "conf" / conf, section, key, value)

    def datastore(self, **keys):
        """Sets keys of datastore.conf given as SECTION__KEY=value."""
        for name, value in keys.items():
            section, key = name.split("__", 1)
            self.set("datastore.conf", section, key, value)

    @property
    def log(self):
        p = self.root / "broker.log"
        return p.read_text(errors="replace") if p.exists() else ""

    def run(self, extra_env=None):
        e = dict(os.environ)
        if env("LUMORA_TEST_ODBCSYSINI"):
            e["ODBCSYSINI"] = env("LUMORA_TEST_ODBCSYSINI")
        e.update(extra_env or {})
        return subprocess.run([str(PROBE)], cwd=self.root / "bin", env=e, capture_output=True, text=True,
                              timeout=120)


# ---- back ends ----------------------------------------------------------------------------

class SqliteDb:
    name = "sqlite"

    def __init__(self, tree):
        self.tree = tree
        self.dbname = unique_db() + ".db"

    def configure(self):
        self.tree.datastore(CONFIG__DB_SERVER="SQLITE", SQLITE__SQLITE_DB=self.dbname)

    def query(self, sql):
        with sqlite3.connect(self.tree.root / "data" / self.dbname) as c:
            return [tuple(str(v) if v is not None else None for v in row) for row in c.execute(sql)]

    def execute(self, sql):
        with sqlite3.connect(self.tree.root / "data" / self.dbname) as c:
            c.execute(sql)

    def tables(self):
        return {r[0] for r in self.query("SELECT name FROM sqlite_master WHERE type='table' "
                                         "AND name NOT LIKE 'sqlite_%'")}

    def drop(self):
        pass


class PostgresDb:
    name = "postgres"

    def __init__(self, tree):
        self.tree = tree
        self.dbname = unique_db()

    @staticmethod
    def available():
        return bool(env("LUMORA_TEST_PG_HOST"))

    def configure(self):
        self.tree.datastore(CONFIG__DB_SERVER="POSTGRES", POSTGRES__PSQLHOST=env("LUMORA_TEST_PG_HOST"),
                            POSTGRES__PSQLPORT=env("LUMORA_TEST_PG_PORT"), POSTGRES__PSQL_DB=self.dbname,
                            POSTGRES__PSQL_USER=env("LUMORA_TEST_PG_SUPERUSER"),
                            POSTGRES__PSQL_PASSWORD=env("LUMORA_TEST_PG_SUPERPASSWORD"))

    def _psql(self, sql, db=None):
        e = dict(os.environ, PGPASSWORD=env("LUMORA_TEST_PG_SUPERPASSWORD"))
        r = subprocess.run(["psql", "-h", env("LUMORA_TEST_PG_HOST"), "-p", env("LUMORA_TEST_PG_PORT"),
                            "-U", env("LUMORA_TEST_PG_SUPERUSER"), "-d", db or self.dbname, "-v",
                            "ON_ERROR_STOP=1", "-At", "-F", "\t", "-c", sql],
                           env=e, capture_output=True, text=True, timeout=60)
        assert r.returncode == 0, r.stderr
        return r.stdout

    def query(self, sql):
        out = self._psql(sql)
        return [tuple(None if v == "" else v for v in line.split("\t")) for line in out.splitlines()]

    def execute(self, sql):
        self._psql(sql)

    def admin(self, sql):
        self._psql(sql, db="postgres")

    def tables(self):
        return {r[0] for r in self.query("SELECT table_name FROM information_schema.tables "
                                         "WHERE table_schema = 'public'")}

    def drop(self):
        try:
            self.admin('DROP DATABASE IF EXISTS "%s" WITH (FORCE)' % self.dbname)
        except AssertionError:
            pass


class MariaDb:
    name = "mariadb"

    def __init__(self, tree):
        self.tree = tree
        self.dbname = unique_db()

    @staticmethod
    def available():
        return bool(env("LUMORA_TEST_MY_HOST")) and bool(env("LUMORA_TEST_MY_SOCKET"))

    def configure(self):
        self.tree.datastore(CONFIG__DB_SERVER="MYSQL", MYSQL__DBHOST=env("LUMORA_TEST_MY_HOST"),
                            MYSQL__DBPORT=env("LUMORA_TEST_MY_PORT"), MYSQL__MYSQL_DB=self.dbname,
                            MYSQL__MYSQL_USER=env("LUMORA_TEST_MY_USER"),
                            MYSQL__MYSQL_PASSWORD=env("LUMORA_TEST_MY_PASSWORD"))

    def _mysql(self, sql, db=None):
        args = ["mariadb", "--no-defaults", "-h", env("LUMORA_TEST_MY_HOST"), "-P", env("LUMORA_TEST_MY_PORT"),
                "-u", env("LUMORA_TEST_MY_USER"), "-p" + env("LUMORA_TEST_MY_PASSWORD"), "-N", "-B"]
        if db is not False:
            args.append(db or self.dbname)
        r = subprocess.run(args + ["-e", sql], capture_output=True, text=True, timeout=60)
        assert r.returncode == 0, r.stderr
        return r.stdout

    def query(self, sql):
        return [tuple(None if v == "NULL" else v for v in line.split("\t"))
                for line in self._mysql(sql).splitlines()]

    def execute(self, sql):
        self._mysql(sql)

    def tables(self):
        return {r[0] for r in self.query("SHOW TABLES")}

    def drop(self):
        try:
            self._mysql("DROP DATABASE IF EXISTS `%s`" % self.dbname, db=False)
        except AssertionError:
            pass
