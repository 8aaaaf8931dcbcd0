"""Objects the broker hands to the extension files, kept for the other files to use.

The broker calls each setter once at start-up:
  set_ui_websocket_object_for_extn(server)  the console's live feed (lumora.LiveFeedServer)
  set_mqtt_publish_hook(private_publish)    the publish command (lumora.private_publish)
  set_db_connection_for_extn(connection)    the database handle of the configured back end:
                                            lumora.SqliteWorker on SQLite, lumora.Connection
                                            on MySQL, PostgreSQL and SQL Server

Other files read them from here, e.g.

    import extension_globals
    if extension_globals.mqtt_publish is not None:
        extension_globals.mqtt_publish("user", "device-1", "cmd/device-1", "on", 1)

Run "import lumora; help(lumora)" in an extension to see every object and its use.
"""

ui_websocket = None
mqtt_publish = None
db_connection = None


def set_ui_websocket_object_for_extn(server):
    global ui_websocket
    ui_websocket = server


def set_mqtt_publish_hook(private_publish):
    global mqtt_publish
    mqtt_publish = private_publish


def set_db_connection_for_extn(connection):
    global db_connection
    db_connection = connection
