// Start, stop and the listening and connection threads (the exported
// lifecycle functions live in lifecycle.cc).
#pragma once

// Entry of the listening thread; arg is the listening socket cast to intptr_t.
void* worker_fn(void*);
// Entry of a connection thread; arg is the connected socket cast to intptr_t.
void* conn_fn(void* arg);
// Connection stacks the server has mapped now (each 4 MiB and a guard page).
int conn_stacks_mapped();
