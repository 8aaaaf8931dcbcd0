"""Sample custom device authentication.

Used when DEVICE_AUTHENTICATION.AUTHENTICATION_TYPE is custom: the broker runs the file named
by CUSTOM_AUTHENTICATION_FILEPATH once, then calls custom_authenticate for every connecting
client, one at a time. The client is accepted only when the result equals True (True or 1);
anything else ("yes", None, 0) refuses it. An exception is logged and refuses the client.

This sample refuses every client. A real check against a user table of your own:

    import hashlib, hmac, extension_globals

    def custom_authenticate(username, password, clientid, ipaddress):
        rows = list(extension_globals.db_connection.select(
            "SELECT salt, password_sha256 FROM my_devices WHERE username = ?", [username]))
        if not rows:
            return False
        salt, stored = rows[0]
        typed = hashlib.sha256((salt + password).encode()).hexdigest()
        return hmac.compare_digest(typed, stored)
"""


def custom_authenticate(username, password, clientid, ipaddress):
    return False
