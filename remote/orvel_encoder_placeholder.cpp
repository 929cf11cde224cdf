// Placeholder until the settings handlers are merged: the distance encoder's calls.
#include "core/log.h"
#include "remote/cmd_handlers.h"

void set_encoder_counts(int, int32_t) { log_printf("%s: not implemented\n", __func__); }
int32_t get_encoder_counts(int) { return 0; }
void set_encoder_scalar(int, double) { log_printf("%s: not implemented\n", __func__); }
void set_encoder_units(int, const char*) { log_printf("%s: not implemented\n", __func__); }
