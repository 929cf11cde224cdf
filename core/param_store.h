// The settings store: owns the live ParamBlock, loads it from flash at
// start-up (or takes the defaults), validates it, saves it to the next free
// flash slot, sets single parameters from text by name while recording which
// change groups were touched, applies those groups, and writes and reads the
// "config.txt" text form.
//
// Flash: two banks of 128 KiB at 0x20000 and 0x40000, sixteen 8 KiB slots
// each; a slot holds one block at its start, the rest stays erased. Within a
// bank the block at the highest slot with a good CRC is the newest; when both
// banks hold good blocks (a power cut during a bank switch) the bank whose
// newest block has the higher save count wins.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "core/param_block.h"
#include "core/param_table.h"

constexpr uint32_t kParamBankA = 0x20000;
constexpr uint32_t kParamBankB = 0x40000;
constexpr uint32_t kParamBankSize = 0x20000;
constexpr uint32_t kParamSlotSize = 0x2000;
constexpr int kParamSlotsPerBank = 16;
constexpr int kParamSlots = 2 * kParamSlotsPerBank;

// The live block (readers read fields directly); nullptr before init_param.
ParamBlock* get_params();
// A field of the live block that another thread may write meanwhile (the
// menus, remote commands, boot), read as an atomic.
template <typename T>
T param_load(const T& field) {
  return std::atomic_ref<T>(const_cast<T&>(field)).load(std::memory_order_relaxed);
}
// A store into such a field, as its readers load it.
template <typename T>
void param_store(T& field, T value) {
  std::atomic_ref<T>(field).store(value, std::memory_order_relaxed);
}
// Start-up: safe-boot button, load from flash or take the defaults, validate.
// 0, or -1 when no stored block was found (the defaults are in use).
int init_param(ParamBlock* block);
// True once init_param has loaded and validated the block.
bool param_block_loaded();
// Copies the defaults over the live block, clamps a negative serial number
// to 0 and validates.
void param_load_defaults();
// Repairs the live block: values out of range back to their defaults, texts
// terminated, a corrupt keypad layout and a bad sample rate fixed.
void param_validate();
// Loads the newest good block from flash into block: 0, or -1 when none.
int get_cur_param_block(ParamBlock* block);
// Saves block to flash unless unchanged since its last load or save:
// 0, or the negative result of the failing flash write or erase.
int save_param_block(ParamBlock* block);
// save_param_block on the live block, then param_apply_changes.
void param_save_and_apply();

// Sets one row from text: null on success or an error text ("No such
// parameter", "Value too long", "Invalid value", a range text, or the
// conversion's own). A changed value marks the row's change group.
const char* param_set_by_name(const char* name, const char* text, size_t len);
const char* param_set_by_text(const char* name, const char* text);
// The row's value as text: characters written, or -1.
int param_format_value(const ParamEntry& row, char* buf, size_t size);
// Formats the name from fmt, finds the row and formats its value; -1 for an unknown name.
int param_get_by_name(char* buf, size_t size, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
// Restarts and calls what the changed groups need, then clears the mask.
void param_apply_changes();

// "config.txt": one "Name = value\r\n" line per stored row. 0 or -1.
int param_write_config(const char* path);
int param_read_config(const char* path);

// The size of channel 0 or 1: stored, or the capture input's once known
// (waiting while it is 0 and no quit is requested). 0 or -1.
int getStreamResolution(int channel, int* width, int* height);
int setStreamResolution(int channel, int width, int height);

// Estimated bit rate in bits per second of stream 1, 2 (the channels'
// setting plus their audio), 4 (PCM) or 5 (AAC), with the TS overhead for a
// TS container; 0 for any other stream.
uint32_t param_stream_bitrate(int stream_id);

// Test controls: the blink period of the safe-boot indication (100 ms).
void param_set_blink_period_ms(int ms);
