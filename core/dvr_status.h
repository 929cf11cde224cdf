// The DVR status word: what the recorder is doing, one bit each. Every
// change goes through set_dvr_status under the word's mutex; the observer
// the command processor installs sees each change (it sends the status
// events to its subscribers).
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
// Clears the word (the command processor's cleanup).
void dvr_status_clear_locked();

// Sees every change of the word, called with the word's mutex held: the new
// word, the bits that changed, the event text (may be null).
using DvrStatusObserver = void (*)(uint32_t word, uint32_t changed, const char* text);
// Installs the observer (nullptr: none).
void dvr_status_set_observer(DvrStatusObserver observer);
