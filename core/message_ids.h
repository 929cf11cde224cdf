// The message ids the program names, one list beside the message table
// (core/message_text.h) for every floor: each name with its id in the table
// and its built-in English text. The enum comes from the list; tests/osd
// checks every entry against the built-in table. A message is shown by its
// name here, never by a bare number or a name of a file's own.
#pragma once

#include "core/message_text.h"

// Each entry is X(name, id, text), so a caller defines a three-argument macro, passes it in, and
// gets one expansion per entry in list order. Ids rise down the list but skip values: kMsgJanuary
// is 45 and the next entry, kMsgDayMenu, is 57. Nothing here needs ids to be contiguous. Keep
// every trailing backslash except on the last entry; a new last entry needs one added to the line
// above it. Texts holding %s or %d are format strings, so callers pass matching arguments. Padding
// such as "REW " and "FF  " keeps these texts at four characters, like "PLAY" and "STOP".
#define DVR_MESSAGE_IDS(X) \
  X(kMsgInternalInserted, 0, "Internal storage inserted") \
  X(kMsgExternalInserted, 1, "External storage inserted") \
  X(kMsgInternalRemoved, 2, "Internal storage removed") \
  X(kMsgExternalRemoved, 3, "External storage removed") \
  X(kMsgUsbInserted, 4, "USB storage inserted") \
  X(kMsgUsbRemoved, 5, "USB storage removed") \
  X(kMsgMuteLabel, 6, "MUTE") \
  X(kMsgPause, 7, "PAUSE") \
  X(kMsgRec, 8, "REC") \
  X(kMsgStop, 9, "STOP") \
  X(kMsgLoad, 10, "LOAD") \
  X(kMsgEnd, 11, "END") \
  X(kMsgPlay, 12, "PLAY") \
  X(kMsgRew, 13, "REW ") \
  X(kMsgFf, 14, "FF  ") \
  X(kMsgBack, 15, "Back") \
  X(kMsgBackMark, 16, ">Back") \
  X(kMsgClose, 17, "Close") \
  X(kMsgConfigureKeypadMenu, 18, "== Configure Keypad ==") \
  X(kMsgSelectKeypadActionMenu, 19, "== Select Keypad Action ==") \
  X(kMsgKeyRecordPause, 20, "Record/Pause") \
  X(kMsgKeyStopBack, 21, "Stop/Back") \
  X(kMsgSnapshot, 22, "Snapshot") \
  X(kMsgKeyDownMuteFf, 23, "Down/Mute/FF") \
  X(kMsgKeyMenuOk, 24, "Menu/Ok") \
  X(kMsgKeyUpUnmuteRew, 25, "Up/Unmute/Rew") \
  X(kMsgKeyUp, 26, "Up") \
  X(kMsgKeyDown, 27, "Down") \
  X(kMsgKeyMuteToggle, 28, "Mute Toggle") \
  X(kMsgKeyPlayPause, 29, "Play/Pause") \
  X(kMsgKeyRecStop, 30, "Rec/Stop") \
  X(kMsgKeyFfOk, 31, "FF/Ok") \
  X(kMsgKeyRewBack, 32, "Rew/Back") \
  X(kMsgKeyResetEncoder1, 33, "Reset Encoder 1") \
  X(kMsgKeyResetEncoder2, 34, "Reset Encoder 2") \
  X(kMsgUnused, 35, "Unused") \
  X(kMsgBackMenuOption, 36, "Back menu option") \
  X(kMsgBackOnBottom, 37, "on bottom") \
  X(kMsgBackOnTop, 38, "on top") \
  X(kMsgBackOff, 39, "off") \
  X(kMsgExternalUsbPorts, 40, "External USB Ports") \
  X(kMsgEnabled, 41, "Enabled") \
  X(kMsgDisabled, 42, "Disabled") \
  X(kMsgYearMenu, 43, "== Set Year ==") \
  X(kMsgMonthMenu, 44, "== Set Month ==") \
  X(kMsgJanuary, 45, "January") \
  X(kMsgDayMenu, 57, "== Set Day ==") \
  X(kMsgHourMenu, 58, "== Set Hour ==") \
  X(kMsgMinuteMenu, 59, "== Set Minute ==") \
  X(kMsgAmPmMenu, 60, "== Set AM/PM ==") \
  X(kMsgAm, 61, "AM") \
  X(kMsgPm, 62, "PM") \
  X(kMsgOverlayBackgroundMenu, 83, "== Overlay Background ==") \
  X(kMsgBackgroundBlack, 84, "Black") \
  X(kMsgBackgroundTransparent, 85, "Transparent") \
  X(kMsgBackgroundHalfBlack, 86, "50% black") \
  X(kMsgBackgroundThreeQuartersBlack, 87, "75% black") \
  X(kMsgSelectOverlayTextMenu, 88, "== Select Overlay Text ==") \
  X(kMsgSelectDateFormatMenu, 89, "== Select Date Format ==") \
  X(kMsgCustomTextMenu, 90, "== Custom Text (USB KB Req'd) ==") \
  X(kMsgCustomText1, 91, "Custom text 1") \
  X(kMsgEnterText, 96, "Enter text:") \
  X(kMsgSelectTimeFormatMenu, 97, "== Select Time Format ==") \
  X(kMsgOverlaysMenu, 98, "== Overlays ==") \
  X(kMsgText, 99, "Text") \
  X(kMsgCustomText, 100, "Custom Text") \
  X(kMsgDateFormat, 101, "Date Format") \
  X(kMsgTimeFormat, 102, "Time Format") \
  X(kMsgBackground, 103, "Background") \
  X(kMsgMoveUp, 104, "Move Up") \
  X(kMsgMoveDown, 105, "Move Down") \
  X(kMsgMoveLeft, 106, "Move Left") \
  X(kMsgMoveRight, 107, "Move Right") \
  X(kMsgOn, 109, "On") \
  X(kMsgOff, 110, "Off") \
  X(kMsgFirmwareReading, 111, "Reading firmware file...") \
  X(kMsgFirmwareFailed, 112, "Unable to load firmware file") \
  X(kMsgFirmwareVerifying, 113, "Verifying firmware image") \
  X(kMsgFirmwareNotValid, 114, "not a valid firmware file") \
  X(kMsgFirmwareWriting, 115, "Writing firmware to flash") \
  X(kMsgFirmwareEraseError, 116, "error erasing block") \
  X(kMsgFirmwareWriteError, 117, "error writing block") \
  X(kMsgFirmwareCyclePower, 118, "Update complete, cycle power to restart") \
  X(kMsgFirmwareRestarting, 119, "Restarting") \
  X(kMsgZipSaved, 120, "custom.zip saved") \
  X(kMsgZipCleared, 121, "custom.zip cleared") \
  X(kMsgChooseStorage, 122, "Choose Storage Device") \
  X(kMsgInternalCap, 123, "Internal") \
  X(kMsgExternalCap, 124, "External") \
  X(kMsgExternal, 125, "external") \
  X(kMsgInternal, 126, "internal") \
  X(kMsgUsb, 127, "USB") \
  X(kMsgSysInfo, 128, "== System Information ==") \
  X(kMsgResetParams, 129, "Reset System Parameters") \
  X(kMsgSaveParams, 130, "Save System Parameters") \
  X(kMsgLoadParams, 131, "Load System Parameters") \
  X(kMsgSerialNumber, 132, "Serial Number") \
  X(kMsgFirmwareVer, 133, "Firmware Ver") \
  X(kMsgBootloaderVer, 134, "Bootloader Ver") \
  X(kMsgNotPresent, 135, "not present") \
  X(kMsgNotReady, 136, "not ready") \
  X(kMsgFree, 137, "free") \
  X(kMsgResetDone, 138, "System parameters reset to default") \
  X(kMsgSaved, 139, "Saved config.txt to %s") \
  X(kMsgSaveFailed, 140, "Failed to save system parameters") \
  X(kMsgLoaded, 141, "Loaded config.txt from %s") \
  X(kMsgLoadFailed, 142, "Failed to load system parameters") \
  X(kMsgBitRateMenu, 143, "== Video Bit Rate ==") \
  X(kMsgVolumeMenu, 144, "== Audio Volume ==") \
  X(kMsgVolumeMin, 145, "0 (min)") \
  X(kMsgVolumeMax, 146, "10 (max)") \
  X(kMsgSeekMenu, 147, "== Playback Seek Amount (seconds) ==") \
  X(kMsgVideoStandard, 148, "== Video Standard ==") \
  X(kMsgConfirm, 151, "Press OK/Enter to confirm...") \
  X(kMsgStandardReset, 152, "Video Standard Reset") \
  X(kMsgQualityMenu, 153, "== Snapshot Quality ==") \
  X(kMsgQualityBest, 154, "97 (best)") \
  X(kMsgVideoPage, 155, "== Setup Video ==") \
  X(kMsgBitRate, 157, "Video Bit Rate") \
  X(kMsgInterpolate, 158, "Interpolate") \
  X(kMsgSeek, 159, "Playback Seek") \
  X(kMsgQuality, 160, "Snapshot Quality") \
  X(kMsgAudioPage, 161, "== Setup Audio ==") \
  X(kMsgVolume, 162, "Audio Volume") \
  X(kMsgMuteAtStart, 163, "Mute Recording at Start") \
  X(kMsgAudioInput, 164, "Audio Input") \
  X(kMsgMic, 165, "Mic") \
  X(kMsgPlaybackVolume, 167, "Playback Volume") \
  X(kMsgStoragePage, 168, "== Setup Recording Storage ==") \
  X(kMsgBoth, 169, "Both") \
  X(kMsgUpdateFirmware, 171, "Update Firmware") \
  X(kMsgUpdateZip, 172, "Update custom.zip") \
  X(kMsgSystemInformation, 174, "System Information") \
  X(kMsgLanguageMenu, 175, "== Set Language ==") \
  X(kMsgSetupMenu, 176, "== Setup ==") \
  X(kMsgVideo, 177, "Video") \
  X(kMsgAudio, 178, "Audio") \
  X(kMsgOverlays, 179, "Overlays") \
  X(kMsgSetDateTime, 180, "Set Date/Time") \
  X(kMsgStorageDevice, 181, "Record Storage Device") \
  X(kMsgSetLanguage, 182, "Set Language") \
  X(kMsgStorageNotPresent, 184, "%s storage not present") \
  X(kMsgNoFiles, 185, "No files") \
  X(kMsgCancelCopy, 186, "Cancel Copy Operation?") \
  X(kMsgYes, 187, "Yes") \
  X(kMsgNo, 188, "No") \
  X(kMsgCancelling, 189, "Cancelling...") \
  X(kMsgCopying, 190, "Copying %s...") \
  X(kMsgCopyingVideo, 191, "Copying video...") \
  X(kMsgVideoCopied, 192, "Copying video complete.") \
  X(kMsgInsufficientSpace, 193, "Insufficient space on dest.") \
  X(kMsgCopyFailed, 194, "Copying video failed.") \
  X(kMsgVideoExists, 195, "Destination video exists.") \
  X(kMsgOverwrite, 196, "Overwrite") \
  X(kMsgCancel, 197, "Cancel") \
  X(kMsgDeleting, 198, "Deleting...") \
  X(kMsgDeletingFileFailed, 199, "Deleting file failed.") \
  X(kMsgCopyingSnapshot, 200, "Copying snapshot...") \
  X(kMsgSnapshotCopied, 201, "Copying snapshot complete.") \
  X(kMsgSnapshotCopyFailed, 202, "Copying snapshot failed.") \
  X(kMsgSnapshotExists, 203, "Destination snapshot exists.") \
  X(kMsgDeleteConfirm, 204, "Delete %s, confirm?") \
  X(kMsgPlaySourceMenu, 205, "== Play Video Source ==") \
  X(kMsgNoStorage, 206, "No storage device present.") \
  X(kMsgPlayMenu, 207, "== Play Video ==") \
  X(kMsgPlayOnMenu, 208, "== Play Video : %s ==") \
  X(kMsgViewSourceMenu, 209, "== View Snapshot Source ==") \
  X(kMsgViewMenu, 210, "== View Snapshot ==") \
  X(kMsgViewOnMenu, 211, "== View Snapshot : %s ==") \
  X(kMsgFileManagementMenu, 212, "== File Management ==") \
  X(kMsgCopyVideoFrom, 213, "Copy video from %s") \
  X(kMsgCopySnapshotsFrom, 214, "Copy snapshots from %s") \
  X(kMsgDeleteFilesFrom, 215, "Delete files from %s") \
  X(kMsgMenu, 220, "== Menu ==") \
  X(kMsgPlayVideo, 221, "Play video") \
  X(kMsgViewSnapshots, 222, "View snapshots") \
  X(kMsgFileManagement, 223, "File management") \
  X(kMsgDeleteFiles, 224, "Delete files") \
  X(kMsgSetup, 225, "Setup") \
  X(kMsgStorageMenu, 226, "== Recording Storage Device ==") \
  X(kMsgNoStorageAvailable, 227, "No available storage device") \
  X(kMsgNoDevice, 228, "No %s storage device") \
  X(kMsgDeviceFull, 229, "%s storage device full") \
  X(kMsgRecordingBoth, 230, "Recording to int and ext storage") \
  X(kMsgRecordingTo, 231, "Recording to %s storage") \
  X(kMsgTimeUnknown, 232, "Remaining recording time unknown") \
  X(kMsgTimeLeft, 233, "Remaining recording time") \
  X(kMsgMenuWhileRecording, 234, "Can't open menu while recording") \
  X(kMsgNotRecording, 235, "Not recording") \
  X(kMsgNoSignal, 236, "No video signal") \
  X(kMsgWaitSafe, 237, "Wait until safe to remove...") \
  X(kMsgUnmute, 238, "Unmute") \
  X(kMsgMute, 239, "Mute") \
  X(kMsgStorageMissing, 240, "Storage not present") \
  X(kMsgTooManyRecordings, 241, "Too many recordings for today") \
  X(kMsgFileOpenFailed, 242, "File open failed") \
  X(kMsgStorageFullOrWriteError, 243, "Storage full or write error") \
  X(kMsgRenameFiles, 246, "Rename files on %s") \
  X(kMsgEnterFilenameMenu, 249, "== Please enter filename ==") \
  X(kMsgRenamingFileFailed, 250, "Renaming file failed") \
  X(kMsgPowerOnRecording, 251, "Recording at Power-on") \
  X(kMsgResetSaveLoadMenu, 252, "Reset/Save/Load Menu") \
  X(kMsgHelpKeys, 253, "Help with Keys") \
  X(kMsgKeyHelpMenu, 254, "== Key Help ==") \
  X(kMsgKeyFunction, 255, "Key                function") \
  X(kMsgKeyOverlaysMenu, 259, "Overlays menu") \
  X(kMsgKeyTitleOverlay, 260, "Title overlay") \
  X(kMsgKeyCodedOverlay, 261, "Coded overlay") \
  X(kMsgKeyExtraOverlay, 262, "Extra overlay") \
  X(kMsgSelectCode, 263, "== Select Code Message ==") \
  X(kMsgTitleOverlayOff, 264, "Title Overlay Off") \
  X(kMsgCodedOverlayOff, 265, "Coded Overlay Off") \
  X(kMsgExtraOverlayOff, 266, "Extra Overlay Off") \
  X(kMsgEnterTitle, 267, "Enter title text:") \
  X(kMsgEnterCode, 268, "Enter code:") \
  X(kMsgEnterCodes, 269, "Enter codes:") \
  X(kMsgEnterFree, 270, "Enter free text:") \
  X(kMsgPrimaryOverlayMenu, 271, "== Primary Overlay ==") \
  X(kMsgTitleOverlayMenu, 272, "== Title Overlay ==") \
  X(kMsgCodedOverlayMenu, 273, "== Coded Overlay ==") \
  X(kMsgExtraOverlayMenu, 274, "== Extra Overlay ==") \
  X(kMsgEditCodes, 275, "Edit Codes") \
  X(kMsgEditText, 276, "Edit Text") \
  X(kMsgLoadItem, 277, "Load") \
  X(kMsgSaveItem, 278, "Save") \
  X(kMsgSaving, 279, "Saving") \
  X(kMsgFailedToSave, 280, "Failed to save") \
  X(kMsgSavedDone, 281, "Saved") \
  X(kMsgLoading, 282, "Loading") \
  X(kMsgFailedToLoad, 283, "Failed to load") \
  X(kMsgLoadedDone, 284, "Loaded") \
  X(kMsgSetupPrimaryOverlay, 285, "Setup Primary Overlay") \
  X(kMsgSetupTitleOverlay, 286, "Setup Title Overlay (T)") \
  X(kMsgSetupCodedOverlay, 287, "Setup Coded Overlay (C)") \
  X(kMsgSetupExtraOverlay, 288, "Setup Extra Overlay (E)") \
  X(kMsgPrimaryOverlay, 289, "Primary Overlay") \
  X(kMsgSecondaryOverlay, 290, "Secondary Overlay") \
  X(kMsgSelectSecondaryOverlayMenu, 291, "== Select Secondary Overlay ==") \
  X(kMsgTitle, 292, "Title") \
  X(kMsgCoded, 293, "Coded") \
  X(kMsgExtra, 294, "Extra") \
  X(kMsgNoOverlayActive, 295, "No overlay is active") \
  X(kMsgOverlayPositionModeMenu, 296, "== Overlay Position Mode ==") \
  X(kMsgPositionHelp, 297, "Use arrows to move, F4 to exit.") \
  X(kMsgTextSize, 298, "Text Size") \
  X(kMsgStorageRemovedRecording, 299, "Storage removed during recording!") \
  X(kMsgAgc, 301, "Audio AGC") \
  X(kMsgKeyUpSnapshot, 302, "Up/Snapshot") \
  X(kMsgSnapshotOverlay, 303, "Snapshot Overlay") \
  X(kMsgKeyLedOutput, 310, "Recording LED Output") \
  X(kMsgMenuHasNoOptions, 313, "Menu has no options") \
  X(kMsgInternalStorageError, 314, "Internal Storage Error") \
  X(kMsgExternalStorageError, 315, "External Storage Error") \
  X(kMsgUsbStorageError, 316, "USB Storage Error") \
  X(kMsgToggleCopyOrMove, 317, "Toggle Copy or Move") \
  X(kMsgMoveVideoFrom, 318, "Move video from %s") \
  X(kMsgMoveSnapshotsFrom, 319, "Move snapshots from %s") \
  X(kMsgMovingVideo, 322, "Moving video") \
  X(kMsgVideoMoved, 323, "Moving video complete") \
  X(kMsgMovingSnapshot, 324, "Moving snapshot") \
  X(kMsgSnapshotMoved, 325, "Moving snapshot complete") \
  X(kMsgUnsupportedFormat, 326, "Unsupported format") \
  X(kMsgNotPlayable, 327, "File not playable") \
  X(kMsgAddtl, 328, "Addtl") \
  X(kMsgKeyAddtlOverlay, 329, "Addtl Overlay") \
  X(kMsgAddtlOverlayOff, 330, "Addtl Overlay Off") \
  X(kMsgAddtlOverlayMenu, 331, "== Addtl Overlay ==") \
  X(kMsgSetupAddtlOverlay, 332, "Setup Addtl Overlay (A)") \
  X(kMsgFormatConfirm, 334, "Format %s, confirm?") \
  X(kMsgFormatYes, 335, "Yes, ERASE EVERYTHING on %s") \
  X(kMsgFormatting, 336, "Formatting %s, please wait...") \
  X(kMsgContinuous, 337, "Continuous") \
  X(kMsgPassthru, 338, "Audio passthru") \
  X(kMsgSelectFiles, 340, "Select files") \
  X(kMsgSelectIndividual, 341, "Individual") \
  X(kMsgSelectGroup, 342, "Group") \
  X(kMsgFilesSelectedMenu, 343, "== %d files selected ==") \
  X(kMsgChangeSelection, 344, "Change selection") \
  X(kMsgAlreadyExistsMenu, 345, "== %s already exists ==") \
  X(kMsgSkip, 346, "Skip") \
  X(kMsgOverwriteAll, 347, "Overwrite all") \
  X(kMsgCopyFiles, 348, "Copy files") \
  X(kMsgMoveFiles, 349, "Move files") \
  X(kMsgFormat, 350, "Recording Format") \
  X(kMsgNotViewable, 351, "File not viewable") \
  X(kMsgSerialSetup, 352, "Serial Setup") \
  X(kMsgSerialPage, 353, "== Serial Setup ==") \
  X(kMsgProtocol, 354, "Protocol") \
  X(kMsgBaudrate, 355, "Baudrate") \
  X(kMsgBaudMenu, 359, "== Baudrate ==") \
  X(kMsgVideoInput, 360, "Video Input") \
  X(kMsgUsbRestarting, 361, "USB Problem, Restarting now") \
  X(kMsgConnectKeyboard, 362, "Connect keyboard to enter text") \
  X(kMsgLimit, 363, "Recording Limit") \
  X(kMsgLimitMenu, 364, "== Recording Limit ==") \
  X(kMsgStartRecording, 365, "Start Recording") \
  X(kMsgStopRecording, 366, "Stop Recording") \
  X(kMsgPauseRecording, 367, "Pause Recording") \
  X(kMsgPrimaryOverlayOn, 368, "Primary overlay enabled") \
  X(kMsgProtocolMenu, 372, "== Serial Protocol ==") \
  X(kMsgTcpServer, 373, "TCP Server") \
  X(kMsgNone, 376, "None") \
  X(kMsgDisplayOutput, 377, "Display Output") \
  X(kMsgRepositionTopLeft, 383, "Reposition top left") \
  X(kMsgRecordingLedMenu, 384, "== Recording LED ==") \
  X(kMsgActiveHigh, 385, "Active high") \
  X(kMsgActiveLow, 386, "Active low") \
  X(kMsgStopped, 387, "Stopped") \
  X(kMsgUnsupported, 388, "Unsupported recorded video resolution") \
  X(kMsgPlaybackMenu, 389, "== Playback Menu ==") \
  X(kMsgBackgroundBlue, 391, "Blue") \
  X(kMsgSelectAll, 392, "All") \
  X(kMsgInputMenu, 393, "== Select Audio Input ==") \
  X(kMsgLineStereo, 394, "Line Stereo") \
  X(kMsgMonoBoth, 395, "Line Mono Both") \
  X(kMsgMonoLeft, 396, "Line Mono Left") \
  X(kMsgMonoRight, 397, "Line Mono Right") \
  X(kMsgBackgroundTransparentBlack, 398, "Transparent Black") \
  X(kMsgEraseAllSecondaryText, 399, "Erase all secondary text") \
  X(kMsgEnglishDefault, 400, "English default") \
  X(kMsgBackgroundWhite, 401, "White") \
  X(kMsgAdvancedConfigMenu, 402, "== Advanced Configuration ==") \
  X(kMsgAdvancedOptions, 403, "Advanced options...") \
  X(kMsgAdvancedVideoOptions, 404, "Advanced video options...") \
  X(kMsgConfigureKeypadGpio, 405, "Configure keypad GPIO...") \
  X(kMsgPressRToStop, 406, "Press R to stop recording") \
  X(kMsgDisplayModeMenu, 407, "== Display Output Mode ==") \
  X(kMsgSnapshotLimit, 410, "Snapshot limit reached") \
  X(kMsgDefault, 411, "Default") \
  X(kMsgUsbStall, 412, "USB Stall Detected") \
  X(kMsgNoAudio, 413, "no-audio") \
  X(kMsgBackgroundOutline, 414, "Outline") \
  X(kMsgSelectTextSizeMenu, 415, "== Select Text Size ==") \
  X(kMsgUsbCannotRecord, 416, "== USB Storage cannot record ==") \
  X(kMsgReplaceUsb, 417, "Replace USB storage device") \
  X(kMsgSingleDevice, 418, "Record to a single storage device") \
  X(kMsgAudioOff, 419, "Turn off audio recording") \
  X(kMsgMono, 420, "Set audio to mono") \
  X(kMsgReduceBitRate, 421, "Reduce video bit rate") \
  X(kMsgWornUsb, 422, "Disconnect worn USB Storage; replace with new") \
  X(kMsgOverlayBackground, 423, "Change Secondary Overlay background") \
  X(kMsgSdCard, 425, "SD Card") \
  X(kMsgChangeMode, 426, "Change duration mode") \
  X(kMsgModeMenu, 427, "== Duration Mode ==") \
  X(kMsgSeconds, 428, "Seconds")

