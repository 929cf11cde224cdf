// The command link client: a connection to another instance of the command
// processor over UDP on 127.0.0.1.
#pragma once

// Starts the client library once; 0.
int cmdlink_startup();
// Opens instance n to host:port with a time-out in ms; a handle (>= 0) or -1.
int cmdlink_open(int instance, const char* host, int port, int timeout_ms);
void cmdlink_close(int handle);
