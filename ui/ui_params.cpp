// The live settings as the user interface reaches them.
#include "ui/ui_params.h"

#include "core/param_store.h"

ParamBlock& ui_params() {
  static ParamBlock empty{};
  ParamBlock* p = get_params();
  return p ? *p : empty;
}
