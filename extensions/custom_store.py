"""Data-integration hooks.

With the custom hook DATA_INTEGRATION enabled in mqtt.conf, the broker calls these functions
one record at a time, in the order of the events, on its data-integration thread. What they
return is ignored; an exception is written to the broker log and the next record follows.

on_message_received_hook(record), for each message a client published:
    {'sender': client id, 'topic': ..., 'message': payload text,
     'timestamp': epoch seconds, 'datetime': 'YYYY-MM-DD HH:MM:SS'}
on_message_sent_hook(record), for each delivery to a client:
    {'sender': receiving client id, 'topic': ..., 'sent_packetid': ..., 'retain': 0 or 1,
     'qos': ..., 'message': ..., 'timestamp': ..., 'datetime': ...}

A payload that is not UTF-8 arrives as its bytes-literal text, e.g. "b'\\xff\\x00'".

Example: store every received message in a table of your own (SQLite back end):

    import extension_globals

    def on_message_received_hook(record):
        db = extension_globals.db_connection
        db.execute("CREATE TABLE IF NOT EXISTS my_messages "
                   "(sender TEXT, topic TEXT, message TEXT, received TEXT)")
        db.execute("INSERT INTO my_messages VALUES (?, ?, ?, ?)",
                   [record['sender'], record['topic'], record['message'], record['datetime']])
        db.commit()

On MySQL, PostgreSQL or SQL Server the handle is a lumora.Connection: the same execute with
? placeholders, then fetchone()/fetchall() for rows (on MySQL run "use <database>" first,
with extension_globals.db_connection.database).

Example: forward every message to the console's live feed:

    import json
    def on_message_received_hook(record):
        extension_globals.ui_websocket.send_message_to_all(json.dumps(record))
"""


def on_message_received_hook(record):
    pass


def on_message_sent_hook(record):
    pass
