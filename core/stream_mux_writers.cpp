// The program's own container writers, by container.
#include "core/stream.h"
#include "core/stream_mux.h"
#include "record/mux/container.h"

namespace {

// In the order of ContainerType: none, TS, FLV, MP4.
static_assert(kContainerNone == 0 && kContainerTs == 1 && kContainerFlv == 2 && kContainerMp4 == 3);
const MuxWriterSet kWriters = {{nullptr, &kTsContainer, &kFlvContainer, &kMp4Container}};

}  // namespace

const MuxWriterSet* stream_mux_default_ops() { return &kWriters; }
