// The main storage loop: the main thread runs it from the end of start-up
// until the quit code is set. It ticks the storage layer once a second and
// switches the USB device modes: the SD card exported to a USB host as a card
// reader, or the small update drive on which the host finds the device's
// README, logs and configuration and may drop a firmware image, a new
// configuration, a clock file, a new program or a "reload" file.
#pragma once

#include <cstdint>

#include "platform/dmai/dmai.h"

struct ParamBlock;

// Meets the start rendezvous as its last party, then runs the storage work
// and the USB modes until the quit code is set. 0.
int filesys_mmc_dvr(Rendezvous_Handle init, ParamBlock* params);
// The storage loop's once-a-second work.
void storage_tick();

// 1 when the USB controller's frame number changes within 20 reads 10 ms apart (a host sends frames).
int usb_host_active();
// The gadget with the SD card partition's line and no medium yet.
int usb_card_reader_load();
// Unloads the gadget and clears the card-reader flag.
void usb_gadget_unload();
// The card-reader mode, once the card is exported; returns on eject, removal,
// disconnect or quit.
void run_mass_storage_mmc();
// The update-drive mode, from building the image to the unload.
void do_mass_storage();
// 0 takes the current time as the reference; n advances it by n ms and
// sleeps until then (returning early when the program quits).
void periodic_sleep_ms(int n);
// Whether "DeveloperMode" is set: only then is a new program installed.
bool developer_mode_set();
// Installs a new program file as "/usr/bin/d7206": copied beside it and
// renamed over it once the copy is whole, so a failure keeps the old one.
// 0, or -1 with the failure logged under the caller's name.
int install_program(const char* path, const char* caller);
// Wakes the serial thread so it notices a quit at once.
void serial_eventfd_quit();

// How long the card may stay written after the streams were stopped before
// the card reader gives up for this round (tests shorten it).
void storage_loop_set_export_wait_ms(int ms);
