/*
 * Implements the single engine "encode" as a heap object that holds only the last creation error.
 * Algorithm creators set that error through engine_set_last_error, and callers read it with
 * Engine_getLastError. A static table maps algorithm names to kinds and group numbers.
 */
#include "platform/codec/engine.h"

#include <atomic>
#include <cstring>
#include <new>

#include "platform/platform_log.h"
#include "platform/codec/codec_fault.h"

struct Engine_Obj {
  // Atomic, so a store by one thread's creation and a load by another are well defined without a
  // lock.
  std::atomic<int32_t> last_error{Engine_EOK};
};

namespace {

struct AlgRow {
  const char* name;
  Engine_AlgKind kind;
  int group;
};

constexpr AlgRow kAlgs[] = {
    {"h264enc", Engine_AlgKind::h264enc, 1}, {"jpegenc", Engine_AlgKind::jpegenc, 1},
    {"h264dec", Engine_AlgKind::h264dec, 1}, {"jpegdec", Engine_AlgKind::jpegdec, 1},
    {"aacenc", Engine_AlgKind::aacenc, 0},   {"aacdec", Engine_AlgKind::aacdec, 2},
    {"g711enc", Engine_AlgKind::g711enc, 3}, {"g711dec", Engine_AlgKind::g711dec, 4},
    {"mp3enc", Engine_AlgKind::mp3enc, 5},
};

}  // namespace

Engine_Handle Engine_open(const char* name, const Engine_Attrs* attrs, Engine_Error* ec) {
  (void)attrs;
  Engine_Error err = Engine_EOK;
  Engine_Obj* engine = nullptr;
  // The injected failure is checked before the name, so even a valid open fails, with
  // Engine_ERUNTIME.
  if (codec_fault_hit(CodecCall::engine_open)) {
    err = Engine_ERUNTIME;
  } else if (name == nullptr || std::strcmp(name, "encode") != 0) {
    platform_logf("[codec] Engine_open: no engine named \"%s\"\n", name ? name : "(null)");
    err = Engine_EEXIST;
  } else {
    engine = new (std::nothrow) Engine_Obj;
    if (engine == nullptr)
      err = Engine_ENOMEM;
  }
  if (ec != nullptr)
    *ec = err;
  return engine;
}

void Engine_close(Engine_Handle engine) { delete engine; }

Engine_Error Engine_getLastError(Engine_Handle engine) {
  // A null handle yields Engine_EINVAL instead of a stored value.
  return engine ? static_cast<Engine_Error>(engine->last_error.load()) : Engine_EINVAL;
}

void engine_set_last_error(Engine_Handle engine, Engine_Error ec) {
  if (engine != nullptr)
    engine->last_error.store(ec);
}

Engine_AlgKind engine_alg_kind(const char* alg_name) {
  if (alg_name == nullptr)
    return Engine_AlgKind::none;
  for (const AlgRow& row : kAlgs)
    if (std::strcmp(row.name, alg_name) == 0)
      return row.kind;
  return Engine_AlgKind::none;
}

int engine_alg_group(Engine_AlgKind kind) {
  for (const AlgRow& row : kAlgs)
    if (row.kind == kind)
      return row.group;
  // Engine_AlgKind::none has no row, so it gets -1.
  return -1;
}
