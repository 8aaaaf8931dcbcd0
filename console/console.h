#pragma once
// The web console module: what the start-up calls.
//
//   load_console(store)        start-up step 5: binds the console queries of the configured back
//                              end (nothing is served yet).
//   start_console_thread(b)    start-up step 10 (persistence on): the console thread, which runs
//                              runhttpserver(); the broker object is handed to the handlers.
//   runhttpserver()            the thread's body: MyHttpHandler(); when that fails (the port
//                              cannot be bound, the custom routes cannot be read) it prints
//                              "Unable to bind with Port  <port> . Restart Zentrail", logs the
//                              failure and ends the process.
//   MyHttpHandler()            sets the server up (routes with the custom routes of
//                              custom_ui_server, session store, login, handlers) and runs its
//                              event loop on the calling thread; returns only by throwing.
#include <memory>

namespace commands {
class ConsoleCommands;
}
namespace datastore {
class Store;
}

namespace console {

void load_console(std::shared_ptr<datastore::Store> store);
void start_console_thread(commands::ConsoleCommands* broker);
void runhttpserver();
[[noreturn]] void MyHttpHandler();

}  // namespace console
