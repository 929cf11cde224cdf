// The key slot: one pending key and one pending status message under one
// mutex and condition. Every input source posts here; only the overlay thread
// takes keys (dvr_wait_key), showing status messages while it waits.
#pragma once

#include <cstdint>

// Keypad actions: action n (the value of "Keys.Map[0]" to "Keys.Map[8]")
// posts bit n; each is named after its label.
constexpr uint32_t KEYPAD_RECORD_PAUSE = 1u << 0;
constexpr uint32_t KEYPAD_STOP_BACK = 1u << 1;
constexpr uint32_t KEYPAD_SNAPSHOT = 1u << 2;
constexpr uint32_t KEYPAD_DOWN_MUTE_FF = 1u << 3;
constexpr uint32_t KEYPAD_MENU_OK = 1u << 4;
constexpr uint32_t KEYPAD_UP_UNMUTE_REW = 1u << 5;
constexpr uint32_t KEYPAD_UP = 1u << 6;
constexpr uint32_t KEYPAD_DOWN = 1u << 7;
constexpr uint32_t KEYPAD_MUTE_TOGGLE = 1u << 8;
constexpr uint32_t KEYPAD_PLAY_PAUSE = 1u << 9;
constexpr uint32_t KEYPAD_REC_STOP = 1u << 10;
constexpr uint32_t KEYPAD_FF_OK = 1u << 11;
constexpr uint32_t KEYPAD_REW_BACK = 1u << 12;
constexpr uint32_t KEYPAD_UNUSED = 1u << 13;
constexpr uint32_t KEYPAD_RESET_ENCODER_1 = 1u << 14;
constexpr uint32_t KEYPAD_RESET_ENCODER_2 = 1u << 15;
constexpr uint32_t KEYPAD_UP_SNAPSHOT = 1u << 16;

// The higher codes.
constexpr uint32_t DVR_KEY_PAGE_UP = 0x01000000;
constexpr uint32_t DVR_KEY_PAGE_DOWN = 0x02000000;
constexpr uint32_t DVR_KEY_ADVANCED_CFG = 0x04000000;
constexpr uint32_t DVR_KEY_TITLE_OVERLAY = 0x08000000;
constexpr uint32_t DVR_KEY_CODED_OVERLAY = 0x0c000000;
constexpr uint32_t DVR_KEY_EXTRA_OVERLAY = 0x10000000;
constexpr uint32_t DVR_KEY_ADDTL_OVERLAY = 0x14000000;
constexpr uint32_t DVR_KEY_DIAG_MENU = 0x18000000;
constexpr uint32_t DVR_KEY_OVERLAY_MENU = 0x1c000000;
constexpr uint32_t DVR_KEY_TEXT_CHANGED = 0x20000000;
constexpr uint32_t DVR_KEY_OVERLAY_POSITION = 0x24000000;
constexpr uint32_t DVR_KEY_MOUSE_EVENT = 0x28000000;
constexpr uint32_t DVR_KEY_RECORD = 0x2c000000;
constexpr uint32_t DVR_KEY_F1 = 0x30000000;
constexpr uint32_t DVR_KEY_PLAY_FILE = 0x34000000;
constexpr uint32_t DVR_KEY_VIEW_SNAPSHOT = 0x38000000;
constexpr uint32_t DVR_KEY_CLEAR_TEXT = 0x3c000000;
constexpr uint32_t DVR_KEY_FIRMWARE_UPDATE = 0x40000000;

// The menu keys: a key with any of their bits moves, chooses or goes back.
constexpr uint32_t MENU_KEY_UP = KEYPAD_UP_SNAPSHOT | KEYPAD_UP | KEYPAD_UP_UNMUTE_REW;
constexpr uint32_t MENU_KEY_DOWN = KEYPAD_DOWN | KEYPAD_DOWN_MUTE_FF;
constexpr uint32_t MENU_KEY_SELECT = KEYPAD_FF_OK | KEYPAD_MENU_OK;
constexpr uint32_t MENU_KEY_BACK = KEYPAD_REW_BACK | KEYPAD_STOP_BACK;

// Posts a key code (an unread key is lost); 0 only wakes the user interface
// (an unread key stays).
void dvr_post_key(uint32_t key);
// Posts a key only when none is pending (a wake-up that must not replace a
// key); whether it was posted.
bool dvr_post_key_if_idle(uint32_t key);
// Takes back a posted key that the user interface has not taken yet: whether
// it was still pending (the slot is then empty).
bool dvr_withdraw_key(uint32_t key);
// Posts a status message text (copied, at most 79 bytes) shown at the top right.
void custom_event(const char* text);
// Posts a storage event code (0-7) as a status message (the storage layer's filesys_event).
void ui_post_status_code(int code);

// Waits up to seconds for a key (0 when none or when quit is set), showing
// and expiring status messages and redrawing the recording time meanwhile.
uint32_t dvr_wait_key(int seconds);
// The pending key: OR a key into it (a message box leaves its closing key), clear it, read it.
void ui_pending_key_or(uint32_t key);
void ui_pending_key_clear();
uint32_t ui_pending_key();

// The message id a storage event code shows (-1 none), given the recording
// flag and "DVR_DisableExtPorts"; updates the deferred storage message.
int ui_status_message_id(int code, bool recording, bool ext_ports_disabled, int* deferred);