// The underlying type is fixed as int, so an enumerator compares directly with the int bounds in
// message_ids_in_table and passes straight to message_text(int id). Every enumerator gets its
// value from the list, so moving an entry within the list never renumbers a message. Ids that fall
// in a gap have no name. Because the underlying type is fixed, an int cast to MessageId is still a
// valid value of the type. Names must be unique or the enum will not compile. The compiler accepts
// two names with the same value, though, so the list itself is what keeps each id used once.
enum MessageId : int {
// Turns each entry into "name = id,", for example "kMsgPause = 7,". The enum is allowed a trailing
// comma after the last enumerator, so the last entry needs no special case.
#define DVR_MESSAGE_ID_ENUM(name, id, text) name = id,
  // Expands the whole list inside the enum body. The #undef that follows removes the helper macro,
  // so files that include this header do not see it.
  DVR_MESSAGE_IDS(DVR_MESSAGE_ID_ENUM)
#undef DVR_MESSAGE_ID_ENUM
};

// Every named id with the built-in text it stands for.
struct NamedMessage {
  // The enumerator itself, taken straight from the list. It is also the index that message_text
  // and message_table_set accept.
  MessageId id;
  // The enumerator's own spelling, made by stringizing with #name. For example, kMsgPause gives
  // "kMsgPause". A check that finds a wrong entry can therefore report it by name as well as by
  // number.
  const char* name;
  // The built-in English text for this entry, exactly as written in the list, including any
  // padding or format specifiers.
  const char* text;
};
// The array is inline constexpr, so every translation unit that includes the header shares one
// definition, and it can be read during constant evaluation. Its length is deduced from the number
// of list entries, and its order follows the list. Position and id match only up to the first gap.
// Entries 0 through 45 sit at indices 0 through 45, but kMsgDayMenu sits at index 46 with id 57.
// To find an entry by id, compare the id field rather than indexing.
inline constexpr NamedMessage kNamedMessages[] = {
#define DVR_MESSAGE_ID_LIST(name, id, text) {name, #name, text},
    DVR_MESSAGE_IDS(DVR_MESSAGE_ID_LIST)
#undef DVR_MESSAGE_ID_LIST
};

// Runs at compile time inside the static_assert below. It walks every named entry and reports
// whether each id lies within [0, kMessageCount), the same range that message_text and
// message_table_set accept. It checks only that range. Ordering, duplicate ids and agreement of
// the texts are not tested here.
constexpr bool message_ids_in_table() {
  // Each entry is taken by const reference. A single id outside the range ends the loop at once
  // with false. For example, a new entry with id -1, or one with an id equal to kMessageCount,
  // fails here.
  for (const NamedMessage& m : kNamedMessages)
    if (m.id < 0 || m.id >= kMessageCount)
      return false;
  // Reached only after every entry has passed the range test.
  return true;
}
// If any named id falls outside the table, compilation stops with this message. To add a message
// past the current end, the table's count must grow first. Together with the bounds check in
// message_text, this means a named message is never answered with the empty string that
// message_text returns for an out-of-range id.
static_assert(message_ids_in_table(), "a named message id lies outside the message table");
