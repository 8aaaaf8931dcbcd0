"""Default device authentication through real clients: the built-in inter-broker account is no
device's login and follows INTER_BROKER_PASSWORD at every start; an empty stored password admits
nobody; with persistence off the credentials come from an existing SQLite file, which is never
created or changed."""

import hashlib
import os
import re
import sqlite3
import uuid

import pytest

from broker_util import prepare, pub, started
from conftest import set_conf
from test_broker_startup_load import backend, drop_database

IBC_USER, IBC_DEFAULT_PASSWORD = "lumora_ibc", "lumora_ibc_password"


def salted(password):
    salt = os.urandom(16)
    return salt.hex() + ":" + hashlib.sha256(salt + password.encode()).hexdigest()


def verifies(stored, password):
    salt, digest = stored.split(":")
    return hashlib.sha256(bytes.fromhex(salt) + password.encode()).hexdigest() == digest


def login(ports, clientid, user, password=None, version="311"):
    args = ["-i", clientid, "-u", user, "-V", version]
    if password is not None:
        args += ["-P", password]
    return pub(ports, "t", "m", *args).returncode == 0


def default_auth(tree, kind="SQLITE"):
    set_conf(tree, "mqtt.conf", "DEVICE_AUTHENTICATION", "AUTHENTICATION", "default")
    set_conf(tree, "datastore.conf", "CONFIG", "DB_SERVER", kind)
    return prepare(tree)


def stored_ibc_password(kind, tree, name):
    if kind == "SQLITE":
        con = sqlite3.connect(tree / "data" / "lumora.db")
        try:
            rows = con.execute("SELECT customer_password FROM authentication_details "
                               "WHERE customer_username = ?", (IBC_USER,)).fetchall()
        finally:
            con.close()
        return [r[0] for r in rows]
    return None  # read only on SQLite; the server back ends are checked through the logins


@pytest.mark.parametrize("kind", ["SQLITE", "POSTGRES", "MYSQL"])
def test_inter_broker_account_is_for_peer_links_only_and_follows_its_setting(tree, start_broker, kind):
    name = "lumora_t_" + uuid.uuid4().hex[:10]
    ports = default_auth(tree, kind)
    backend(kind, tree, name)  # settings of the server back end (skips without its server)
    try:
        # Clustering off: no link can come, so the account admits nobody.
        broker = started(start_broker, tree)
        for clientid in ["anything", "vavodedo4_127.0.0.1_127.0.0.2"]:
            for version in ["311", "5"]:
                assert not login(ports, clientid, IBC_USER, IBC_DEFAULT_PASSWORD, version), (clientid, version)
        broker.stop()

        # A new password and clustering on: the old password is gone, the new one opens the link
        # client ids, and still no device's.
        set_conf(tree, "mqtt.conf", "CLUSTERING_SETUP", "INTER_BROKER_PASSWORD", "fresh-secret")
        set_conf(tree, "mqtt.conf", "CLUSTERING_SETUP", "CLUSTERING", "true")
        broker = started(start_broker, tree)
        link = "vavodedo5_127.0.0.1_127.0.0.2"
        assert not login(ports, link, IBC_USER, IBC_DEFAULT_PASSWORD), broker.log()[-4000:]
        assert login(ports, link, IBC_USER, "fresh-secret"), broker.log()[-4000:]
        assert login(ports, "vavodedo4_127.0.0.1_127.0.0.2", IBC_USER, "fresh-secret", "5"), \
            broker.log()[-4000:]
        assert not login(ports, "sensor-1", IBC_USER, "fresh-secret"), broker.log()[-4000:]
        stored = stored_ibc_password(kind, tree, name)
        if stored is not None:
            # One row, in the stored (salted) form of the new password.
            assert len(stored) == 1 and len(stored[0]) == 97 and verifies(stored[0], "fresh-secret"), stored
    finally:
        drop_database(kind, name)


def test_an_empty_stored_password_never_matches(tree, start_broker):
    ports = default_auth(tree)
    started(start_broker, tree).stop()  # the schema
    con = sqlite3.connect(tree / "data" / "lumora.db")
    con.executemany("INSERT INTO authentication_details (customer_username, customer_password, clients) "
                    "VALUES (?, ?, '[\"*\"]')",
                    [("blank", ""), ("hashed_blank", salted("")), ("keyed", salted("k3y"))])
    con.commit()
    con.close()
    started(start_broker, tree)
    assert login(ports, "d1", "keyed", "k3y")
    for user in ["blank", "hashed_blank"]:
        for password in [None, ""]:
            for version in ["311", "5"]:
                assert not login(ports, "d1", user, password, version), (user, password, version)


def test_with_persistence_off_and_no_database_file_every_device_is_refused_with_one_notice(
        tree, start_broker):
    ports = default_auth(tree)
    set_conf(tree, "datastore.conf", "RELATIONAL_PERSISTENCE", "RELATIONAL_PERSISTENCE_ENABLED", "false")
    before = sorted(os.listdir(tree / "data"))
    broker = started(start_broker, tree)
    note = "No MQTT credentials found in ../data/quarnvale: every device will be refused"
    assert note in broker.stdout()
    assert not login(ports, "d1", "someone", "pw")
    log = broker.log()
    assert log.count(note) == 1, log[-3000:]
    assert "no such table" not in log.lower()
    assert not re.search(r"(^|\n)ERROR:|:ERROR\]", log), log[-3000:]
    broker.stop()
    assert sorted(os.listdir(tree / "data")) == before


def test_with_persistence_off_an_existing_database_file_is_read_and_left_as_it_is(tree, start_broker):
    ports = default_auth(tree)
    set_conf(tree, "datastore.conf", "RELATIONAL_PERSISTENCE", "RELATIONAL_PERSISTENCE_ENABLED", "false")
    path = tree / "data" / "quarnvale"
    con = sqlite3.connect(path)
    con.execute("CREATE TABLE authentication_details (auth_id INTEGER PRIMARY KEY, customer_username TEXT, "
                "customer_password TEXT, clients TEXT)")
    con.executemany("INSERT INTO authentication_details (customer_username, customer_password, clients) "
                    "VALUES (?, ?, ?)", [("dev", salted("devpw"), '["dev*"]'), ("plain", "plainpw", '["*"]')])
    con.commit()
    con.close()
    content = path.read_bytes()
    before = sorted(os.listdir(tree / "data"))
    broker = started(start_broker, tree)
    assert login(ports, "dev-7", "dev", "devpw")
    assert login(ports, "x", "plain", "plainpw", "5")
    assert not login(ports, "other", "dev", "devpw")
    assert not login(ports, "dev-7", "dev", "wrong")
    assert "No MQTT credentials found" not in broker.stdout() + broker.log()
    broker.stop()
    assert path.read_bytes() == content
    assert sorted(os.listdir(tree / "data")) == before
