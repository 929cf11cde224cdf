// The capture thread: builds the capture pipeline and runs its frame loop.
#pragma once

#include "platform/dmai/dmai.h"

// Posts a message (a capture stream queue or the settings marker) into the
// capture thread's event FIFO; nothing while the thread has none.
void capture_post_event(void* msg);
// Publishes the thread's event FIFO / deletes it (capture thread).
void capture_set_event_fifo(Fifo_Handle fifo);
void capture_delete_event_fifo();
// -1 after the thread gave up (a set-up failure), else 0.
int capture_error_state();
