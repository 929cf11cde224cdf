// Placeholder until the FLV writer exists (it replaces this file and fills
// the table): an FLV container cannot be opened, so a reader asking for one
// fails to create its muxer ("failed to create muxer mux_type=2"). Its bound
// is the reader's (stream_mux_bound: the entry plus 512 bytes).
#include "record/mux/container.h"

namespace {

void* flv_open(const MuxStreamSet&) { return nullptr; }
int flv_write(void*, MuxSample&, MuxSink&) { return -1; }
void flv_close(void*) {}
int flv_error(void*) { return 0; }
void flv_set_error(void*, int) {}

}  // namespace

const MuxContainerOps kFlvContainer = {
    .open = flv_open,
    .write = flv_write,
    .flush = nullptr,
    .finish = nullptr,
    .close = flv_close,
    .max_output = nullptr,
    .error = flv_error,
    .set_error = flv_set_error,
};
