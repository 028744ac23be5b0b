// The socket client of the core tests, built into this program too: one client, one behaviour.
#include "core/UnixLineClient.cpp"
