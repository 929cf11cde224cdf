// The codec engine: one engine, "encode", holding the board's local
// algorithms ("h264enc", "jpegenc", "h264dec", "jpegdec" in group 1 and the
// sound codecs). An engine handle is what VIDENC1_create and IMGENC1_create
// take. Opening and closing take no lock: callers serialise the group-1
// codecs themselves.
#pragma once

#include <cstdint>

enum Engine_Error : int32_t {
  Engine_EOK = 0,
  Engine_EEXIST = 1,       // no engine of that name
  Engine_ENOMEM = 2,
  Engine_ERUNTIME = 7,
  Engine_ECODECCREATE = 8,  // an algorithm's creation failed
  Engine_EINVAL = 10,
  Engine_ENOTAVAIL = 12,    // no algorithm of that name
  Engine_ENOTFOUND = 15,
};

struct Engine_Attrs {
  const char* procId;  // unused on this board
};

struct Engine_Obj;
using Engine_Handle = Engine_Obj*;

// Opens the engine of that name; nullptr (ec receives the reason) when it does
// not exist or a failure was injected. attrs may be nullptr.
Engine_Handle Engine_open(const char* name, const Engine_Attrs* attrs, Engine_Error* ec);
// Closes an engine; its algorithm instances must be deleted before.
void Engine_close(Engine_Handle engine);
// The error of the engine's last failed creation (Engine_EOK when none).
Engine_Error Engine_getLastError(Engine_Handle engine);

// Algorithm names of the engine and their groups.
enum class Engine_AlgKind { none, h264enc, jpegenc, h264dec, jpegdec, aacenc, aacdec, g711enc, g711dec, mp3enc };
Engine_AlgKind engine_alg_kind(const char* alg_name);
int engine_alg_group(Engine_AlgKind kind);

// Internal to the engine's algorithms: records the result of a creation.
void engine_set_last_error(Engine_Handle engine, Engine_Error ec);
