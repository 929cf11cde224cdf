// Text conversions of the parameter table's byte and computed rows.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/param_table.h"

// Strict decimal integer: an optional sign and digits, nothing else.
// false for an empty text, trailing garbage or a value beyond int64.
bool param_parse_decimal(std::string_view text, int64_t* out);

// Formatters and parsers named by the table.
int getStandard(char* buf, size_t size, const ParamEntry& row, const ParamBlock& block);
// Each set* parser takes the text, the row and the block to change, and returns null on success or
// an error text. param_set_by_name passes live as true on the live block. param_validate passes
// false on a scratch copy, to check that a formatted value parses back.
const char* setStandard(std::string_view text, const ParamEntry& row, ParamBlock& block, bool live);
// Each get* formatter writes the row's value as text into buf of size bytes. param_validate treats
// a negative result as an empty text.
int getFrameRate(char* buf, size_t size, const ParamEntry& row, const ParamBlock& block);
// The store recognises frame-rate rows by this parser pointer. param_validate skips their
// round-trip check.
const char* setFrameRate(std::string_view text, const ParamEntry& row, ParamBlock& block, bool live);
int getAspectRatio(char* buf, size_t size, const ParamEntry& row, const ParamBlock& block);
const char* setAspectRatio(std::string_view text, const ParamEntry& row, ParamBlock& block, bool live);
int getH264Level(char* buf, size_t size, const ParamEntry& row, const ParamBlock& block);
const char* setH264Level(std::string_view text, const ParamEntry& row, ParamBlock& block, bool live);
int getH264Profile(char* buf, size_t size, const ParamEntry& row, const ParamBlock& block);
const char* setH264Profile(std::string_view text, const ParamEntry& row, ParamBlock& block, bool live);
int getResolution(char* buf, size_t size, const ParamEntry& row, const ParamBlock& block);
const char* setResolution(std::string_view text, const ParamEntry& row, ParamBlock& block, bool live);
int getWidth(char* buf, size_t size, const ParamEntry& row, const ParamBlock& block);
const char* setWidth(std::string_view text, const ParamEntry& row, ParamBlock& block, bool live);
int getHeight(char* buf, size_t size, const ParamEntry& row, const ParamBlock& block);
const char* setHeight(std::string_view text, const ParamEntry& row, ParamBlock& block, bool live);
// No parser is declared for this one. On a Computed row, param_set_by_name then accepts any text
// and changes nothing. On a Byte row it answers "Invalid value".
int getScaledWidth(char* buf, size_t size, const ParamEntry& row, const ParamBlock& block);
int getVideoLock(char* buf, size_t size, const ParamEntry& row, const ParamBlock& block);
// These parsers have no get* of the same name declared here. Where a row's formatter is null,
// param_format_value returns -1.
const char* setVideoCounter(std::string_view text, const ParamEntry& row, ParamBlock& block, bool live);
int getCaptureResolution(char* buf, size_t size, const ParamEntry& row, const ParamBlock& block);
const char* setStreamState(std::string_view text, const ParamEntry& row, ParamBlock& block, bool live);
int getStreamStatus(char* buf, size_t size, const ParamEntry& row, const ParamBlock& block);
int getRecordingStatus(char* buf, size_t size, const ParamEntry& row, const ParamBlock& block);
int getRecordingStorage(char* buf, size_t size, const ParamEntry& row, const ParamBlock& block);
int getOutputPassthru(char* buf, size_t size, const ParamEntry& row, const ParamBlock& block);
const char* setOutputPassthru(std::string_view text, const ParamEntry& row, ParamBlock& block, bool live);
int getOutputColorbars(char* buf, size_t size, const ParamEntry& row, const ParamBlock& block);
const char* setOutputColorbars(std::string_view text, const ParamEntry& row, ParamBlock& block, bool live);
const char* setTimestamp(std::string_view text, const ParamEntry& row, ParamBlock& block, bool live);
int getTimestamp(char* buf, size_t size, const ParamEntry& row, const ParamBlock& block);
const char* setReboot(std::string_view text, const ParamEntry& row, ParamBlock& block, bool live);
const char* setKeyPress(std::string_view text, const ParamEntry& row, ParamBlock& block, bool live);
int getBoardModel(char* buf, size_t size, const ParamEntry& row, const ParamBlock& block);
int getLatency(char* buf, size_t size, const ParamEntry& row, const ParamBlock& block);
int getCustomZipSize(char* buf, size_t size, const ParamEntry& row, const ParamBlock& block);

// The counter word and flag that "VideoCounter" sets (nothing reads them).
uint32_t param_video_counter(bool* set);
