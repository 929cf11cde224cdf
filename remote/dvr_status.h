// The DVR status word: what the recorder is doing, one bit each. Every
// change goes through set_dvr_status under the word's mutex; changes are sent
// to up to four subscribers as status events (UDP datagrams on 127.0.0.1).
#pragma once

#include <cstdint>
#include <mutex>

constexpr uint32_t kDvrRecording = 0x001;
constexpr uint32_t kDvrPlaying = 0x002;
constexpr uint32_t kDvrVideoLocked = 0x004;
constexpr uint32_t kDvrKeyboard = 0x008;
constexpr uint32_t kDvrStorage = 0x010;
constexpr uint32_t kDvrWireless = 0x020;
constexpr uint32_t kDvrRecordingPaused = 0x040;
constexpr uint32_t kDvrPlaybackPaused = 0x080;
constexpr uint32_t kDvrMenuOpen = 0x100;
constexpr uint32_t kDvrSnapshotView = 0x200;
constexpr uint32_t kDvrSubscribed = 1u << 24;  // the subscriber of slot 0 is registered
constexpr uint32_t kDvrShuttingDown = 1u << 25;

constexpr int kDvrSubscriberSlots = 4;
// The longest event text (a status event packet holds it with its terminator).
constexpr size_t kDvrEventTextMax = 241;

// Changes the bits of mask to those of value; text (or none) goes with the events.
void set_dvr_status(uint32_t value, uint32_t mask, const char* text);
uint32_t get_dvr_status();
// The named setters: 0x10, 0x04 and 0x20 with their own name as the event text.
void set_mem_attached(int flag);
void set_video_status(int flag);
void set_wifi_status(int flag);
// Encoder channel 0's pause flag, then bits 0x01 and 0x40.
void set_recording_state(int recording, int paused);

// For the command processor: the word's mutex, and the calls made while holding it.
std::mutex& dvr_status_mutex();
uint32_t dvr_status_locked();
void dvr_status_notify(uint32_t value, uint32_t mask, const char* text);
// Opcode 4: a slot's event mask and UDP port (0 frees the slot). 0 or 2 (slot above 3).
uint8_t dvr_status_subscribe(uint8_t slot, uint32_t mask, uint16_t port);
