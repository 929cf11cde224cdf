// The built-in English texts of the message table, by message id.
#include "core/message_text.h"

// Indexed by message id, so an entry's position is its id and inserting or removing one shifts
// every later id. The array has kMessageCount slots: a longer list does not compile, and a shorter
// one leaves the remaining slots as null pointers. Several entries are printf formats (%s, %d, %f,
// %8.2f) whose caller must pass matching arguments, for example 63 takes a double and 343 an int.
// Trailing spaces, as in 13 and 14, and the line break in 424 are part of the text.
const char* const kBuiltinMessages[kMessageCount] = {
    "Internal storage inserted",  // 0
    "External storage inserted",  // 1
    "Internal storage removed",  // 2
    "External storage removed",  // 3
    "USB storage inserted",  // 4
    "USB storage removed",  // 5
    "MUTE",  // 6
    "PAUSE",  // 7
    "REC",  // 8
    "STOP",  // 9
    "LOAD",  // 10
    "END",  // 11
    "PLAY",  // 12
    "REW ",  // 13
    "FF  ",  // 14
    "Back",  // 15
    ">Back",  // 16
    "Close",  // 17
    "== Configure Keypad ==",  // 18
    "== Select Keypad Action ==",  // 19
    "Record/Pause",  // 20
    "Stop/Back",  // 21
    "Snapshot",  // 22
    "Down/Mute/FF",  // 23
    "Menu/Ok",  // 24
    "Up/Unmute/Rew",  // 25
    "Up",  // 26
    "Down",  // 27
    "Mute Toggle",  // 28
    "Play/Pause",  // 29
    "Rec/Stop",  // 30
    "FF/Ok",  // 31
    "Rew/Back",  // 32
    "Reset Encoder 1",  // 33
    "Reset Encoder 2",  // 34
    "Unused",  // 35
    "Back menu option",  // 36
    "on bottom",  // 37
    "on top",  // 38
    "off",  // 39
    "External USB Ports",  // 40
    "Enabled",  // 41
    "Disabled",  // 42
    "== Set Year ==",  // 43
    "== Set Month ==",  // 44
    "January",  // 45
    "February",  // 46
    "March",  // 47
    "April",  // 48
    "May",  // 49
    "June",  // 50
    "July",  // 51
    "August",  // 52
    "September",  // 53
    "October",  // 54
    "November",  // 55
    "December",  // 56
    "== Set Day ==",  // 57
    "== Set Hour ==",  // 58
    "== Set Minute ==",  // 59
    "== Set AM/PM ==",  // 60
    "AM",  // 61
    "PM",  // 62
    "== Set Offset: %8.2f ==",  // 63
    "feet",  // 64
    "^e ft",  // 65
    "^f ft",  // 66
    "meters",  // 67
    "^e m",  // 68
    "^f m",  // 69
    "== Set Encoder Units ==",  // 70
    "(%s to %s is %f)",  // 71
    "== Calibrate Encoder (%s) ==",  // 72
    "Encoder calibrated",  // 73
    "Set zero point",  // 74
    "Set calibration point",  // 75
    "Set offset",  // 76
    "== Setup Encoder %d ==",  // 77
    "Units",  // 78
    "Encoder zero point set",  // 79
    "== Select Encoder ==",  // 80
    "Encoder 1",  // 81
    "Encoder 2",  // 82
    "== Overlay Background ==",  // 83
    "Black",  // 84
    "Transparent",  // 85
    "50% black",  // 86
    "75% black",  // 87
    "== Select Overlay Text ==",  // 88
    "== Select Date Format ==",  // 89
    "== Custom Text (USB KB Req'd) ==",  // 90
    "Custom text 1",  // 91
    "Custom text 2",  // 92
    "Custom text 3",  // 93
    "Custom text 4",  // 94
    "Custom text 5",  // 95
    "Enter text:",  // 96
    "== Select Time Format ==",  // 97
    "== Overlays ==",  // 98
    "Text",  // 99
    "Custom Text",  // 100
    "Date Format",  // 101
    "Time Format",  // 102
    "Background",  // 103
    "Move Up",  // 104
    "Move Down",  // 105
    "Move Left",  // 106
    "Move Right",  // 107
    "Text Display",  // 108
    "On",  // 109
    "Off",  // 110
    "Reading firmware file...",  // 111
    "Unable to load firmware file",  // 112
    "Verifying firmware image",  // 113
    "not a valid firmware file",  // 114
    "Writing firmware to flash",  // 115
    "error erasing block",  // 116
    "error writing block",  // 117
    "Update complete, cycle power to restart",  // 118
    "Restarting",  // 119
    "custom.zip saved",  // 120
    "custom.zip cleared",  // 121
    "Choose Storage Device",  // 122
    "Internal",  // 123
    "External",  // 124
    "external",  // 125
    "internal",  // 126
    "USB",  // 127
    "== System Information ==",  // 128
    "Reset System Parameters",  // 129
    "Save System Parameters",  // 130
    "Load System Parameters",  // 131
    "Serial Number",  // 132
    "Firmware Ver",  // 133
    "Bootloader Ver",  // 134
    "not present",  // 135
    "not ready",  // 136
    "free",  // 137
    "System parameters reset to default",  // 138
    "Saved config.txt to %s",  // 139
    "Failed to save system parameters",  // 140
    "Loaded config.txt from %s",  // 141
    "Failed to load system parameters",  // 142
    "== Video Bit Rate ==",  // 143
    "== Audio Volume ==",  // 144
    "0 (min)",  // 145
    "10 (max)",  // 146
    "== Playback Seek Amount (seconds) ==",  // 147
    "== Video Standard ==",  // 148
    "NTSC",  // 149
    "PAL",  // 150
    "Press OK/Enter to confirm...",  // 151
    "Video Standard Reset",  // 152
    "== Snapshot Quality ==",  // 153
    "97 (best)",  // 154
    "== Setup Video ==",  // 155
    "Video Standard",  // 156
    "Video Bit Rate",  // 157
    "Interpolate",  // 158
    "Playback Seek",  // 159
    "Snapshot Quality",  // 160
    "== Setup Audio ==",  // 161
    "Audio Volume",  // 162
    "Mute Recording at Start",  // 163
    "Audio Input",  // 164
    "Mic",  // 165
    "Line",  // 166
    "Playback Volume",  // 167
    "== Setup Recording Storage ==",  // 168
    "Both",  // 169
    "Prompt",  // 170
    "Update Firmware",  // 171
    "Update custom.zip",  // 172
    "Rotary Encoders",  // 173
    "System Information",  // 174
    "== Set Language ==",  // 175
    "== Setup ==",  // 176
    "Video",  // 177
    "Audio",  // 178
    "Overlays",  // 179
    "Set Date/Time",  // 180
    "Record Storage Device",  // 181
    "Set Language",  // 182
    "Turn WiFi",  // 183
    "%s storage not present",  // 184
    "No files",  // 185
    "Cancel Copy Operation?",  // 186
    "Yes",  // 187
    "No",  // 188
    "Cancelling...",  // 189
    "Copying %s...",  // 190
    "Copying video...",  // 191
    "Copying video complete.",  // 192
    "Insufficient space on dest.",  // 193
    "Copying video failed.",  // 194
    "Destination video exists.",  // 195
    "Overwrite",  // 196
    "Cancel",  // 197
    "Deleting...",  // 198
    "Deleting file failed.",  // 199
    "Copying snapshot...",  // 200
    "Copying snapshot complete.",  // 201
    "Copying snapshot failed.",  // 202
    "Destination snapshot exists.",  // 203
    "Delete %s, confirm?",  // 204
    "== Play Video Source ==",  // 205
    "No storage device present.",  // 206
    "== Play Video ==",  // 207
    "== Play Video : %s ==",  // 208
    "== View Snapshot Source ==",  // 209
    "== View Snapshot ==",  // 210
    "== View Snapshot : %s ==",  // 211
    "== File Management ==",  // 212
    "Copy video from %s",  // 213
    "Copy snapshots from %s",  // 214
    "Delete files from %s",  // 215
    "== Copy Video from %s ==",  // 216
    "== Copy Snapshots from %s ==",  // 217
    "== Delete Files from %s ==",  // 218
    "== Delete Files ==",  // 219
    "== Menu ==",  // 220
    "Play video",  // 221
    "View snapshots",  // 222
    "File management",  // 223
    "Delete files",  // 224
    "Setup",  // 225
    "== Recording Storage Device ==",  // 226
    "No available storage device",  // 227
    "No %s storage device",  // 228
    "%s storage device full",  // 229
    "Recording to int and ext storage",  // 230
    "Recording to %s storage",  // 231
    "Remaining recording time unknown",  // 232
    "Remaining recording time",  // 233
    "Can't open menu while recording",  // 234
    "Not recording",  // 235
    "No video signal",  // 236
    "Wait until safe to remove...",  // 237
    "Unmute",  // 238
    "Mute",  // 239
    "Storage not present",  // 240
    "Too many recordings for today",  // 241
    "File open failed",  // 242
    "Storage full or write error",  // 243
    "Snapshot Duration",  // 244
    "== Snapshot Duration (Frames) ==",  // 245
    "Rename files on %s",  // 246
    "== Rename files on %s ==",  // 247
    "== Rename files ==",  // 248
    "== Please enter filename ==",  // 249
    "Renaming file failed",  // 250
    "Recording at Power-on",  // 251
    "Reset/Save/Load Menu",  // 252
    "Help with Keys",  // 253
    "== Key Help ==",  // 254
    "Key                function",  // 255
    "Stopping WiFi",  // 256
    "Starting WiFi",  // 257
    "Failed to Start Wifi",  // 258
    "Overlays menu",  // 259
    "Title overlay",  // 260
    "Coded overlay",  // 261
    "Extra overlay",  // 262
    "== Select Code Message ==",  // 263
    "Title Overlay Off",  // 264
    "Coded Overlay Off",  // 265
    "Extra Overlay Off",  // 266
    "Enter title text:",  // 267
    "Enter code:",  // 268
    "Enter codes:",  // 269
    "Enter free text:",  // 270
    "== Primary Overlay ==",  // 271
    "== Title Overlay ==",  // 272
    "== Coded Overlay ==",  // 273
    "== Extra Overlay ==",  // 274
    "Edit Codes",  // 275
    "Edit Text",  // 276
    "Load",  // 277
    "Save",  // 278
    "Saving",  // 279
    "Failed to save",  // 280
    "Saved",  // 281
    "Loading",  // 282
    "Failed to load",  // 283
    "Loaded",  // 284
    "Setup Primary Overlay",  // 285
    "Setup Title Overlay (T)",  // 286
    "Setup Coded Overlay (C)",  // 287
    "Setup Extra Overlay (E)",  // 288
    "Primary Overlay",  // 289
    "Secondary Overlay",  // 290
    "== Select Secondary Overlay ==",  // 291
    "Title",  // 292
    "Coded",  // 293
    "Extra",  // 294
    "No overlay is active",  // 295
    "== Overlay Position Mode ==",  // 296
    "Use arrows to move, F4 to exit.",  // 297
    "Text Size",  // 298
    "Storage removed during recording!",  // 299
    "Recording lost. Device restarting.",  // 300
    "Audio AGC",  // 301
    "Up/Snapshot",  // 302
    "Snapshot Overlay",  // 303
    "Chroma Filter",  // 304
    "Luma Filter",  // 305
    "Low",  // 306
    "High",  // 307
    "Comb Filter",  // 308
    "Adaptive",  // 309
    "Recording LED Output",  // 310
    "Auto Gain",  // 311
    "Auto Brightness",  // 312
    "Menu has no options",  // 313
    "Internal Storage Error",  // 314
    "External Storage Error",  // 315
    "USB Storage Error",  // 316
    "Toggle Copy or Move",  // 317
    "Move video from %s",  // 318
    "Move snapshots from %s",  // 319
    "== Move Video from %s ==",  // 320
    "== Move Snapshots from %s ==",  // 321
    "Moving video",  // 322
    "Moving video complete",  // 323
    "Moving snapshot",  // 324
    "Moving snapshot complete",  // 325
    "Unsupported format",  // 326
    "File not playable",  // 327
    "Addtl",  // 328
    "Addtl Overlay",  // 329
    "Addtl Overlay Off",  // 330
    "== Addtl Overlay ==",  // 331
    "Setup Addtl Overlay (A)",  // 332
    "Format USB Storage",  // 333
    "Format %s, confirm?",  // 334
    "Yes, ERASE EVERYTHING on %s",  // 335
    "Formatting %s, please wait...",  // 336
    "Continuous",  // 337
    "Audio passthru",  // 338
    "Turn WiFi ping",  // 339
    "Select files",  // 340
    "Individual",  // 341
    "Group",  // 342
    "== %d files selected ==",  // 343
    "Change selection",  // 344
    "== %s already exists ==",  // 345
    "Skip",  // 346
    "Overwrite all",  // 347
    "Copy files",  // 348
    "Move files",  // 349
    "Recording Format",  // 350
    "File not viewable",  // 351
    "Serial Setup",  // 352
    "== Serial Setup ==",  // 353
    "Protocol",  // 354
    "Baudrate",  // 355
    "Mode",  // 356
    "Model 6539",  // 357
    "Model 7295",  // 358
    "== Baudrate ==",  // 359
    "Video Input",  // 360
    "USB Problem, Restarting now",  // 361
    "Connect keyboard to enter text",  // 362
    "Recording Limit",  // 363
    "== Recording Limit ==",  // 364
    "Start Recording",  // 365
    "Stop Recording",  // 366
    "Pause Recording",  // 367
    "Primary overlay enabled",  // 368
    "Secondary overlay enabled",  // 369
    "Primary and secondary overlay enabled",  // 370
    "Calibration point cannot be zero",  // 371
    "== Serial Protocol ==",  // 372
    "TCP Server",  // 373
    "TCP Client",  // 374
    "UDP Peer",  // 375
    "None",  // 376
    "Display Output",  // 377
    "== Set length ==",  // 378
    "Enter to confirm",  // 379
    "Esc to cancel",  // 380
    "Out of range",  // 381
    "No update needed",  // 382
    "Reposition top left",  // 383
    "== Recording LED ==",  // 384
    "Active high",  // 385
    "Active low",  // 386
    "Stopped",  // 387
    "Unsupported recorded video resolution",  // 388
    "== Playback Menu ==",  // 389
    "Disable on boot",  // 390
    "Blue",  // 391
    "All",  // 392
    "== Select Audio Input ==",  // 393
    "Line Stereo",  // 394
    "Line Mono Both",  // 395
    "Line Mono Left",  // 396
    "Line Mono Right",  // 397
    "Transparent Black",  // 398
    "Erase all secondary text",  // 399
    "English default",  // 400
    "White",  // 401
    "== Advanced Configuration ==",  // 402
    "Advanced options...",  // 403
    "Advanced video options...",  // 404
    "Configure keypad GPIO...",  // 405
    "Press R to stop recording",  // 406
    "== Display Output Mode ==",  // 407
    "Auto",  // 408
    "Color Killer",  // 409
    "Snapshot limit reached",  // 410
    "Default",  // 411
    "USB Stall Detected",  // 412
    "no-audio",  // 413
    "Outline",  // 414
    "== Select Text Size ==",  // 415
    "== USB Storage cannot record ==",  // 416
    "Replace USB storage device",  // 417
    "Record to a single storage device",  // 418
    "Turn off audio recording",  // 419
    "Set audio to mono",  // 420
    "Reduce video bit rate",  // 421
    "Disconnect worn USB Storage; replace with new",  // 422
    "Change Secondary Overlay background",  // 423
    "Caution: Stereo Audio not recommended\nfor recording to both storage devices",  // 424
    "SD Card",  // 425
    "Change duration mode",  // 426
    "== Duration Mode ==",  // 427
    "Seconds",  // 428
    "Minutes",  // 429
    "Hours",  // 430
};
