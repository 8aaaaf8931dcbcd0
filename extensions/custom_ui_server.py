"""Extra pages of the web console.

The console calls custom_urls() once when it starts. It returns
    {'urls': [{path: function}, ...], 'URL_REDIRECT': url or False}
Each path is served for GET and POST to logged-in users; its function receives the request
data (GET: the query arguments as a dict, or the JSON of the first argument's name; POST: the
body read as JSON) and returns
    - the name of a file in the console's ui folder, rendered as a page,
    - a dict, sent as JSON,
    - a text or bytes, sent as they are.
URL_REDIRECT, when it is a URL, is opened after a successful login instead of the main page.

Example: a page that shows the number of stored messages of a table of your own:

    import extension_globals

    def message_count(data):
        rows = list(extension_globals.db_connection.select("SELECT count(*) FROM my_messages"))
        return {"count": rows[0][0] if rows else 0}

    def custom_urls():
        return {'urls': [{'/custom/message-count': message_count}], 'URL_REDIRECT': False}
"""


def custom_urls():
    return {'urls': [], 'URL_REDIRECT': False}
