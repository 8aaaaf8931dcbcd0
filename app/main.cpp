// Broker: the management server of the Lumora MQTT broker. Takes no arguments; runs with
// <root>/bin as its working directory (see startup.h for the start-up order).
#include "app/startup.h"

int main() {
    app::startup::run();
}
